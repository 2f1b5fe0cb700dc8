// Dockerd: a private container engine for one test program. Link the CMake target
// pellix_test_dockerd.
//
//   auto d = dockertest::Dockerd::Start();     // an error says why the engine cannot run here
//   ASSERT_TRUE(d->ImportBusybox("pellix-busybox:1"));
//   ... a client with Host d->Host() ...
//
// The engine runs as root in a temporary folder of its own (data root, exec root, pid file,
// Unix socket, log), with the vfs storage driver and no iptables rules, inside new mount and
// network namespaces: its default bridge, its mounts and its state under /run and /etc/docker
// stay in them, so parallel engines and the host do not see each other. Containers get
// addresses on that private bridge (not reachable from the test's own namespace).
//
// Images are imported from tar files made at test time, never pulled. The destructor removes
// every container, stops the engine (SIGTERM, then SIGKILL of the engine, its containerd, its
// shims and its container processes, found by pid) and removes the folder.
//
// Thread safety: the calls may be made from any thread; one object per engine.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dockertest {

class Dockerd {
 public:
  static base::Result<std::unique_ptr<Dockerd>> Start();
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  // "unix://<folder>/engine.sock"
  std::string Host() const { return "unix://" + SocketPath(); }
  std::string SocketPath() const { return dir_ + "/engine.sock"; }
  const std::string& Dir() const { return dir_; }
  // The last lines of the engine's log.
  std::string LogTail() const;

  // One request to the engine; target is the path and query ("/v1.41/volumes"). Answers the
  // status and the body.
  base::Result<std::pair<long, std::string>> Request(const std::string& method,
                                                     const std::string& target,
                                                     const std::string& body = "",
                                                     const std::string& content_type = "");
  // Imports the tar of a root file system as the image ref ("name:tag"), with the image
  // settings of changes (Dockerfile instructions such as CMD ["/bin/sh"]).
  base::Status ImportImage(const std::string& tar, const std::string& ref,
                           const std::vector<std::string>& changes = {});
  // Imports an image whose root holds the static busybox of the busybox-static package, with
  // the applets sh, sleep, true, false, test, cat and ls in /bin, and empty /etc/opt and /tmp.
  base::Status ImportBusybox(const std::string& ref);
  // Imports a busybox image whose entry point serves HTTP on the port (busybox httpd over an
  // empty /www), as the images of the session containers do.
  base::Status ImportServerImage(const std::string& ref, int port);

 private:
  Dockerd() = default;
  void KillLeftovers();
  pid_t pid_ = -1;
  std::string dir_;
};

// One entry of a tar stream.
struct TarEntry {
  enum Kind { kFile, kDir, kSymlink };
  std::string path{};
  Kind kind = kFile;
  std::string content{};  // a file's bytes
  std::string link{};     // a symlink's target
  int mode = 0644;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 0;
};

// A USTAR stream of the entries, made with libarchive.
base::Result<std::string> BuildTar(const std::vector<TarEntry>& entries);
// The entries of a tar stream.
base::Result<std::vector<TarEntry>> ReadTar(const std::string& data);

}  // namespace dockertest
