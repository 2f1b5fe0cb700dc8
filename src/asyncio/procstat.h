// What the process uses now, for tests and benchmarks that bound it: threads (the entries of
// /proc/self/task) and resident memory (/proc/self/status).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>

namespace asyncio {

// The number of threads of this process; 0 if /proc cannot be read.
size_t ThreadCount();
// Resident memory now (VmRSS) and at its peak so far (VmHWM), in bytes; 0 if unknown.
size_t RssBytes();
size_t PeakRssBytes();

}  // namespace asyncio
