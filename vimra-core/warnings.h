#pragma once
// The engine's warnings: rare notes about how it is used (a batch far larger than it needs
// to be, ...). They go to the sink the embedding program installs; without one they go
// nowhere, so that they never mix into the program's own output.

#include <functional>
#include <string_view>

namespace vimra {

using WarningSink = std::function<void(std::string_view)>;

// Installs the sink (an empty function removes it); returns the one it replaces.
WarningSink set_warning_sink(WarningSink sink);

// Hands `text` to the installed sink, if any.
void warn(std::string_view text);

}  // namespace vimra
