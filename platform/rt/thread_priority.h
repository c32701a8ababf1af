#pragma once
// Scheduling classes of the calling thread, for work nobody waits for.

namespace rt {

// Lowers the calling thread's CPU and disk priority to the idle classes and names it
// `name` (at most 15 characters are kept). Either class may be refused (a policy the
// process may not take): the thread then keeps running at its normal priority.
void lower_to_idle_priority(const char* name);

}  // namespace rt
