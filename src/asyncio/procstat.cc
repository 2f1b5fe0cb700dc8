#include "asyncio/procstat.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace asyncio {

namespace {

// /proc/<pid>/<what>, or /proc/self/<what> for pid 0.
std::string ProcPath(int pid, const char* what) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + what;
}

// The value in kB of a "Name:   123 kB" line of /proc/<pid>/status, in bytes.
size_t StatusKb(int pid, const char* name) {
  FILE* f = std::fopen(ProcPath(pid, "status").c_str(), "re");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      std::sscanf(line + n + 1, "%zu", &kb);
      break;
    }
  }
  std::fclose(f);
  return kb * 1024;
}

}  // namespace

size_t ThreadCount(int pid) {
  DIR* d = opendir(ProcPath(pid, "task").c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

size_t RssBytes(int pid) { return StatusKb(pid, "VmRSS"); }
size_t PeakRssBytes(int pid) { return StatusKb(pid, "VmHWM"); }
size_t StackBytes(int pid) { return StatusKb(pid, "VmStk"); }

}  // namespace asyncio
