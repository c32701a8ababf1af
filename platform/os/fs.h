#pragma once
// File-system operations with the guarantees the file commands need: nothing is ever
// overwritten, and every failure carries the system's error number.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace os {

// The path names something, following links (a dangling link does not exist).
bool exists(const std::string& path);
// The path names something, the link itself when it is one (lstat).
bool exists_no_follow(const std::string& path);

enum class EntryKind { File, Folder, Link };

struct DirEntry {
  std::string name;
  EntryKind kind;
  uint64_t size;             // files only
  int64_t modified_seconds;  // seconds since 1970; may be negative
  int64_t created_seconds;   // birth time, 0 when the file system keeps none
};

// The entries of a folder, "." and ".." left out, links not followed. Entries that
// vanish between the listing and their stat are skipped; an entry whose stat is refused
// (in a folder that may be read but not searched) keeps the kind the listing gives it,
// with size and times 0. Errors are errno values.
std::expected<std::vector<DirEntry>, int> list_dir(const std::string& path);

// Creates an empty file; fails with EEXIST on anything already there (a dangling link too).
std::expected<void, int> create_file_exclusive(const std::string& path);

// Creates a folder and its missing parents; an existing folder is success, anything else
// in the way is EEXIST.
std::expected<void, int> create_dir_all(const std::string& path);

// Creates one folder (not its parents).
std::expected<void, int> create_dir(const std::string& path);

// Renames without ever replacing what is at `to`: RENAME_NOREPLACE, else (file systems
// without it) a hard link plus unlink for non-folders. EEXIST when `to` is taken.
std::expected<void, int> rename_noreplace(const std::string& from, const std::string& to);

// Absolute path of a path relative to the current folder (no link resolution).
std::string absolute_path(const std::string& path);

// realpath(3).
std::expected<std::string, int> canonical_path(const std::string& path);

}  // namespace os
