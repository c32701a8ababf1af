/*
 * Keeps one process-wide sink behind a mutex. warn holds the lock while the sink runs, so a sink
 * must not call warn or set_warning_sink itself.
 */
#include "vimra-core/warnings.h"

#include <mutex>
#include <utility>

namespace vimra {

namespace {

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}

WarningSink& sink() {
  static WarningSink* s = new WarningSink();  // never destroyed: warnings may come at exit
  return *s;
}

}  // namespace

WarningSink set_warning_sink(WarningSink next) {
  std::lock_guard lock(sink_mu());
  return std::exchange(sink(), std::move(next));
}

void warn(std::string_view text) {
  std::lock_guard lock(sink_mu());
  if (sink()) sink()(text);
}

}  // namespace vimra
