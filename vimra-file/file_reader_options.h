#pragma once
// The options a data file's reader is opened with: given to a dataset when it is opened,
// or to one fragment open.

#include "vimra-encoding/decoder_config.h"

namespace vimra::datafile {

struct FileReaderOptions {
  encoding::DecoderConfig decoder_config;
  bool operator==(const FileReaderOptions&) const = default;
};

}  // namespace vimra::datafile
