#pragma once
// The file that bytes under decode came from, and the column of it once one is known: what
// every CorruptFile error built from those bytes names. A decoder keeps one from the moment
// it is made for a file (a page scheduler, a page decoder, a decompressor), so it can refuse
// bad bytes without being told again where they came from.
//
// One shared text: a copy costs a reference count, not the path.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vimra-core/error.h"

namespace vimra {

class FileOrigin {
 public:
  using Loc = std::source_location;

  // `path` is the object-store path's text.
  explicit FileOrigin(std::string path) : path_(std::make_shared<const std::string>(std::move(path))) {}

  // The same file, narrowed to one of its columns.
  FileOrigin with_column(uint32_t column) const {
    FileOrigin out = *this;
    out.column_ = column;
    return out;
  }

  // The same file without its column.
  FileOrigin file() const { return FileOrigin(path_); }

  const std::string& path() const { return *path_; }
  std::optional<uint32_t> column() const { return column_; }

  // CorruptFile naming the file; with a column known the message begins "column N: ".
  VimraError corrupt(std::string_view message, Loc loc = Loc::current()) const;
  // CorruptFile naming the file whose source is `source`, kept whole; with a column known its
  // detail begins "column N: ".
  VimraError corrupt(ErrorPtr source, Loc loc = Loc::current()) const;

 private:
  explicit FileOrigin(std::shared_ptr<const std::string> path) : path_(std::move(path)) {}

  std::shared_ptr<const std::string> path_;
  std::optional<uint32_t> column_;
};

// Data that disagrees with itself: CorruptFile naming `origin` when it came from a file, else
// (nothing was read, as for a struct without columns) a fault of the engine's own, Internal.
VimraError corrupt_or_internal(const std::optional<FileOrigin>& origin, std::string_view message,
                               std::source_location loc = std::source_location::current());

}  // namespace vimra
