// Test support: compares compiled schema files with a hand-made table of what they must declare.
//
// The table is plain text, one declaration a line, in declaration order ("#" starts a comment):
//   file <name> syntax=<syntax> package=<package>
//   import <name>                       (in the file's import order)
//   message <full name> [map_entry]      (depth first: a message, its fields and one-of groups,
//   field <no.> <name> <label> <type> json=<json name> [oneof=<group>]
//                                        (label single, repeated or map; a map's type is
//                                         <key type>,<value type>; message and enum types by
//                                         full name, scalars by their keyword)
//   oneof <group>
//   enum <full name> <NAME>=<number> ...  (after the fields of the message holding it)
//   service <full name>
//   method <name> <request> <response> <unary|client-stream|server-stream|bidi-stream>
// Then nested enums, then nested messages, each with its own lines; then the file's top-level
// enums and services. Anything else the schema holds (options other than a map entry's mark,
// reserved ranges, extensions) shows up as an extra line.
//
// Also Hex, the form in which tables of a message's wire encodings write its bytes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rpcutil::testutil {

// The table lines of one compiled file.
std::vector<std::string> Render(const google::protobuf::FileDescriptorProto& file);
// The table lines of a file as linked into this program (its generated descriptor).
std::vector<std::string> Render(const google::protobuf::FileDescriptor& file);
// The table lines of the files of a descriptor set, in the order of names.
base::Result<std::vector<std::string>> RenderSet(const std::string& descriptor_set_path,
                                                 const std::vector<std::string>& names);

// The table's lines without comments and blank lines, with spacing made single.
base::Result<std::vector<std::string>> ReadTable(const std::string& path);

// The differences between two tables, empty when they are equal: each differing line with its
// place, as "line N: want ... / got ...".
std::vector<std::string> Diff(const std::vector<std::string>& want,
                              const std::vector<std::string>& got);

// The names of the files that a table declares, in its order.
std::vector<std::string> FileNames(const std::vector<std::string>& table);

// Bytes as two lower-case hex digits each, separated by spaces: "0a 01 69".
std::string Hex(std::string_view bytes);

}  // namespace rpcutil::testutil
