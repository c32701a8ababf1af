#include "platform/rt/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rt {

void lower_to_idle_priority(const char* name) {
  sched_param param{};
  param.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
  // The kernel's ioprio ABI (linux/ioprio.h): the calling thread's own I/O class.
  constexpr int kWhoProcess = 1;
  constexpr int kClassIdle = 3;
  constexpr int kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
  (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace rt
