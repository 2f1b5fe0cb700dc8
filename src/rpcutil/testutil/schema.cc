#include "rpcutil/testutil/schema.h"

#include <fstream>
#include <map>
#include <sstream>

namespace rpcutil::testutil {

namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::EnumDescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

std::string Strip(const std::string& type_name) {
  return !type_name.empty() && type_name[0] == '.' ? type_name.substr(1) : type_name;
}

std::string ScalarName(FieldDescriptorProto::Type t) {
  switch (t) {
    case FieldDescriptorProto::TYPE_DOUBLE:
      return "double";
    case FieldDescriptorProto::TYPE_FLOAT:
      return "float";
    case FieldDescriptorProto::TYPE_INT64:
      return "int64";
    case FieldDescriptorProto::TYPE_UINT64:
      return "uint64";
    case FieldDescriptorProto::TYPE_INT32:
      return "int32";
    case FieldDescriptorProto::TYPE_FIXED64:
      return "fixed64";
    case FieldDescriptorProto::TYPE_FIXED32:
      return "fixed32";
    case FieldDescriptorProto::TYPE_BOOL:
      return "bool";
    case FieldDescriptorProto::TYPE_STRING:
      return "string";
    case FieldDescriptorProto::TYPE_BYTES:
      return "bytes";
    case FieldDescriptorProto::TYPE_UINT32:
      return "uint32";
    case FieldDescriptorProto::TYPE_SFIXED32:
      return "sfixed32";
    case FieldDescriptorProto::TYPE_SFIXED64:
      return "sfixed64";
    case FieldDescriptorProto::TYPE_SINT32:
      return "sint32";
    case FieldDescriptorProto::TYPE_SINT64:
      return "sint64";
    default:
      return "type" + std::to_string(t);
  }
}

std::string TypeOf(const FieldDescriptorProto& f) {
  if (f.type() == FieldDescriptorProto::TYPE_MESSAGE ||
      f.type() == FieldDescriptorProto::TYPE_ENUM || f.type() == FieldDescriptorProto::TYPE_GROUP) {
    return Strip(f.type_name());
  }
  return ScalarName(f.type());
}

class Renderer {
 public:
  explicit Renderer(const FileDescriptorProto& file) : file_(file) {
    const std::string prefix = file.package().empty() ? "" : file.package() + ".";
    for (const auto& m : file.message_type()) Index(prefix + m.name(), m);
  }

  std::vector<std::string> Lines() {
    Add("file " + file_.name() + " syntax=" + (file_.syntax().empty() ? "proto2" : file_.syntax()) +
        " package=" + file_.package());
    for (const auto& d : file_.dependency()) Add("import " + d);
    if (file_.public_dependency_size() || file_.weak_dependency_size())
      Add("public-or-weak imports");
    if (file_.has_options()) Add("file options " + file_.options().ShortDebugString());
    if (file_.extension_size()) Add("extensions " + std::to_string(file_.extension_size()));
    const std::string prefix = file_.package().empty() ? "" : file_.package() + ".";
    for (const auto& m : file_.message_type()) Message(prefix + m.name(), m);
    for (const auto& e : file_.enum_type()) Enum(prefix + e.name(), e);
    for (const auto& s : file_.service()) {
      Add("service " + prefix + s.name());
      if (s.has_options()) Add("service options " + s.options().ShortDebugString());
      for (const auto& m : s.method()) {
        std::string kind = m.client_streaming()
                               ? (m.server_streaming() ? "bidi-stream" : "client-stream")
                               : (m.server_streaming() ? "server-stream" : "unary");
        Add("method " + m.name() + " " + Strip(m.input_type()) + " " + Strip(m.output_type()) +
            " " + kind);
        if (m.has_options()) Add("method options " + m.options().ShortDebugString());
      }
    }
    return std::move(lines_);
  }

 private:
  void Index(const std::string& full, const DescriptorProto& m) {
    messages_[full] = &m;
    for (const auto& n : m.nested_type()) Index(full + "." + n.name(), n);
  }

  void Add(std::string line) { lines_.push_back(std::move(line)); }

  void Message(const std::string& full, const DescriptorProto& m) {
    std::string line = "message " + full;
    if (m.options().map_entry()) line += " map_entry";
    Add(line);
    auto opts = m.options();
    opts.clear_map_entry();
    if (opts.ByteSizeLong() != 0) Add("message options " + opts.ShortDebugString());
    if (m.reserved_range_size() || m.reserved_name_size()) Add("reserved");
    if (m.extension_range_size() || m.extension_size()) Add("extensions");
    for (const auto& f : m.field()) Field(f, m);
    for (const auto& o : m.oneof_decl()) Add("oneof " + o.name());
    for (const auto& e : m.enum_type()) Enum(full + "." + e.name(), e);
    for (const auto& n : m.nested_type()) Message(full + "." + n.name(), n);
  }

  void Field(const FieldDescriptorProto& f, const DescriptorProto& owner) {
    std::string label = f.label() == FieldDescriptorProto::LABEL_REPEATED   ? "repeated"
                        : f.label() == FieldDescriptorProto::LABEL_REQUIRED ? "required"
                                                                            : "single";
    std::string type = TypeOf(f);
    if (label == "repeated" && f.type() == FieldDescriptorProto::TYPE_MESSAGE) {
      auto it = messages_.find(type);
      if (it != messages_.end() && it->second->options().map_entry()) {
        const auto& entry = *it->second;
        label = "map";
        type = TypeOf(entry.field(0)) + "," + TypeOf(entry.field(1));
      }
    }
    std::string line = "field " + std::to_string(f.number()) + " " + f.name() + " " + label + " " +
                       type + " json=" + f.json_name();
    if (f.has_oneof_index()) line += " oneof=" + owner.oneof_decl(f.oneof_index()).name();
    if (f.proto3_optional()) line += " proto3_optional";
    if (f.has_default_value()) line += " default=" + f.default_value();
    if (f.has_extendee()) line += " extendee=" + f.extendee();
    Add(line);
    if (f.has_options()) Add("field options " + f.options().ShortDebugString());
  }

  void Enum(const std::string& full, const EnumDescriptorProto& e) {
    std::string line = "enum " + full;
    for (const auto& v : e.value()) line += " " + v.name() + "=" + std::to_string(v.number());
    Add(line);
    if (e.has_options()) Add("enum options " + e.options().ShortDebugString());
    if (e.reserved_range_size() || e.reserved_name_size()) Add("enum reserved");
  }

  const FileDescriptorProto& file_;
  std::map<std::string, const DescriptorProto*> messages_;
  std::vector<std::string> lines_;
};

std::string Squeeze(const std::string& line) {
  std::istringstream in(line);
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::vector<std::string> Render(const FileDescriptorProto& file) { return Renderer(file).Lines(); }

std::vector<std::string> Render(const google::protobuf::FileDescriptor& file) {
  FileDescriptorProto proto;
  file.CopyTo(&proto);
  file.CopyJsonNameTo(&proto);
  return Render(proto);
}

base::Result<std::vector<std::string>> RenderSet(const std::string& descriptor_set_path,
                                                 const std::vector<std::string>& names) {
  std::ifstream in(descriptor_set_path, std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromIstream(&in)) {
    return base::Err("testutil: cannot read descriptor set " + descriptor_set_path);
  }
  std::vector<std::string> lines;
  for (const auto& name : names) {
    bool found = false;
    for (const auto& file : set.file()) {
      if (file.name() != name) continue;
      found = true;
      auto more = Render(file);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    if (!found) return base::Err("testutil: descriptor set holds no file " + name);
  }
  return lines;
}

base::Result<std::vector<std::string>> ReadTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Err("testutil: cannot read table " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Squeeze(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Diff(const std::vector<std::string>& want,
                              const std::vector<std::string>& got) {
  std::vector<std::string> out;
  const size_t n = std::max(want.size(), got.size());
  for (size_t i = 0; i < n && out.size() < 20; ++i) {
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    const std::string g = i < got.size() ? got[i] : "(nothing)";
    if (w != g) out.push_back("line " + std::to_string(i + 1) + ": want " + w + " / got " + g);
  }
  return out;
}

std::vector<std::string> FileNames(const std::vector<std::string>& table) {
  std::vector<std::string> names;
  for (const auto& line : table) {
    if (line.rfind("file ", 0) == 0) names.push_back(line.substr(5, line.find(' ', 5) - 5));
  }
  return names;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace rpcutil::testutil
