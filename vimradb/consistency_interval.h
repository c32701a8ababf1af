#pragma once
// How stale a table handle's dataset may be before it is compared with storage again, and its
// text form.

#include <optional>
#include <string>

#include "platform/rt/clock.h"

namespace vimradb {

// A read-consistency interval: how stale a kept dataset may be before it is compared with
// storage again.
using ConsistencyInterval = rt::Duration;

// "5s", "0.5s", "1.5s", "0.25s": seconds in the shortest form that reads back the same.
std::string interval_text(ConsistencyInterval d);
// "None" or the text above.
std::string interval_text(const std::optional<ConsistencyInterval>& d);

}  // namespace vimradb
