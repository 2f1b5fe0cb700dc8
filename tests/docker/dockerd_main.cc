// pellix_dockerd: a private container engine for script tests (see dockerd.h). Imports the
// images named on the command line, "ref" for the plain busybox image or "ref=port" for one that
// serves HTTP on the port, prints "DOCKER_HOST=unix://..." on a line of its own and serves until
// its standard input ends; then it removes every container and stops the engine.
//
// Exit status: 0 after a normal end; 3, after a line "SKIP <reason>", when the engine cannot
// run on this machine; 1 when an image cannot be imported.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "docker/dockerd.h"

int main(int argc, char** argv) {
  auto d = dockertest::Dockerd::Start();
  if (!d) {
    std::printf("SKIP %s\n", d.error().Text().c_str());
    return 3;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    base::Status st =
        eq == std::string::npos
            ? (*d)->ImportBusybox(arg)
            : (*d)->ImportServerImage(arg.substr(0, eq), std::stoi(arg.substr(eq + 1)));
    if (!st) {
      std::printf("ERROR %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  std::printf("DOCKER_HOST=%s\n", (*d)->Host().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
