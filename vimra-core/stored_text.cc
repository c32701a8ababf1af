/*
 * Checks texts for valid UTF-8 before they are stored, from a schema down through its fields to
 * their children, and stops at the first bad one.
 */
#include "vimra-core/stored_text.h"

#include <fmt/format.h>

#include <span>

#include "platform/utf8/utf8.h"
#include "vimra-core/debug_format.h"

namespace vimra {

namespace {

// The refused text is not valid UTF-8, so its bytes are escaped to keep the message readable.
std::string escaped(std::string_view text) {
  return debug::bytes_literal({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

Status check_stored_text(std::string_view what, std::string_view text) {
  if (utf8::is_valid(text)) return {};
  return std::unexpected(VimraError::invalid_input(fmt::format("{} {} is not valid UTF-8", what, escaped(text))));
}

Status check_stored_text(const Field& field) {
  VIMRA_TRY(check_stored_text("Field name", field.name));
  // The name is known good from here on, and names the field in the messages below.
  VIMRA_TRY(check_stored_text(fmt::format("The type of field {}", field.name), field.logical_type.text()));
  for (const auto& [key, value] : field.metadata) {
    VIMRA_TRY(check_stored_text(fmt::format("A metadata key of field {}", field.name), key));
    // Other metadata values are not checked here, only their keys.
    if (key == kExtensionNameKey) {
      VIMRA_TRY(check_stored_text(fmt::format("The extension name of field {}", field.name), value));
    }
  }
  // A nested field is named in errors by its own name, not its path.
  for (const Field& child : field.children) VIMRA_TRY(check_stored_text(child));
  return {};
}

Status check_stored_text(const Schema& schema) {
  for (const Field& f : schema.fields) VIMRA_TRY(check_stored_text(f));
  for (const auto& [key, value] : schema.metadata) VIMRA_TRY(check_stored_text("A schema metadata key", key));
  return {};
}

}  // namespace vimra
