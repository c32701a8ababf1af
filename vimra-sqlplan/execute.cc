#include "vimra-sqlplan/execute.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/rt/env.h"
#include "platform/sql/exec/disk_manager.h"
#include "platform/sql/exec/memory_pool.h"
#include "vimra-core/sql_error.h"

namespace vimra::sqlplan {

namespace {

sql::SessionContext make_context(std::optional<size_t> partitions, bool spill, uint64_t pool_bytes) {
  auto config = sql::SessionConfig::default_config();
  if (partitions.has_value()) config = config.with_target_partitions(*partitions);
  sql::RuntimeEnvBuilder builder;
  if (spill) {
    builder.with_disk_manager(sql::DiskManager::create(sql::DiskManager::Mode::OsTmpDirectory, kMaxSpillBytes));
    builder.with_memory_pool(sql::fair_spill_pool(static_cast<size_t>(pool_bytes)));
  }
  auto runtime = builder.build();
  VIMRA_CHECK(runtime.has_value(), "building the runtime environment failed");
  return sql::SessionContext(config, std::move(*runtime));
}

const sql::SessionContext& plain_shared_context() {
  static const sql::SessionContext ctx = make_context(std::nullopt, false, kDefaultPoolBytes);
  return ctx;
}

const sql::SessionContext& spilling_shared_context() {
  static const sql::SessionContext ctx = make_context(std::nullopt, true, kDefaultPoolBytes);
  return ctx;
}

void add_count(PlanRunSummary& s, const std::string& name, uint64_t v) {
  auto n = static_cast<size_t>(v);
  if (name == "iops") {
    s.iops += n;
  } else if (name == "requests") {
    s.requests += n;
  } else if (name == "bytes_read") {
    s.bytes_read += n;
  } else if (name == "indices_loaded") {
    s.indices_loaded += n;
  } else if (name == "parts_loaded") {
    s.parts_loaded += n;
  } else if (name == "index_comparisons") {
    s.index_comparisons += n;
  } else {
    s.other_counts[name] += n;
  }
}

// Forwards the plan's stream; at its first end, sums the plan's counts for the listener.
class SummaryStream final : public sql::RecordBatchStream {
 public:
  SummaryStream(sql::ExecutionPlanRef plan, PlanRunOptions options, sql::SendableRecordBatchStream inner)
      : plan_(std::move(plan)), options_(std::move(options)), schema_(inner->schema()), inner_(std::move(inner)) {
    // Every item is the plan stream's, unchanged: whether more comes after an error is its matter.
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    auto item = inner_->next();
    if (item.has_value() && !item->has_value() && plan_ != nullptr) {
      // Summed only for a listener: the walk copies every node's metrics, ~20 allocations of
      // a point lookup that nobody reads.
      if (options_.summary_listener != nullptr && *options_.summary_listener) {
        (*options_.summary_listener)(summarize_plan(plan_));
      }
      plan_.reset();
      options_ = PlanRunOptions{};
    }
    return item;
  }
  rt::SizeHint remaining() const override { return inner_->size_hint(); }

  sql::ExecutionPlanRef plan_;  // null once summarised
  PlanRunOptions options_;
  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream inner_;
};

}  // namespace

PlanRunEnv PlanRunEnv::from_process() {
  return PlanRunEnv{rt::env_text("VIMRA_MEM_POOL_SIZE"), rt::env_text("VIMRA_BYPASS_SPILLING")};
}

uint64_t parse_mem_pool_size(const std::optional<std::string>& text) {
  // Kept apart from the shared number rule on purpose: this setting never reports a bad
  // value, it falls back to the default.
  if (!text.has_value()) return kDefaultPoolBytes;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefaultPoolBytes;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultPoolBytes;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultPoolBytes;
    v = v * 10 + d;
  }
  return v;
}

uint64_t resolved_pool_bytes(const PlanRunOptions& options, const PlanRunEnv& env) {
  if (options.pool_bytes.has_value()) return *options.pool_bytes;
  return parse_mem_pool_size(env.mem_pool_size);
}

bool spilling_wanted(const PlanRunOptions& options, const PlanRunEnv& env) {
  if (!options.spill_enabled) return false;
  return !env.bypass_spilling.has_value();
}

sql::SessionContext build_sql_context(const PlanRunOptions& options, const PlanRunEnv& env) {
  bool spill = spilling_wanted(options, env);
  return make_context(options.partitions, spill, spill ? resolved_pool_bytes(options, env) : kDefaultPoolBytes);
}

sql::SessionContext sql_context_for(const PlanRunOptions& options, const PlanRunEnv& env) {
  if (resolved_pool_bytes(options, env) == kDefaultPoolBytes && !options.partitions.has_value()) {
    return spilling_wanted(options, env) ? spilling_shared_context() : plain_shared_context();
  }
  return build_sql_context(options, env);
}

sql::TaskContextRef task_context_for(const sql::SessionContext& context, const PlanRunOptions& options) {
  const sql::SessionStateRef& state = context.state_ref();
  sql::SessionConfig config = state->config;
  if (options.batch_rows.has_value()) config = config.with_batch_size(*options.batch_rows);
  return sql::TaskContext::from_state(state, config);
}

PlanRunSummary summarize_plan(const sql::ExecutionPlanRef& plan) {
  PlanRunSummary s;
  sql::visit_plan(plan, [&](const sql::ExecutionPlan& node) {
    auto metrics = node.metrics();
    if (!metrics.has_value()) return;
    for (const auto& m : metrics->metrics()) {
      if (m->kind == sql::MetricKind::Count) add_count(s, m->name, m->value());
    }
  });
  return s;
}

Result<sql::SendableRecordBatchStream> execute_plan(sql::ExecutionPlanRef plan, PlanRunOptions options,
                                                    const PlanRunEnv& env) {
  auto context = sql_context_for(options, env);
  size_t partitions = plan->properties().partitioning.partition_count();
  if (partitions != 1) {
    return std::unexpected(VimraError::internal(
        fmt::format("execute_plan needs a plan with one output partition, this one has {}", partitions)));
  }
  auto task_ctx = task_context_for(context, options);
  auto stream = VIMRA_TRY(plan->execute(0, task_ctx));
  return std::make_unique<SummaryStream>(std::move(plan), std::move(options), std::move(stream));
}

}  // namespace vimra::sqlplan
