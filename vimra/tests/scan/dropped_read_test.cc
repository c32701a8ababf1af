// Scans given up half way (dropped after their first batch, or ended by a damaged page) in a
// process of their own that then returns from main: every task of the read must be over by
// the time the scan is gone, since nothing waits for them later and the process tears its
// statics down next (under AddressSanitizer a task still running there is a
// use-after-free).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vimra-core/tests/support/child_process.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using test_support::exited_cleanly;
using test_support::read_file;
using test_support::spawn_self;
using test_support::wait_child;

// Run in a process of its own by DroppedRead.TheProcessExitsCleanly.
TEST(DroppedReadChild, Run) {
  const char* uri = std::getenv("DROPPED_READ_URI");
  const char* mode = std::getenv("DROPPED_READ_MODE");
  const char* out = std::getenv("DROPPED_READ_OUT");
  if (uri == nullptr || mode == nullptr || out == nullptr) GTEST_SKIP() << "run by DroppedRead.TheProcessExitsCleanly";
  std::ofstream result(out);
  auto dataset = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  Scanner scanner(std::make_shared<const Dataset>(std::move(*dataset)));
  scanner.batch_size(100).fragment_readahead(8);
  auto stream = scanner.into_stream();
  ASSERT_TRUE(stream) << stream.error().to_string();
  if (std::string(mode) == "drop") {
    auto first = (*stream)->next();
    result << (first && *first ? "batch" : "no batch");
    return;  // the scan goes with its reads in flight
  }
  for (;;) {
    auto r = (*stream)->next();
    if (!r) {
      result << "error";
      return;  // the failed scan goes with the other fragments' reads in flight
    }
    if (!*r) break;
  }
  result << "end";
}

TEST(DroppedRead, TheProcessExitsCleanly) {
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(version == VimraFileVersion::V2_0 ? "2.0" : "2.1");
    RowsTable t = RowsTable::local();
    WriteParams params;
    params.data_storage_version = version;
    std::vector<Fragment> fragments;
    for (int32_t f = 0; f < 12; ++f)
      for (auto& written : t.write({rows(f * 2000, 2000)}, params)) fragments.push_back(std::move(written));
    t.table.commit(op::Overwrite{fragments, t.schema, std::nullopt});
    const std::string uri = t.dir->path();

    for (const std::string mode : {"drop", "damaged"}) {
      SCOPED_TRACE(mode);
      if (mode == "damaged") {
        // The pages of the second fragment's file overwritten: its read fails, the others
        // are under way.
        const auto path = std::filesystem::path(uri) / "data" / fragments[1].files[0].path.str();
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = std::filesystem::file_size(path);
        file.seekp(static_cast<std::streamoff>(size / 8));
        file << std::string(size / 2, '\xff');
      }
      const std::string out = uri + "/outcome-" + mode;
      const int status = wait_child(spawn_self("DroppedReadChild.Run", {"DROPPED_READ_URI=" + uri,
                                                                        "DROPPED_READ_MODE=" + mode,
                                                                        "DROPPED_READ_OUT=" + out}));
      EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
      EXPECT_EQ(read_file(out), mode == "drop" ? "batch" : "error");
    }
  }
}

}  // namespace
}  // namespace vimra
