/*
 * Keeps the environment's page limit as raw text and parses it at each call of max_page_bytes, so
 * an unusable text gives the default and not an error.
 */
#include "vimra-file/data_file_settings.h"

#include "platform/rt/env.h"

namespace vimra::datafile {

namespace {

constexpr uint64_t kDefaultMaxPageBytes = 32 * 1024 * 1024;

}  // namespace

DataFileSettings DataFileSettings::from_process() {
  return DataFileSettings{rt::env_var("VIMRA_FILE_WRITER_MAX_PAGE_BYTES")};
}

uint64_t DataFileSettings::max_page_bytes() const {
  if (!file_writer_max_page_bytes) return kDefaultMaxPageBytes;
  return rt::parse_decimal<uint64_t>(*file_writer_max_page_bytes).value_or(kDefaultMaxPageBytes);
}

}  // namespace vimra::datafile
