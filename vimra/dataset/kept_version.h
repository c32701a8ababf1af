#pragma once
// The version a per-thread cache keeps something for.

#include <memory>
#include <string>

#include "vimra/dataset/dataset.h"

namespace vimra {

// The manifest is held weakly and compared as an owner (never as an address a later
// manifest could take), with the table's location.
struct KeptVersion {
  std::weak_ptr<const table_format::Manifest> manifest;
  std::string uri;

  static KeptVersion of(const Dataset& dataset) { return KeptVersion{dataset.manifest, dataset.uri}; }
  bool is(const Dataset& dataset) const {
    const auto& m = dataset.manifest;
    return !manifest.expired() && !manifest.owner_before(m) && !m.owner_before(manifest) && uri == dataset.uri;
  }
};

}  // namespace vimra
