#pragma once
// The conversion of dataset locations into URLs. Local paths take their POSIX form: "~"
// is $HOME, "/" starts an absolute path, and a one-letter "scheme" (a drive letter such as
// C:) is never taken for a URL.

#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/url.h"
#include "vimra-core/error.h"
#include "vimra-io/storage_options.h"

namespace vimra::io {

using objstore::Url;

// A local path text to a folder URL "file:///.../" (ends with "/"). `env` supplies HOME;
// the current folder comes from the process.
Result<Url> expand_path_to_url(std::string_view path, const EnvLookup& env = process_env());

// A dataset location to a URL: a parsable URL with a scheme of two or more characters is
// taken as it is; anything else is a local path (expand_path_to_url).
Result<Url> uri_to_url(std::string_view uri, const EnvLookup& env = process_env());

}  // namespace vimra::io
