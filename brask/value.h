// ValueFunc: the plain function the brask tools run: no arguments, answers a result of any
// type or an error.
#pragma once

#include <any>
#include <functional>

#include "base/error.h"

namespace brask {

using ValueFunc = std::function<base::Result<std::any>()>;

}  // namespace brask
