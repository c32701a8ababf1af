#include "src/files/file_commands.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/os/fs.h"
#include "platform/os/known_folders.h"
#include "platform/rt/os_error.h"
#include "platform/os/trash.h"
#include "platform/utf8/path_escape.h"

namespace sorvi {
namespace {

// A typed name with a separator would create or rename outside the folder shown, so it is
// refused; ".", ".." and the empty name are judged by existence like any other name.
bool is_plain_name(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Last component, ignoring trailing "/" and "." components; none for "", "/" or a
// path ending in "..".
// Drops trailing "/" and "/." so "a/b/." and "a/b/" both end at "b".
std::string trim_tail(std::string p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 1);
      continue;
    }
    return p;
  }
}

std::optional<std::string> last_component(const std::string& path) {
  std::string p = trim_tail(path);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

// The path without its last component ("" for a bare name); none for "" and "/".
std::optional<std::string> parent_path(const std::string& path) {
  std::string p = trim_tail(path);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

std::string fold_key(const std::string& name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return name;
  gchar* folded = g_utf8_casefold(name.data(), static_cast<gssize>(name.size()));
  std::string key = folded;
  g_free(folded);
  return key;
}

// The system cuts a path at its first NUL, so a path holding one would name another file.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
std::string nul_error() { return rt::os_error_text(EINVAL); }

uint64_t seconds_to_ms(int64_t s) { return s <= 0 ? 0 : static_cast<uint64_t>(s) * 1000; }

}  // namespace

std::string join_path(const std::string& folder, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::expected<std::vector<FileEntry>, std::string> read_dir(const std::string& path) {
  if (path.empty()) return std::vector<FileEntry>{};
  if (has_nul(path)) return std::unexpected(nul_error());
  auto listed = os::list_dir(path);
  if (!listed) return std::unexpected(rt::os_error_text(listed.error()));
  struct Keyed {
    std::string key;
    FileEntry entry;
  };
  std::vector<Keyed> items;
  items.reserve(listed->size());
  for (auto& d : *listed) {
    FileEntry e;
    e.full_path = join_path(path, d.name);
    switch (d.kind) {
      case os::EntryKind::Link: e.entity_type = "systemLink"; break;
      case os::EntryKind::Folder: e.entity_type = "folder"; break;
      case os::EntryKind::File:
        e.entity_type = "file";
        e.metadata = FileEntryMetadata{d.size, seconds_to_ms(d.modified_seconds),
                                       seconds_to_ms(d.created_seconds)};
        break;
    }
    std::string key = fold_key(d.name);
    e.name = std::move(d.name);
    items.push_back({std::move(key), std::move(e)});
  }
  // In name order: this file system lists a folder in the order of its name hashes, which
  // showed every folder shuffled.
  std::sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.entry.name < b.entry.name;
  });
  std::vector<FileEntry> out;
  out.reserve(items.size());
  for (auto& k : items) out.push_back(std::move(k.entry));
  return out;
}

std::string file_entries_json(const std::vector<FileEntry>& entries) {
  using json = nlohmann::ordered_json;
  auto text = [](const std::string& t) { return json(t).dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out += ',';
    // The name is for display (U+FFFD where it is not UTF-8); the full path comes back in
    // commands, so it keeps every byte (see path_escape.h).
    out += "{\"name\":" + text(e.name) + ",\"fullPath\":" + utf8::json_path_string(e.full_path) +
           ",\"entityType\":" + text(e.entity_type) + ",\"metadata\":";
    if (e.metadata) {
      json m;
      m["fileSize"] = e.metadata->file_size;
      m["lastModified"] = e.metadata->last_modified;
      m["createdAt"] = e.metadata->created_at;
      out += m.dump();
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string get_home_dir() {
  if (auto d = os::user_dir(os::UserDir::Desktop)) return *d;
  if (auto h = os::home_dir()) return *h;
  return "/";
}

CommandResult create_new_file(const std::string& path, const std::string& file_name) {
  if (path.empty()) return std::unexpected("File path cannot be empty");
  if (file_name.empty()) return std::unexpected("File name cannot be empty");
  if (has_nul(path)) return std::unexpected("Failed to create file: " + nul_error());
  if (!is_plain_name(file_name)) return std::unexpected("Invalid file name: " + file_name);
  std::string full = join_path(path, file_name);
  if (os::exists(full)) return std::unexpected("Cannot create file: " + full + " already exists");
  if (auto r = os::create_file_exclusive(full); !r)
    return std::unexpected("Failed to create file: " + rt::os_error_text(r.error()));
  return {};
}

CommandResult create_new_folder(const std::string& path, const std::string& folder_name) {
  if (path.empty()) return std::unexpected("Folder path cannot be empty");
  if (folder_name.empty()) return std::unexpected("Folder name cannot be empty");
  if (has_nul(path)) return std::unexpected("Failed to create folder: " + nul_error());
  if (!is_plain_name(folder_name)) return std::unexpected("Invalid folder name: " + folder_name);
  std::string full = join_path(path, folder_name);
  if (os::exists(full))
    return std::unexpected("Cannot create folder: " + full + " already exists");
  if (auto r = os::create_dir(full); !r)
    return std::unexpected("Failed to create folder: " + rt::os_error_text(r.error()));
  return {};
}

CommandResult move_file_to_folder(const std::string& file_path, const std::string& target_folder) {
  auto name = last_component(file_path);
  if (!name) return std::unexpected("Invalid file path: " + file_path);
  // An empty folder would be the process's own working folder.
  if (target_folder.empty()) return std::unexpected("Target folder cannot be empty");
  if (has_nul(file_path) || has_nul(target_folder)) return std::unexpected("Failed to move file: " + nul_error());
  std::string dest = join_path(target_folder, *name);
  if (os::exists(dest))
    return std::unexpected("Cannot move: destination already exists at " + dest);
  if (auto r = os::rename_noreplace(file_path, dest); !r)
    return std::unexpected("Failed to move file: " + rt::os_error_text(r.error()));
  return {};
}

CommandResult rename_file_or_folder(const std::string& old_path, const std::string& new_name) {
  auto parent = parent_path(old_path);
  if (!parent) return std::unexpected("Invalid file path");
  if (has_nul(old_path)) return std::unexpected("Failed to rename: " + nul_error());
  if (!is_plain_name(new_name)) return std::unexpected("Invalid name: " + new_name);
  std::string dest = join_path(*parent, new_name);
  if (os::exists(dest)) return std::unexpected("Cannot rename: " + dest + " already exists");
  if (auto r = os::rename_noreplace(old_path, dest); !r)
    return std::unexpected("Failed to rename: " + rt::os_error_text(r.error()));
  return {};
}

CommandResult delete_file_or_folder(const std::string& path) {
  if (has_nul(path)) return std::unexpected("Failed to move to trash: " + nul_error());
  // The link itself is what is listed and what goes to the trash, so a link whose target
  // is gone still exists here.
  if (!os::exists_no_follow(path)) return std::unexpected("Path does not exist: " + path);
  // Trash the item itself, not what a link at the end points to; links in the parent
  // are resolved so the trash sees the real location.
  std::string abs = os::absolute_path(path);
  auto parent = parent_path(abs);
  if (!parent) return std::unexpected("Failed to move to trash: the root folder cannot be trashed");
  auto name = last_component(abs);
  std::string target;
  if (!name) {
    // "a/b/.." names no item of its own; its lexical parent "a/b" is what goes, not the
    // folder the ".." resolves to.
    auto canon = os::canonical_path(*parent);
    if (!canon) return std::unexpected("Failed to move to trash: " + rt::os_error_text(canon.error()));
    target = *canon;
  } else {
    auto canon = os::canonical_path(*parent);
    if (!canon) return std::unexpected("Failed to move to trash: " + rt::os_error_text(canon.error()));
    target = join_path(*canon, *name);
  }
  if (target == "/") return std::unexpected("Failed to move to trash: the root folder cannot be trashed");
  if (auto r = os::move_to_trash(target); !r) return std::unexpected("Failed to move to trash: " + r.error());
  return {};
}

}  // namespace sorvi
