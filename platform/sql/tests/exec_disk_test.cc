#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/sql/exec/disk_manager.h"

namespace sql {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ExecDiskManager, PrivateFilesLiveAsLongAsTheirHandles) {
  fs::path dir;
  fs::path kept;
  {
    auto dm = DiskManager::create();
    auto a = dm->create_tmp_file("sort spill");
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto b = dm->create_tmp_file("sort spill");
    ASSERT_TRUE(b.has_value());
    dir = (*a)->path().parent_path();
    EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of((*a)->path()), 0600u);
    EXPECT_NE((*a)->path(), (*b)->path());
    EXPECT_EQ(fs::file_size((*a)->path()), 0u);

    // The description cannot lead the file out of the folder.
    auto odd = dm->create_tmp_file("../../etc/x");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ((*odd)->path().parent_path(), dir);

    fs::path a_path = (*a)->path();
    a->reset();
    EXPECT_FALSE(fs::exists(a_path));  // deleted with its last handle
    kept = (*b)->path();
    TempFileRef keep = *b;
    b->reset();
    EXPECT_TRUE(fs::exists(kept));  // another handle still holds it
  }
  // The manager went with its last file: folder and files are gone.
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ExecDiskManager, NeverOpensAFileItDidNotCreate) {
  auto dm = DiskManager::create();
  auto first = dm->create_tmp_file("x");
  ASSERT_TRUE(first.has_value());
  fs::path dir = (*first)->path().parent_path();
  // Something planted where the next file would go (a symlink elsewhere) is refused, not followed.
  fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  for (int i = 0; i < 4; ++i) fs::create_symlink(target, dir / ("x-" + std::to_string(i + 1) + ".tmp"));
  auto next = dm->create_tmp_file("x");
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), SqlErrorKind::Io);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST(ExecDiskManager, CapsTheBytesOfAllFiles) {
  auto dm = DiskManager::create(DiskManager::Mode::OsTmpDirectory, 100);
  auto a = *dm->create_tmp_file("a");
  auto b = *dm->create_tmp_file("b");
  ASSERT_TRUE(a->update_disk_usage(60).has_value());
  ASSERT_TRUE(b->update_disk_usage(40).has_value());
  EXPECT_EQ(dm->used_disk_space(), 100u);
  auto over = b->update_disk_usage(41);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), SqlErrorKind::ResourcesExhausted);
  EXPECT_NE(over.error().message().find("100"), std::string::npos);
  EXPECT_EQ(dm->used_disk_space(), 100u);  // a refused update leaves the count as it was
  ASSERT_TRUE(a->update_disk_usage(10).has_value());  // files may shrink
  ASSERT_TRUE(b->update_disk_usage(90).has_value());
  a.reset();
  EXPECT_EQ(dm->used_disk_space(), 90u);  // a deleted file no longer counts
}

TEST(ExecDiskManager, DisabledManagerMakesNoFiles) {
  auto dm = DiskManager::create(DiskManager::Mode::Disabled);
  EXPECT_FALSE(dm->tmp_files_enabled());
  auto r = dm->create_tmp_file("sort");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SqlErrorKind::Configuration);
}

}  // namespace
}  // namespace sql
