#pragma once
// The engine's stream of record batches as scans and takes hand them out.

#include <memory>
#include <optional>
#include <utility>

#include "platform/arrow/batch_stream.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/error.h"
#include "vimra-core/sql_error.h"

namespace vimra {

// A stream of the SQL layer seen by engine code: batches and the end pass unchanged; an error
// arrives as the engine's IO error holding the SQL error's display text, its kind not kept.
// The consumer decides whether to pull on after an error; the inner stream, whether more
// comes. It gives no size estimate, whatever the inner stream's.
class DatasetRecordBatchStream final : public arrow::BatchStream<VimraError> {
 public:
  // cpus: the query's count of compute-intensive CPUs (CpuCountScope) its pulls work under;
  // none: each call asks again.
  explicit DatasetRecordBatchStream(sql::SendableRecordBatchStream inner, std::optional<size_t> cpus = std::nullopt)
      : schema_(inner->schema()), inner_(std::move(inner)), cpus_(cpus) {
    set_after_error(inner_->after_error());
  }
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  rt::SizeHint remaining() const override { return {0, std::nullopt}; }
  std::expected<std::optional<arrow::RecordBatch>, VimraError> pull() override {
    if (!cpus_) return scan_stream_item(inner_->next());
    const CpuCountScope scope(*cpus_);
    return scan_stream_item(inner_->next());
  }
  void on_end() override { inner_.reset(); }

 private:
  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream inner_;
  std::optional<size_t> cpus_;
};

}  // namespace vimra
