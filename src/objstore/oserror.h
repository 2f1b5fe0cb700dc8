// Errors of operating-system calls in the form "<op> <path>: <reason>": base's, under the name
// the store's code uses.
#pragma once

#include "base/oserror.h"

namespace objstore {

using base::OsError;

}  // namespace objstore
