#pragma once
// The data file's settings the environment may override, in one injectable struct. The
// process's settings are read again at every writer set-up; tests build their own.

#include <cstdint>
#include <optional>
#include <string>

namespace vimra::datafile {

struct DataFileSettings {
  std::optional<std::string> file_writer_max_page_bytes;  // VIMRA_FILE_WRITER_MAX_PAGE_BYTES

  static DataFileSettings from_process();

  // The page limit of a writer whose options set none: an optional "+" and decimal digits
  // that fit in 64 bits; unset or anything else gives 32 MiB.
  uint64_t max_page_bytes() const;
};

}  // namespace vimra::datafile
