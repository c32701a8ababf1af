#pragma once
// Texts that a table's records hold as strings: field names, types and metadata keys,
// schema metadata keys, config, index names, transaction properties. The records' readers
// refuse a string that is not well-formed UTF-8, so one such text committed would make every
// later open of the table fail. Each is refused where it comes in, before anything is written.

#include <string_view>

#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-core/schema.h"

namespace vimra {

// InvalidInput "{what} {text} is not valid UTF-8", the text written as a byte-string literal
// (b"\xff\xfe"), when `text` is not well-formed UTF-8.
Status check_stored_text(std::string_view what, std::string_view text);

// The texts of a field and its children: names, logical types (a timestamp's time zone),
// metadata keys and the extension name, which the records keep as a string.
Status check_stored_text(const Field& field);
// Every field's, and the schema's metadata keys.
Status check_stored_text(const Schema& schema);

}  // namespace vimra
