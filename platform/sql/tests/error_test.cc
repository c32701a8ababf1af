#include "platform/sql/error.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

// The display text of each kind: the engine's own messages embed these texts whole.
TEST(SqlError, DisplayTextsByKind) {
  struct Case {
    SqlError e;
    std::string text;
  };
  const Case cases[] = {
      {SqlError::from_arrow(arrow::Error::divide_by_zero()), "Arrow error: Divide by zero error"},
      {SqlError::schema("No field named a"), "Schema error: No field named a"},
      {SqlError::execution("boom"), "Execution error: boom"},
      {SqlError::external("outside"), "External error: outside"},
      {SqlError::internal("bug"), "Internal error: bug"},
      {SqlError::plan("no type"), "Error during planning: no type"},
      {SqlError::parser("Expected: x"), "SQL error: Expected: x"},
      {SqlError::configuration("bad"), "Invalid or Unsupported Configuration: bad"},
      {SqlError::not_implemented("that"), "This feature is not implemented: that"},
      {SqlError::resources_exhausted("memory"), "Resources exhausted: memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

// An error of another layer travels whole inside an external error and comes back out as
// itself; asking for another type gives nothing.
TEST(SqlError, ExternalCarriesTheOriginal) {
  const SqlError e = SqlError::wrap_external(arrow::Error::divide_by_zero());
  EXPECT_EQ(e.kind(), SqlErrorKind::External);
  EXPECT_EQ(e.to_string(), "External error: Divide by zero error");
  const SqlError copy = e;  // copies share the carried error
  const arrow::Error* inner = copy.external_as<arrow::Error>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->to_string(), "Divide by zero error");
  EXPECT_EQ(e.external_as<SqlError>(), nullptr);
  EXPECT_EQ(SqlError::external("text only").external_as<arrow::Error>(), nullptr);
}

}  // namespace
}  // namespace sql
