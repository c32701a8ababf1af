#include "src/lib/app_state.h"

namespace sorvi {

AppState::~AppState() { stop_model_servers(); }

void AppState::stop_model_servers() {
  std::lock_guard lock(sidecars_mutex);
  for (auto& child : sidecars) (void)child.kill();  // one already gone is passed over
  sidecars.clear();
}

}  // namespace sorvi
