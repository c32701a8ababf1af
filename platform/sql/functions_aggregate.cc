// The aggregate functions callable by name. Their accumulation lives in the aggregate node;
// here they give their names, signatures and result types.

#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

class Count final : public AggregateUDFImpl {
 public:
  std::string name() const override { return "count"; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::int64();
  }

 private:
  // count(*) arrives with no argument.
  Signature sig_ = Signature::one_of({Signature::nullary(Volatility::Immutable).type_signature,
                                      Signature::variadic_any(Volatility::Immutable).type_signature},
                                     Volatility::Immutable);
};

class Max final : public AggregateUDFImpl {
 public:
  std::string name() const override { return "max"; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& t) const override {
    if (t.size() != 1) return std::unexpected(SqlError::plan("max takes exactly one argument"));
    return t[0];
  }

 private:
  Signature sig_ = Signature::any(1, Volatility::Immutable);
};

}  // namespace

std::vector<AggregateUDFRef> builtin_aggregate_functions() {
  return {std::make_shared<const Count>(), std::make_shared<const Max>()};
}

}  // namespace sql
