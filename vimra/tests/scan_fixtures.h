// Every batch a scanner gives, for tests that look at the rows: a scanner that cannot be
// planned or run fails the test and gives no batch.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/sql/exec/stream.h"
#include "vimra/scan/scanner.h"

namespace vimra::testing_fixtures {

inline std::vector<arrow::RecordBatch> scanned_batches(const Scanner& s) {
  auto stream = s.into_stream();
  EXPECT_TRUE(stream) << stream.error().to_string();
  if (!stream) return {};
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches) << batches.error().to_string();
  return batches ? std::move(*batches) : std::vector<arrow::RecordBatch>{};
}

}  // namespace vimra::testing_fixtures
