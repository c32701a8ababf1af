#pragma once
// The debug text of any of the engine's Protocol Buffers records, in the engine's debug
// form: the record's name and its fields in declaration order. A message field or an
// explicitly optional scalar prints Some(..) or None; a oneof prints once, under its own
// name, as None or Some(Member(..)) with the member's name in UpperCamel; bytes print as a
// list of decimal values; an enum prints the name of its value, or the number when the
// enum does not list it; map entries print sorted by key.

#include <string>

#include <google/protobuf/message.h>

namespace vimra::io {

std::string record_debug_text(const google::protobuf::Message& message);
// The multi-line form, one field per line.
std::string record_debug_text_pretty(const google::protobuf::Message& message);

}  // namespace vimra::io
