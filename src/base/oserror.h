// Errors of operating-system calls in the form "<op> <path>: <reason>", the reason being the
// system's text for the error number in lower case ("stat /x: no such file or directory").
//
// Thread safety: the functions keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's text for err, its first letter in lower case unless the text begins with an
// abbreviation ("no such file or directory", "I/O error").
std::string ErrnoText(int err);

// "<op> <path>: <reason>" (or "<op>: <reason>" with an empty path); ENOENT is kNotFound.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace base
