#include "asyncio/procstat.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

namespace asyncio {

namespace {

// The value in kB of a "Name:   123 kB" line of /proc/self/status, in bytes.
size_t StatusKb(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "re");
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

size_t ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

size_t RssBytes() { return StatusKb("VmRSS"); }
size_t PeakRssBytes() { return StatusKb("VmHWM"); }

}  // namespace asyncio
