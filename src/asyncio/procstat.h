// What a process uses now, for tests and benchmarks that bound it and for the programs' own
// statistics: threads (the entries of /proc/<pid>/task) and memory (/proc/<pid>/status).
//
// pid 0 stands for this process (/proc/self).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>

namespace asyncio {

// The number of threads of the process; 0 if /proc cannot be read.
size_t ThreadCount(int pid = 0);
// Resident memory now (VmRSS) and at its peak so far (VmHWM), and the main thread's stack
// (VmStk), in bytes; 0 if unknown.
size_t RssBytes(int pid = 0);
size_t PeakRssBytes(int pid = 0);
size_t StackBytes(int pid = 0);

}  // namespace asyncio
