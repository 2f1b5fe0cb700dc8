// Misuse of a brask tool is a broken invariant of the program that uses it: the process stops
// with the tool's message, never an error answer.
#pragma once

#include <string_view>

namespace brask::internal {

// Writes msg and a newline to standard error and exits with status 2 at once.
[[noreturn]] void Misuse(std::string_view msg);

}  // namespace brask::internal
