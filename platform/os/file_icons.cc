#include "platform/os/file_icons.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace os {

struct IconRenderer::Impl {
  GtkIconTheme* theme = nullptr;
};

IconRenderer::IconRenderer(const std::string& theme) : impl_(std::make_unique<Impl>()) {
  impl_->theme = gtk_icon_theme_new();
  gtk_icon_theme_set_custom_theme(impl_->theme, theme.c_str());
}

IconRenderer::~IconRenderer() {
  if (impl_->theme) g_object_unref(impl_->theme);
}

std::expected<IconImage, std::string> IconRenderer::render(const std::string& path, int size) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, &err);
  g_object_unref(file);
  if (!info) {
    std::string msg = err ? err->message : "cannot read the file's type";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  GIcon* gicon = g_file_info_get_icon(info);  // owned by info
  GtkIconInfo* icon_info =
      gicon ? gtk_icon_theme_lookup_by_gicon(impl_->theme, gicon, size, GTK_ICON_LOOKUP_FORCE_SIZE) : nullptr;
  if (!icon_info)
    icon_info = gtk_icon_theme_lookup_icon(impl_->theme, "text-x-generic", size, GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(info);
  if (!icon_info) return std::unexpected(std::string("no icon in the theme"));
  GdkPixbuf* pb = gtk_icon_info_load_icon(icon_info, &err);
  g_object_unref(icon_info);
  if (!pb) {
    std::string msg = err ? err->message : "the icon could not be loaded";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  if (!rgba) return std::unexpected(std::string("the icon could not be converted"));
  IconImage img;
  img.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  img.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y)
    std::memcpy(&img.rgba[static_cast<size_t>(y) * img.width * 4], px + static_cast<size_t>(y) * stride, img.width * 4);
  g_object_unref(rgba);
  return img;
}

}  // namespace os
