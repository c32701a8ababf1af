#pragma once
// Small valid manifests for the tests of manifest files, commit handlers and the commit
// steps, told apart by their version and a writer tag.

#include <memory>
#include <string>
#include <vector>

#include "vimra-table/manifest.h"

namespace vimra::table_format::testing {

// Version `version` with one string column "text", stored as format 2.0; a non-empty
// `tag` goes into the config under "writer", to tell two writers' manifests apart.
inline Manifest manifest_of(uint64_t version, const std::string& tag = "") {
  Manifest m;
  Field f;
  f.name = "text";
  f.id = 0;
  f.logical_type = LogicalType("string");
  m.schema.fields = {f};
  m.version = version;
  m.data_storage_format = DataStorageFormat::of(VimraFileVersion::V2_0);
  if (!tag.empty()) m.config = {{"writer", tag}};
  return m;
}

// Over `schema` (the default-class schema too) and `fragments`, stored in the format
// whose version text is `storage`; no version, writer or statistics of its own.
inline Manifest manifest_of(Schema schema, std::vector<Fragment> fragments, std::string storage = "2.0") {
  Manifest m;
  m.schema = std::move(schema);
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  m.data_storage_format = DataStorageFormat{"vimra", std::move(storage)};
  return m;
}

}  // namespace vimra::table_format::testing
