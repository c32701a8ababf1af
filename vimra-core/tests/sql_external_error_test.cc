#include <gtest/gtest.h>

#include "platform/sql/error.h"
#include "vimra-core/error.h"

namespace vimra {
namespace {

// An engine error raised inside a plan node travels through the SQL layer as an External
// error and comes out whole on the far side.
TEST(VimraErrorThroughSqlEngine, ExternalCarriesTheEngineErrorWhole) {
  const VimraError original = VimraError::corrupt_file("data/a.vimra", "bad page offset");
  const sql::SqlError carried = sql::SqlError::wrap_external(original);
  EXPECT_EQ(carried.kind(), sql::SqlErrorKind::External);
  EXPECT_EQ(carried.to_string(), "External error: " + original.to_string());

  // Back in engine code it is the engine error again, whole.
  const VimraError back = VimraError::from_sql_engine_error(carried);
  EXPECT_EQ(back.kind(), VimraError::Kind::CorruptFile);
  EXPECT_EQ(back.message(), "data/a.vimra");
  EXPECT_EQ(back.to_string(), original.to_string());
  EXPECT_EQ(back.location()->line, original.location()->line);

  // An External error that carries something else, or nothing, gives no engine error back.
  EXPECT_EQ(sql::SqlError::external("text only").external_as<VimraError>(), nullptr);
  EXPECT_EQ(sql::SqlError::wrap_external(arrow::Error::io("x")).external_as<VimraError>(), nullptr);
}

}  // namespace
}  // namespace vimra
