#pragma once
// Text columns take well-formed UTF-8 only: readers, filters and the full-text index take
// the values as text, and a filter holding such a value is refused, so a row with one could
// be found but never deleted by its value. Every road that brings rows in from outside
// (insert, merge-insert's source, update's new values) checks them before anything is
// written.

#include <string>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"

namespace vimra {

// InvalidInput "The column {name} holds text that is not valid UTF-8 (row r, byte b)" for
// the first such value of `column`, also inside lists, fixed-size lists, structs and
// dictionaries; `r` is the column's row holding it, `b` the byte within the text value.
// Values under a null row are not looked at.
Status check_text_is_utf8(const arrow::Array& column, const std::string& name);
// The same for every column of the batch, by its field's name.
Status check_text_is_utf8(const arrow::RecordBatch& batch);

}  // namespace vimra
