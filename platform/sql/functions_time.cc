// The current-time functions. Each stands for one constant per query, taken from the
// query's start time when the call is planned, so every row and every batch of a query sees
// the same time.

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// Integer division rounds toward zero; this takes one off when there is a remainder and the signs
// differ, so that it rounds down. floor_div(-1, kNanosPerDay) is 0 - 1 = -1, and floor_div(1,
// kNanosPerDay) is 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Common base of the current-time functions. Their value comes from value_at_query_start during
// planning, so a call that reaches invoke_with_args was not replaced and is reported as an
// internal error.
class TimeFunction : public ScalarUDFImpl {
 public:
  const Signature& signature() const override { return sig_; }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs&) const override {
    return std::unexpected(SqlError::internal(name() + "() is replaced by the query start time when planned"));
  }

 private:
  // Stable, not Immutable: the value is fixed within one query but differs between queries.
  Signature sig_ = Signature::nullary(Volatility::Stable);
};

class Now final : public TimeFunction {
 public:
  std::string name() const override { return "now"; }
  std::vector<std::string> aliases() const override { return {"current_timestamp"}; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::timestamp(arrow::TimeUnit::Nanosecond, "+00:00");
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs&) const override {
    return arrow::field(name(), arrow::timestamp(arrow::TimeUnit::Nanosecond, "+00:00"), false);
  }
  // The start time is passed through as it is, in nanoseconds with a zero offset, matching the
  // type declared above.
  std::optional<ScalarValue> value_at_query_start(int64_t start_ns) const override {
    return ScalarValue::timestamp(start_ns, arrow::TimeUnit::Nanosecond, "+00:00");
  }
};

class CurrentDate final : public TimeFunction {
 public:
  std::string name() const override { return "current_date"; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::date32();
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs&) const override {
    return arrow::field(name(), arrow::date32(), false);
  }
  std::optional<ScalarValue> value_at_query_start(int64_t start_ns) const override {
    // Days since 1970-01-01. Rounding down matters before that date: a start one nanosecond
    // earlier is day -1, not day 0. The whole int64_t nanosecond range is about 106,751 days
    // either way, so the cast cannot overflow.
    return ScalarValue::date32(static_cast<int32_t>(floor_div(start_ns, kNanosPerDay)));
  }
};

class CurrentTime final : public TimeFunction {
 public:
  std::string name() const override { return "current_time"; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::time64(arrow::TimeUnit::Nanosecond);
  }
  Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs&) const override {
    return arrow::field(name(), arrow::time64(arrow::TimeUnit::Nanosecond), false);
  }
  std::optional<ScalarValue> value_at_query_start(int64_t start_ns) const override {
    arrow::PrimitiveBuilder<arrow::Time64NanosecondType> b(1);
    // What is left after taking off whole days, from 0 up to just below one day. For start_ns = -1
    // the day is -1, so the result is -1 + 86,400,000,000,000 = 86,399,999,999,999, the last
    // nanosecond of that day.
    b.append_value(start_ns - floor_div(start_ns, kNanosPerDay) * kNanosPerDay);
    auto v = ScalarValue::from_one_row(b.finish());
    // If the scalar cannot be made, no value is offered and the error itself is dropped.
    if (!v) return std::nullopt;
    return *v;
  }
};

}  // namespace

std::vector<ScalarUDFRef> time_functions() {
  return {std::make_shared<const Now>(), std::make_shared<const CurrentDate>(), std::make_shared<const CurrentTime>()};
}

}  // namespace sql
