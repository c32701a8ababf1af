#pragma once
// The bodies of the commands with which the interface browses and changes folders.
// Every failure is the text the interface shows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sorvi {

struct FileEntryMetadata {
  uint64_t file_size;
  uint64_t last_modified;  // ms since 1970, whole seconds
  uint64_t created_at;     // ms since 1970, whole seconds; 0 when unknown
};

struct FileEntry {
  std::string name;
  std::string full_path;
  std::string entity_type;  // "folder", "systemLink" or "file"
  std::optional<FileEntryMetadata> metadata;  // files only
};

using CommandResult = std::expected<void, std::string>;

// Joins a name to a folder path: one "/" unless the folder ends in "/"; an absolute
// name replaces the folder.
std::string join_path(const std::string& folder, const std::string& name);

// Sorted by case-folded name: Linux lists in hash order and the page does not sort.
std::expected<std::vector<FileEntry>, std::string> read_dir(const std::string& path);
// The JSON array of the read_dir reply.
std::string file_entries_json(const std::vector<FileEntry>& entries);

// The Desktop folder, else $HOME, else "/". Never fails.
std::string get_home_dir();

CommandResult create_new_file(const std::string& path, const std::string& file_name);
CommandResult create_new_folder(const std::string& path, const std::string& folder_name);
CommandResult move_file_to_folder(const std::string& file_path, const std::string& target_folder);
CommandResult rename_file_or_folder(const std::string& old_path, const std::string& new_name);
CommandResult delete_file_or_folder(const std::string& path);

}  // namespace sorvi
