#include "docker/dockerd.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/http_call.h"
#include "fakes/process.h"

namespace dockertest {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kBusybox = "/bin/busybox";

// Runs inside the new namespaces before the engine: private /run and /etc/docker, where the
// engine keeps state of its own (plugin sockets, its identity key) outside its roots.
constexpr const char* kPrelude =
    "mount -t tmpfs -o mode=0755 pellix-run /run && "
    "{ [ ! -d /etc/docker ] || mount -t tmpfs -o mode=0755 pellix-etc /etc/docker; } && "
    "exec \"$0\" \"$@\"";

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the ELF file has no program interpreter (it runs without a dynamic loader).
bool IsStaticELF(const std::string& elf) {
  auto u16 = [&](size_t off) -> uint16_t {
    uint16_t v;
    std::memcpy(&v, elf.data() + off, 2);
    return v;
  };
  if (elf.size() < 64 ||
      elf.compare(0, 4,
                  "\x7f"
                  "ELF") != 0 ||
      elf[4] != 2)
    return false;
  uint64_t phoff;
  std::memcpy(&phoff, elf.data() + 0x20, 8);
  uint16_t phentsize = u16(0x36), phnum = u16(0x38);
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t off = phoff + uint64_t{i} * phentsize;
    if (off + 4 > elf.size()) return false;
    uint32_t type;
    std::memcpy(&type, elf.data() + off, 4);
    if (type == 3) return false;  // PT_INTERP
  }
  return true;
}

std::string Cmdline(const std::string& pid) {
  auto s = ReadFile("/proc/" + pid + "/cmdline");
  return s ? *s : "";
}

}  // namespace

base::Result<std::unique_ptr<Dockerd>> Dockerd::Start() {
  if (geteuid() != 0) {
    return base::Err("the engine needs root; running as uid " + std::to_string(geteuid()));
  }
  for (const char* p : {kDockerd, kUnshare}) {
    if (access(p, X_OK) != 0) return base::Err(std::string(p) + " is not installed");
  }
  std::unique_ptr<Dockerd> d(new Dockerd());
  auto dir = fakes::MakeTempDir("pellix-dockerd-");
  if (!dir) return base::Err(dir.error());
  d->dir_ = *dir;
  std::ofstream(d->dir_ + "/daemon.json") << "{}\n";
  std::vector<std::string> argv = {kUnshare,
                                   "--mount",
                                   "--net",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   kPrelude,
                                   kDockerd,
                                   "--config-file",
                                   d->dir_ + "/daemon.json",
                                   "--data-root",
                                   d->dir_ + "/data",
                                   "--exec-root",
                                   d->dir_ + "/exec",
                                   "--pidfile",
                                   d->dir_ + "/dockerd.pid",
                                   "-H",
                                   d->Host(),
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--ip-forward=false",
                                   "--storage-driver=vfs",
                                   "--shutdown-timeout=2"};
  auto pid = fakes::SpawnProcess(argv, d->dir_ + "/dockerd.log");
  if (!pid) return base::Err(pid.error());
  d->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fakes::ProcessExited(d->pid_)) {
      d->pid_ = -1;
      return base::Err("dockerd exited at start:\n" + d->LogTail());
    }
    if (std::filesystem::exists(d->SocketPath())) {
      auto ping = d->Request("GET", "/_ping");
      if (ping && ping->first == 200) return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Err("dockerd did not answer within 90 s:\n" + d->LogTail());
}

Dockerd::~Dockerd() {
  if (pid_ > 0 && !fakes::ProcessExited(pid_)) {
    // Containers first, so that the engine stops quickly and leaves nothing running.
    auto list = Request("GET", "/v1.41/containers/json?all=1");
    if (list && list->first == 200) {
      auto j = nlohmann::json::parse(list->second, nullptr, false);
      if (j.is_array()) {
        for (const auto& c : j) {
          if (c.is_object() && c.contains("Id") && c["Id"].is_string()) {
            (void)Request("DELETE",
                          "/v1.41/containers/" + c["Id"].get<std::string>() + "?force=1&v=1");
          }
        }
      }
    }
    fakes::StopProcess(pid_, std::chrono::seconds(30));
  }
  KillLeftovers();
  fakes::RemoveDir(dir_);
}

// Whatever outlived the engine: its containerd and shims (their command lines name the
// folder) and the containers' first processes (their pid files lie in the exec root).
void Dockerd::KillLeftovers() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           dir_ + "/exec", std::filesystem::directory_options::skip_permission_denied, ec)) {
    if (e.path().filename() != "init.pid") continue;
    auto text = ReadFile(e.path().string());
    std::string id = e.path().parent_path().filename().string();
    if (!text || id.empty()) continue;
    std::string pid = std::to_string(std::atoi(text->c_str()));
    auto cgroup = ReadFile("/proc/" + pid + "/cgroup");
    if (cgroup && cgroup->find(id) != std::string::npos) pids.push_back(std::atoi(pid.c_str()));
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atoi(name.c_str()) == getpid()) continue;
    if (Cmdline(name).find(dir_ + "/") != std::string::npos) {
      pids.push_back(std::atoi(name.c_str()));
    }
  }
  for (pid_t p : pids) kill(p, SIGKILL);
}

std::string Dockerd::LogTail() const {
  std::ifstream in(dir_ + "/dockerd.log");
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > 15) lines.pop_front();
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

base::Result<std::pair<long, std::string>> Dockerd::Request(const std::string& method,
                                                            const std::string& target,
                                                            const std::string& body,
                                                            const std::string& content_type) {
  auto r = fakes::SendHttp({.method = method,
                            .url = "http://localhost" + target,
                            .body = body,
                            .content_type = content_type,
                            .timeout = std::chrono::seconds(120),
                            .unix_socket = SocketPath()});
  if (!r) return base::Err(method + " " + target + ": " + r.error().Text());
  return std::make_pair(r->status, std::move(r->body));
}

base::Status Dockerd::ImportImage(const std::string& tar, const std::string& ref,
                                  const std::vector<std::string>& changes) {
  size_t colon = ref.rfind(':');
  if (colon == std::string::npos) return base::Err("image ref without a tag: " + ref);
  std::string query = "fromSrc=-&repo=" + ref.substr(0, colon) + "&tag=" + ref.substr(colon + 1);
  CURL* esc = curl_easy_init();
  for (const auto& c : changes) {
    char* v = curl_easy_escape(esc, c.data(), static_cast<int>(c.size()));
    query += "&changes=" + std::string(v);
    curl_free(v);
  }
  curl_easy_cleanup(esc);
  auto r = Request("POST", "/v1.41/images/create?" + query, tar, "application/x-tar");
  if (!r) return base::Err(r.error());
  if (r->first != 200 || r->second.find("\"error") != std::string::npos) {
    return base::Err("image import of " + ref + " answered " + std::to_string(r->first) + ": " +
                     r->second);
  }
  return base::Ok();
}

namespace {

// The root of a busybox image: the static busybox, the applets as links to it, /etc/opt and
// /tmp.
base::Result<std::vector<TarEntry>> BusyboxRoot(std::initializer_list<const char*> applets) {
  auto bin = ReadFile(kBusybox);
  if (!bin || !IsStaticELF(*bin)) {
    return base::Err(std::string("no static busybox at ") + kBusybox +
                     " (scripts/setup installs busybox-static)");
  }
  std::vector<TarEntry> entries = {
      {.path = "bin", .kind = TarEntry::kDir, .mode = 0755},
      {.path = "bin/busybox", .content = *bin, .mode = 0755},
      {.path = "etc", .kind = TarEntry::kDir, .mode = 0755},
      {.path = "etc/opt", .kind = TarEntry::kDir, .mode = 0755},
      {.path = "tmp", .kind = TarEntry::kDir, .mode = 01777},
  };
  for (const char* applet : applets) {
    entries.push_back({.path = std::string("bin/") + applet,
                       .kind = TarEntry::kSymlink,
                       .link = "busybox",
                       .mode = 0777});
  }
  return entries;
}

}  // namespace

base::Status Dockerd::ImportBusybox(const std::string& ref) {
  auto entries = BusyboxRoot({"sh", "sleep", "true", "false", "test", "cat", "ls"});
  if (!entries) return base::Err(entries.error());
  auto tar = BuildTar(*entries);
  if (!tar) return base::Err(tar.error());
  return ImportImage(*tar, ref);
}

base::Status Dockerd::ImportServerImage(const std::string& ref, int port) {
  auto entries = BusyboxRoot({"sh", "sleep", "true", "false", "test", "cat", "ls", "httpd"});
  if (!entries) return base::Err(entries.error());
  entries->push_back({.path = "www", .kind = TarEntry::kDir, .mode = 0755});
  auto tar = BuildTar(*entries);
  if (!tar) return base::Err(tar.error());
  return ImportImage(
      *tar, ref,
      {"CMD [\"/bin/httpd\", \"-f\", \"-p\", \"" + std::to_string(port) + "\", \"-h\", \"/www\"]"});
}

namespace {

la_ssize_t WriteToString(struct archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

base::Result<std::string> BuildTar(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  if (archive_write_open(a, &out, nullptr, WriteToString, nullptr) != ARCHIVE_OK) {
    std::string err = archive_error_string(a);
    archive_write_free(a);
    return base::Err("tar: " + err);
  }
  std::optional<std::string> failure;
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(t.mode));
    archive_entry_set_uid(e, t.uid);
    archive_entry_set_gid(e, t.gid);
    archive_entry_set_mtime(e, t.mtime, 0);
    switch (t.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
    }
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && t.kind == TarEntry::kFile && !t.content.empty()) {
      ok = archive_write_data(a, t.content.data(), t.content.size()) ==
           static_cast<la_ssize_t>(t.content.size());
    }
    archive_entry_free(e);
    if (!ok) {
      const char* why = archive_error_string(a);
      failure = "tar: " + std::string(why ? why : "write failed");
      break;
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  if (failure) return base::Err(*failure);
  return out;
}

base::Result<std::vector<TarEntry>> ReadTar(const std::string& data) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    std::string err = archive_error_string(a) ? archive_error_string(a) : "open failed";
    archive_read_free(a);
    return base::Err("tar: " + err);
  }
  std::vector<TarEntry> out;
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    TarEntry t;
    t.path = archive_entry_pathname(e);
    mode_t type = archive_entry_filetype(e);
    t.kind = type == AE_IFDIR   ? TarEntry::kDir
             : type == AE_IFLNK ? TarEntry::kSymlink
                                : TarEntry::kFile;
    if (t.kind == TarEntry::kSymlink) t.link = archive_entry_symlink(e);
    t.mode = static_cast<int>(archive_entry_perm(e));
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.mtime = archive_entry_mtime(e);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      t.content.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(t));
  }
  const char* why = archive_error_string(a);
  std::string err = rc == ARCHIVE_EOF ? "" : (why ? why : "read failed");
  archive_read_free(a);
  if (!err.empty()) return base::Err("tar: " + err);
  return out;
}

}  // namespace dockertest
