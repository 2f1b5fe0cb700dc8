// Errors of operating-system calls in the form "<op> <path>: <reason>", the reason being the
// system's text for the error number in lower case ("stat /x: no such file or directory").
//
// Thread safety: the functions keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A system's message as the reason inside a longer error text: its first letter in lower case
// unless the message begins with an abbreviation ("name or service not known", "I/O error").
std::string ReasonText(std::string message);
// ReasonText of the system's text for err ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <reason>" (or "<op>: <reason>" with an empty path); ENOENT is kNotFound.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace base
