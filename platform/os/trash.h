#pragma once
// Moving an item to the freedesktop trash. Never deletes for good: where no trash can
// take the item, the move fails and the item stays.

#include <expected>
#include <string>

namespace os {

// Moves `path` (file, folder with its contents, or link itself) to the trash. The error
// is GIO's description of the failure.
std::expected<void, std::string> move_to_trash(const std::string& path);

}  // namespace os
