// Measures abseil's nominal CPU frequency once, as the process loads, before any channel can be
// made.
//
// gRPC 1.51 reads errno only after further calls that follow a non-blocking connect(): a good
// connect in progress (EINPROGRESS) is taken for a failed one when errno changed meanwhile
// ("failed to connect to all addresses ... No such file or directory"). The first contended
// lock of the process makes abseil measure the CPU frequency once, which tries sysfs files that
// some kernels lack and so leaves errno ENOENT; when that first measurement falls between a
// connect and the library's read of errno, the connect is reported failed. Measured here first,
// the value is only read later, and no file is opened then. Later gRPC releases save errno at
// once after connect().
//
// Every binary that links gRPC links this object (see its CMakeLists.txt), programs and test
// programs alike.
#include <absl/base/internal/sysinfo.h>

namespace {

const double kNominalCPUFrequency = absl::base_internal::NominalCPUFrequency();

}  // namespace
