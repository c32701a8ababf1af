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

  const std::string& path() const { return *path_; }
  std::optional<uint32_t> column() const { return column_; }

  // CorruptFile naming the file; with a column known the message begins "column N: ".
  VimraError corrupt(std::string_view message, Loc loc = Loc::current()) const;

 private:
  std::shared_ptr<const std::string> path_;
  std::optional<uint32_t> column_;
};

}  // namespace vimra
