#include "rpcutil/proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace rpcutil {

std::string Marshal(const google::protobuf::MessageLite& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    msg.SerializeToCodedStream(&coded);
  }
  return out;
}

base::Status Unmarshal(std::string_view data, google::protobuf::MessageLite* msg) {
  if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Err("proto: cannot parse invalid wire-format data for " + msg->GetTypeName());
  }
  return base::Ok();
}

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

}  // namespace rpcutil
