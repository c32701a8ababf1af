/*
 * Checks the text layout of generated UUIDs in process, then shows in a death-test child that a
 * failing getrandom aborts with a message. A seccomp filter cannot be removed once installed, so
 * it is installed only inside that child.
 */
#include "vimra-core/uuid.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <set>

namespace vimra {
namespace {

TEST(Uuid, FreshUuidsAreVersionFourInTheirTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    // The variant bits 10 leave two free bits in this digit: 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Makes every later getrandom call of this process fail with EIO.
void fail_getrandom() {
  // A match falls through to the EIO return; another syscall number skips one instruction to the
  // allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // An unprivileged process may install a filter only after no_new_privs is set, so this order
  // matters.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::abort();
  }
}

// Without the system's random source no uuid can be made: the process stops and says why.
TEST(UuidDeathTest, AFailingRandomSourceStopsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fail_getrandom();
        (void)random_uuid_v4();
      },
      "could not retrieve random bytes for uuid: .*\\(os error 5\\)");
}

}  // namespace
}  // namespace vimra
