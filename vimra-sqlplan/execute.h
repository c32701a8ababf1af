#pragma once
// The one entry point that starts an execution plan for the engine, and the choice of the
// session context it runs under.
//
// Most executions share one of two process-wide session contexts (plain, or with a 100 MiB
// spilling memory pool); only a non-default pool size or an explicit partition count builds
// a fresh one. When the returned stream has been read to its end, the named work counters
// of every node of the plan are summed and handed to the caller's listener, once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/sql/exec/context.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

inline constexpr uint64_t kDefaultPoolBytes = 104857600;           // 100 MiB
inline constexpr uint64_t kMaxSpillBytes = 107374182400ull;        // 100 GiB of temporary files

// The named counts of one execution, summed over every node of the plan.
struct PlanRunSummary {
  size_t iops = 0;
  size_t requests = 0;
  size_t bytes_read = 0;
  size_t indices_loaded = 0;
  size_t parts_loaded = 0;
  size_t index_comparisons = 0;
  std::unordered_map<std::string, size_t> other_counts;
};

using PlanRunListener = std::function<void(const PlanRunSummary&)>;

struct PlanRunOptions {
  // Memory-pool bytes; unset: VIMRA_MEM_POOL_SIZE, else 100 MiB.
  std::optional<uint64_t> pool_bytes;
  // Rows per batch for this execution; unset keeps the session's (8192).
  std::optional<size_t> batch_rows;
  // Target partitions of a fresh session context; 0 means the processor count.
  std::optional<size_t> partitions;
  // Called once, on the thread that reads the stream to its end.
  std::shared_ptr<const PlanRunListener> summary_listener;
  // A bounded memory pool that spills to disk.
  bool spill_enabled = false;
};

// The settings read from the environment at each execution. The default reads the process
// environment; tests pass their own.
struct PlanRunEnv {
  std::optional<std::string> mem_pool_size;    // VIMRA_MEM_POOL_SIZE
  std::optional<std::string> bypass_spilling;  // VIMRA_BYPASS_SPILLING
  static PlanRunEnv from_process();
};

// VIMRA_MEM_POOL_SIZE's rule: an optional "+" then decimal digits only, fitting 64 bits;
// anything else (unset included) gives 100 MiB. "0" is a pool of 0 bytes.
uint64_t parse_mem_pool_size(const std::optional<std::string>& text);

uint64_t resolved_pool_bytes(const PlanRunOptions& options, const PlanRunEnv& env = PlanRunEnv::from_process());
// Spilling asked for and VIMRA_BYPASS_SPILLING not set (to any value, the empty text too).
bool spilling_wanted(const PlanRunOptions& options, const PlanRunEnv& env = PlanRunEnv::from_process());

// A copy of a shared context (default pool size and no partition count), else a fresh one.
sql::SessionContext sql_context_for(const PlanRunOptions& options, const PlanRunEnv& env = PlanRunEnv::from_process());
// Always a fresh context.
sql::SessionContext build_sql_context(const PlanRunOptions& options,
                                      const PlanRunEnv& env = PlanRunEnv::from_process());
// The task context of one execution: the context's state with this execution's batch size.
sql::TaskContextRef task_context_for(const sql::SessionContext& context, const PlanRunOptions& options);

// Starts partition 0 of `plan`, which must have exactly one output partition; reads
// nothing. Errors while reading come through the stream unchanged.
Result<sql::SendableRecordBatchStream> execute_plan(sql::ExecutionPlanRef plan, PlanRunOptions options,
                                                    const PlanRunEnv& env = PlanRunEnv::from_process());

// The summed named counts of `plan` as they stand.
PlanRunSummary summarize_plan(const sql::ExecutionPlanRef& plan);

}  // namespace vimra::sqlplan
