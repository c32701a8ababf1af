/*
 * Checks reads at a given offset against a ten-byte temporary file, short reads and a failing
 * descriptor included.
 */
#include "platform/rt/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace rt {
namespace {

TEST(ReadAt, ReadsWhatTheFileHoldsAndNamesAFailure) {
  char name[] = "/tmp/rt_read_at_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  // The name is already unlinked; the data lives until the descriptor is closed, so nothing is
  // left behind.
  const std::string text = "0123456789";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

  std::vector<uint8_t> out(8, 0);
  EXPECT_EQ(read_at(fd, out.data(), 4, 3), 4u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "3456");
  // From offset 6 just 10 - 6 = 4 bytes remain: a short count, not an error.
  EXPECT_EQ(read_at(fd, out.data(), 8, 6), 4u) << "the file ends first";
  EXPECT_EQ(read_at(fd, out.data(), 8, 100), 0u);
  EXPECT_EQ(read_at(fd, out.data(), 0, 0), 0u);
  ::close(fd);
  EXPECT_EQ(read_at(fd, out.data(), 4, 0), std::unexpected(EBADF));
}

}  // namespace
}  // namespace rt
