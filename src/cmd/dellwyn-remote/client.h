// The command-line client's reply printer.
//
// Thread safety: the functions keep no state.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "base/error.h"

namespace dellwynremote {

// The message in the Protocol Buffers JSON mapping as the client prints it: field names as
// declared, every field written (an unset message field as null; an unset one-of member is left
// out), enums by name, 64-bit integers as quoted decimals, bytes in base64, one member per line
// indented by two blanks per level; no line end.
base::Result<std::string> FormatJSON(const google::protobuf::Message& msg);

}  // namespace dellwynremote
