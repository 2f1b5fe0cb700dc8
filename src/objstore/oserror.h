// Errors of operating-system calls in the form "<op> <path>: <reason>".
#pragma once

#include <string_view>

#include "base/error.h"

namespace objstore {

// The error of a failed system call op on path with errno err; ENOENT is kNotFound.
base::Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace objstore
