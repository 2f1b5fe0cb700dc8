// Protocol Buffers helpers shared by the protocol packages.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message_lite.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace rpcutil {

// The binary form of a message with map entries in key order, so that equal messages give equal
// bytes. Use it wherever the bytes of a message are compared, hashed or stored.
std::string Marshal(const google::protobuf::MessageLite& msg);
// Parses the binary form; the error names the message type.
base::Status Unmarshal(std::string_view data, google::protobuf::MessageLite* msg);

// The text form of an enum value: its name, or the number in decimal when it has none.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);
template <typename E>
requires std::is_enum_v<E> std::string EnumString(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace rpcutil
