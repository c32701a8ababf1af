/*
 * Hands the path to GIO's synchronous trash call and turns a GError into a plain string.
 */
#include "platform/os/trash.h"

#include <gio/gio.h>

namespace os {

std::expected<void, std::string> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return {};
  // Copied first, because g_error_free also frees the message.
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return std::unexpected(msg);
}

}  // namespace os
