#pragma once
// The web interface compiled into the program (generated from the built page folder).

#include "platform/shell/assets.h"

namespace sorvi {

shell::EmbeddedAssetProvider embedded_assets();

}  // namespace sorvi
