#include <gtest/gtest.h>

#include "platform/sql/error.h"
#include "vimra-core/error.h"

namespace vimra {
namespace {

// An engine error handed over whole (a partition stream's error, a node's own operation)
// travels through the SQL layer as an External error; engine code that converts it back gets
// an IO error about it, whose source is that SQL error, while a caller that looks inside can
// still take the original out.
TEST(VimraErrorThroughSqlEngine, ExternalCarriesTheEngineErrorWhole) {
  const VimraError original = VimraError::corrupt_file("data/a.vimra", "bad page offset");
  const sql::SqlError carried = sql::SqlError::wrap_external(original);
  EXPECT_EQ(carried.kind(), sql::SqlErrorKind::External);
  EXPECT_EQ(carried.to_string(), "External error: " + original.to_string());
  const VimraError* inside = carried.external_as<VimraError>();
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->kind(), VimraError::Kind::CorruptFile);
  EXPECT_EQ(inside->to_string(), original.to_string());

  const VimraError back = VimraError::from_sql_engine_error(carried);
  EXPECT_EQ(back.kind(), VimraError::Kind::IO);
  ASSERT_NE(back.source(), nullptr);
  EXPECT_EQ(back.source()->to_string(), "External error: " + original.to_string());

  // An External error that carries something else, or nothing, gives no engine error back.
  EXPECT_EQ(sql::SqlError::external("text only").external_as<VimraError>(), nullptr);
  EXPECT_EQ(sql::SqlError::wrap_external(arrow::Error::io("x")).external_as<VimraError>(), nullptr);
}

}  // namespace
}  // namespace vimra
