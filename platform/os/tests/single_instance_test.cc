#include "platform/os/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace os {
namespace {

std::string scratch() {
  std::string tmpl = "/tmp/sorvi-instance-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The lock is held by one open file at a time (another process or not), a later one asks
// the holder to show itself through the socket, and the lock goes with its holder.
TEST(InstanceLock, OneHolderALaterStartAsksItAndTheLockGoesWithIt) {
  const std::string dir = scratch();
  ASSERT_FALSE(dir.empty());
  // A socket file left by a start that crashed does not stand in the way.
  std::ofstream(dir + "/instance.sock") << "stale";

  auto first = InstanceLock::acquire(dir);
  ASSERT_TRUE(first);
  ASSERT_GE((*first)->listen_fd(), 0);
  auto second = InstanceLock::acquire(dir);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().has_value());
  EXPECT_EQ(*second.error(), InstanceLock::Busy::HeldElsewhere);

  std::atomic<int> shown{0};
  std::thread holder([&] {
    while (shown == 0 && !(*first)->serve_request([&] { ++shown; })) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_TRUE(ask_running_instance_to_show(dir, std::chrono::seconds(10)));
  holder.join();
  EXPECT_EQ(shown, 1);

  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir + "/instance.sock"));
  EXPECT_FALSE(ask_running_instance_to_show(dir, std::chrono::milliseconds(300)));  // nobody listens
  EXPECT_TRUE(InstanceLock::acquire(dir));
  std::filesystem::remove_all(dir);
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockIsAnError) {
  auto r = InstanceLock::acquire("/nonexistent-folder-of-sorvi");
  ASSERT_FALSE(r);
  ASSERT_FALSE(r.error().has_value());
  EXPECT_EQ(r.error().error(), ENOENT);
}

}  // namespace
}  // namespace os
