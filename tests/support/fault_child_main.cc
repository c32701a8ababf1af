// The fault trials' child: one process that writes or reads the trials' table and reports
// what it did on standard output, one line per step, so that its parent can kill it,
// break its files or race it against others and then check the table.
//
//   create <db> <dim>                    the empty table, with vectors of `dim` floats
//   writer <db> <seed>                   appends, deletes (by path, by range), compacts and
//                                        prunes until killed: "PENDING <rows>" before each
//                                        change, "COMMITTED <version> <rows>" after it
//   indexer <db> <seed>                  the same, with index builds (btree, full-text,
//                                        IVF_FLAT), index optimizations and compactions
//                                        between appends and deletes, and no prune
//   op <db> <append|delete|compact|prune>  one change between sorvi_fault_arm and
//                                        sorvi_fault_disarm of the system-call shim, when
//                                        it is loaded: "RESULT ok <version>" or
//                                        "RESULT error <text>", then "CALLS <n>"
//   op <db> commit-again                 the append's rows committed as one transaction
//                                        under the shim, as above; after an error the
//                                        same transaction is committed once more without
//                                        faults: "AGAIN ok <version>" or "AGAIN error <text>"
//   append <db> <first id> <count> <rows> [retry]
//                                        `count` adds of `rows` rows: "V <version>" each;
//                                        with `retry`, a failed add is made again: "R <error>"
//   delete <db> <retries> <a-b>...       deletes ids [a, b) one range after another, each
//                                        tried again after a retryable conflict:
//                                        "D <version> <attempts>"
//   scan <db> [commit|rowids]            every listed version: "V <version> <rows>" or
//                                        "E <version> <error>"; with `commit`, then an
//                                        empty append read at version 1, which judges it
//                                        against every later transaction: "A ok" or "A error";
//                                        with `rowids`, every scan also reads `_rowid`, then
//                                        the latest version is compacted ("C ok"/"C error"),
//                                        the ids of kRowIdTrialDeleted deleted ("D ok"/"DE"),
//                                        and the ids left scanned: "L <rows>" or "LE <error>"
//   hold <db> <first id> <rows> <go file> <tag|untagged>
//                                        one add ("V <version>"; with `tag`, the tag "held"
//                                        on it), "HELD", then, once <go file> exists, one
//                                        more add from the same handle: "V <version>"
//   prune <db> [<stop file>]              removes every version a cleanup may (age 0, tagged
//                                        old versions kept): "P <removed>"; with a stop
//                                        file, again and again until it exists
//   filtered <db> <n>                    through the table's indices, the ids above n:
//                                        "Q <inside> <outside> <repeats>" (ids above n and
//                                        not, and rows found more than once) or
//                                        "QE <error>"; then deletes them: "D ok" or
//                                        "DE <error>"; then every id left, by a full scan:
//                                        "L <at or below n> <above n>" or "LE <error>"
//   searched <db> <labels|ngram|text|vector|vector-all>
//                                        the same through a label-list index (rows whose
//                                        labels hold "l3"), an n-gram index (paths holding
//                                        "12", then their delete), a full-text index (the
//                                        rows of one path, then their delete by
//                                        contains_tokens) or a vector index (the 50 nearest
//                                        rows above id 2500; with `vector-all`, the 50 nearest
//                                        of all rows): "Q"/"QE" as above, and for the
//                                        deletes "D"/"DE", "L <not matching> <matching>"/"LE"
//   searched <db> words                  a full-text search of "w1" in the `words` column
//                                        of the posting-file trial's table: "Q"/"QE"
//   searched <db> <what> drop            the same search, its stream dropped after its first
//                                        item: "F <rows>" or "QE <error>"; no delete
// <rows> is the order-free hash and the count of the version's ids. Exit status 0 unless the
// command itself could not run. With SORVI_FAULT_EXIT_AT_ONCE=1 the program returns from
// main as soon as the command is done, without waiting for engine work: whatever a failed
// or dropped search left running then meets the process's teardown.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/stream.h"
#include "tests/support/fault_table.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/write/write.h"
#include "vimra-core/cpu_runtime.h"
#include "vimradb/optimize.h"
#include "vimradb/table_indices.h"
#include "vimradb/table_tags.h"

namespace {

using namespace sorvi::faults;

// One whole line per write: a kill between writes never leaves half a line.
void say(const std::string& line) {
  std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::write(1, l.data() + done, l.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

struct Open {
  vimradb::Connection conn;
  vimradb::Table table;
};

std::optional<Open> open_table(const std::string& db) {
  auto conn = connect(db);
  if (!conn) {
    say("E open " + one_line(conn.error()));
    return std::nullopt;
  }
  auto table = conn->open_table(kTable).execute();
  if (!table) {
    say("E open " + one_line(table.error().to_string()));
    return std::nullopt;
  }
  return Open{std::move(*conn), std::move(*table)};
}

int32_t vector_dim(vimradb::BaseTable& t) {
  auto s = t.schema();
  if (!s) return 0;
  auto f = (*s)->field_with_name("vector");
  return f ? f->data_type()->fixed_size() : 0;
}

uint64_t version_of(vimradb::BaseTable& t) { return t.version().value_or(0); }

// ---- writer ----

// With `indices`, the changes are mostly of the index layer: indices (btree, full-text,
// IVF_FLAT) created or replaced over the rows, indices optimized over new fragments, and
// compactions that remap them, between appends and deletes.
int writer(const std::string& db, uint64_t seed, bool indices) {
  auto open = open_table(db);
  if (!open) return 2;
  const auto& base = open->table.base();
  const int32_t dim = vector_dim(*base);
  auto scanned = scan_ids(base);
  if (!scanned) {
    say("E scan " + one_line(scanned.error()));
    return 2;
  }
  std::set<uint64_t> live(scanned->begin(), scanned->end());
  RowSet rows = row_set_of(*scanned);
  uint64_t next_id = live.empty() ? 1 : *live.rbegin() + 1;
  std::mt19937_64 rng(seed);
  say("READY " + rows.text());
  for (;;) {
    uint64_t pick = rng() % 100;
    std::set<uint64_t> after = live;
    std::string what;
    std::function<vimradb::Result<void>()> change;
    if (indices) {
      // 30 appends, 15 deletes, 10 compactions, 25 index builds, 20 index optimizations.
      if (pick >= 55 && live.size() >= 64) {
        if (pick < 80) {
          const uint64_t kind = rng() % 3;
          what = kind == 0 ? "index btree" : kind == 1 ? "index fts" : "index ivf_flat";
          change = [&, kind]() -> vimradb::Result<void> {
            vimradb::IvfFlatIndexBuilder ivf;
            ivf.num_partitions = 2;
            ivf.max_iterations = 5;
            vimradb::IndexBuilder b = kind == 0   ? vimradb::IndexBuilder{{"id"}, {vimradb::IndexKind::BTree{}}, true}
                                      : kind == 1 ? vimradb::IndexBuilder{{"path"}, {vimradb::IndexKind::FTS{}}, true}
                                                  : vimradb::IndexBuilder{{"vector"}, {ivf}, true};
            VIMRA_TRY(base->create_index(std::move(b)));
            return {};
          };
        } else {
          what = "optimize indices";
          change = [&]() -> vimradb::Result<void> {
            vimradb::OptimizeAction a;
            a.value = vimradb::OptimizeIndex{};
            VIMRA_TRY(base->optimize(a));
            return {};
          };
        }
        pick = 1000;  // chosen
      } else {
        pick = pick < 30 ? 0 : pick < 45 ? 50 : 80;  // an append, a delete, a compaction below
      }
    }
    if (pick == 1000) {
    } else if (pick < 40 || live.size() < 20) {
      const uint64_t n = 1 + rng() % 8;
      std::vector<uint64_t> ids;
      for (uint64_t i = 0; i < n; ++i) ids.push_back(next_id++);
      after.insert(ids.begin(), ids.end());
      what = fmt::format("append {}", n);
      change = [&, ids]() -> vimradb::Result<void> {
        VIMRA_TRY(open->table.add(reader_of(rows_of(ids, dim))));
        return {};
      };
    } else if (pick < 75) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      std::string filter;
      if (pick < 60) {
        filter = "path = '" + path_of(*it) + "'";
        for (uint64_t id : live)
          if (path_of(id) == path_of(*it)) after.erase(id);
      } else {
        const uint64_t from = *it, to = *it + 1 + rng() % 12;
        filter = fmt::format("id >= {} AND id < {}", from, to);
        for (uint64_t id = from; id < to; ++id) after.erase(id);
      }
      what = "delete " + filter;
      change = [&, filter]() -> vimradb::Result<void> {
        VIMRA_TRY(open->table.delete_(filter));
        return {};
      };
    } else if (pick < 87) {
      what = "compact";
      change = [&]() -> vimradb::Result<void> {
        vimradb::OptimizeAction a;
        a.value = vimradb::OptimizeCompact{};
        VIMRA_TRY(base->optimize(a));
        return {};
      };
    } else {
      const auto age = std::chrono::milliseconds(rng() % 300);
      const bool unverified = rng() % 2 == 0;
      what = fmt::format("prune {}ms", age.count());
      change = [&, age, unverified]() -> vimradb::Result<void> {
        vimradb::OptimizeAction a;
        a.value = vimradb::OptimizePrune{age, unverified, false};
        VIMRA_TRY(base->optimize(a));
        return {};
      };
    }
    RowSet expected;
    for (uint64_t id : after) expected.add(id);
    say("PENDING " + expected.text() + " " + what);
    if (auto r = change(); !r) {
      say("E " + one_line(r.error().to_string()));
      return 3;
    }
    live = std::move(after);
    rows = expected;
    say(fmt::format("COMMITTED {} {}", version_of(*base), rows.text()));
  }
}

// ---- one change under the system-call shim ----

// The append of `op append` as one transaction, committed under the shim and, after an
// error, once more as the same transaction.
int commit_again(const std::string& db, int32_t dim) {
  auto dataset = vimra::DatasetBuilder::from_uri(db + "/" + kTable + ".vimra").load();
  if (!dataset) {
    say("E open " + one_line(dataset.error().to_string()));
    return 2;
  }
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 6; ++i) ids.push_back(100000 + i);
  auto fragments = vimra::write_fragments({}, *dataset->object_store, dataset->base, dataset->manifest->schema,
                                          rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(
                                              {rows_of(ids, dim)}));
  if (!fragments) {
    say("E write " + one_line(fragments.error().to_string()));
    return 2;
  }
  const auto txn = vimra::Transaction::create(dataset->version(), vimra::op::Append{*std::move(fragments)});
  auto arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "sorvi_fault_arm"));
  auto disarm = reinterpret_cast<uint64_t (*)()>(::dlsym(RTLD_DEFAULT, "sorvi_fault_disarm"));
  if (arm) arm();
  auto first = dataset->apply_commit(txn);
  const uint64_t calls = disarm ? disarm() : 0;
  say(first ? fmt::format("RESULT ok {}", dataset->version()) : "RESULT error " + one_line(first.error().to_string()));
  say(fmt::format("CALLS {}", calls));
  if (!first) {
    auto again = dataset->apply_commit(txn);
    say(again ? fmt::format("AGAIN ok {}", dataset->version()) : "AGAIN error " + one_line(again.error().to_string()));
  }
  return 0;
}

int one_change(const std::string& db, const std::string& kind) {
  auto open = open_table(db);
  if (!open) return 2;
  const auto& base = open->table.base();
  const int32_t dim = vector_dim(*base);
  auto arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "sorvi_fault_arm"));
  auto disarm = reinterpret_cast<uint64_t (*)()>(::dlsym(RTLD_DEFAULT, "sorvi_fault_disarm"));
  if (kind == "commit-again") return commit_again(db, dim);
  if (kind != "append" && kind != "delete" && kind != "compact" && kind != "prune") {
    say("E unknown change " + kind);
    return 2;
  }
  auto change = [&]() -> vimradb::Result<void> {
    if (kind == "append") {
      std::vector<uint64_t> ids;
      for (uint64_t i = 0; i < 6; ++i) ids.push_back(100000 + i);
      VIMRA_TRY(open->table.add(reader_of(rows_of(ids, dim))));
    } else if (kind == "delete") {
      VIMRA_TRY(open->table.delete_("path = '" + path_of(10) + "'"));
    } else {
      vimradb::OptimizeAction a;
      if (kind == "compact") {
        a.value = vimradb::OptimizeCompact{};
      } else {
        a.value = vimradb::OptimizePrune{std::chrono::nanoseconds(0), true, false};
      }
      VIMRA_TRY(base->optimize(a));
    }
    return {};
  };
  if (arm) arm();
  vimradb::Result<void> r = change();
  const uint64_t calls = disarm ? disarm() : 0;
  if (r) {
    say(fmt::format("RESULT ok {}", version_of(*base)));
  } else {
    say("RESULT error " + one_line(r.error().to_string()));
  }
  say(fmt::format("CALLS {}", calls));
  return 0;
}

// ---- concurrent writers ----

int appender(const std::string& db, uint64_t first, uint64_t count, uint64_t rows, bool retry) {
  auto open = open_table(db);
  if (!open) return 2;
  const int32_t dim = vector_dim(*open->table.base());
  for (uint64_t i = 0; i < count; ++i) {
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < rows; ++k) ids.push_back(first + i * rows + k);
    auto v = open->table.add(reader_of(rows_of(ids, dim)));
    // A cleanup of age 0 may remove a version this add was loading: the add fails and is
    // made again.
    for (int again = 0; retry && !v && again < 20; ++again) {
      say("R " + one_line(v.error().to_string()));
      v = open->table.add(reader_of(rows_of(ids, dim)));
    }
    if (!v) {
      say("E " + one_line(v.error().to_string()));
      return 1;
    }
    say(fmt::format("V {}", *v));
  }
  return 0;
}

bool wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

// An add from a handle left at its own last version while others commit and clean up.
int holder(const std::string& db, uint64_t first, uint64_t rows, const std::string& go, bool tag) {
  auto open = open_table(db);
  if (!open) return 2;
  const int32_t dim = vector_dim(*open->table.base());
  for (int round = 0; round < 2; ++round) {
    if (round == 1 && !wait_for_file(go)) {
      say("E no go file");
      return 1;
    }
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < rows; ++k) ids.push_back(first + round * rows + k);
    auto v = open->table.add(reader_of(rows_of(ids, dim)));
    if (!v) {
      say("E " + one_line(v.error().to_string()));
      return 1;
    }
    say(fmt::format("V {}", *v));
    if (round == 0) {
      if (tag) {
        auto tags = open->table.base()->tags();
        auto made = tags ? (*tags)->create("held", *v) : vimradb::Result<void>(std::unexpected(tags.error()));
        if (!made) {
          say("E tag " + one_line(made.error().to_string()));
          return 1;
        }
      }
      say("HELD");
    }
  }
  return 0;
}

int pruner(const std::string& db, const std::string& stop) {
  do {
    auto open = open_table(db);
    if (!open) return 2;
    vimradb::OptimizeAction a;
    a.value = vimradb::OptimizePrune{std::chrono::nanoseconds(0), false, false};
    auto r = open->table.base()->optimize(a);
    if (!r) {
      say("E " + one_line(r.error().to_string()));
      return 1;
    }
    say(fmt::format("P {}", r->prune ? r->prune->removed_versions : 0));
  } while (!stop.empty() && ::access(stop.c_str(), F_OK) != 0);
  return 0;
}

int deleter(const std::string& db, uint32_t retries, const std::vector<std::string>& ranges) {
  auto open = open_table(db);
  if (!open) return 2;
  for (const std::string& range : ranges) {
    const auto dash = range.find('-');
    const std::string filter = fmt::format("id >= {} AND id < {}", range.substr(0, dash), range.substr(dash + 1));
    for (uint32_t attempt = 1;; ++attempt) {
      auto d = open->table.delete_(filter);
      if (d) {
        say(fmt::format("D {} {}", *d, attempt));
        break;
      }
      const auto* e = d.error().vimra_error();
      if (e == nullptr || e->kind() != vimra::VimraError::Kind::RetryableCommitConflict || attempt > retries) {
        say("E " + one_line(d.error().to_string()));
        return 1;
      }
    }
  }
  return 0;
}

// ---- damaged files ----

int scan(const std::string& db, bool commit, bool row_ids) {
  auto state = read_every_version(db, row_ids);
  if (!state) {
    say("E 0 " + one_line(state.error()));
  } else {
    for (const auto& v : state->versions) {
      if (v.rows) {
        say(fmt::format("V {} {}", v.version, v.rows->text()));
      } else {
        say(fmt::format("E {} {}", v.version, one_line(v.error)));
      }
    }
  }
  if (commit) {
    auto first = vimra::DatasetBuilder::from_uri(db + "/" + kTable + ".vimra").with_version(1).load();
    if (!first) {
      say("A error " + one_line(first.error().to_string()));
    } else if (auto s = first->apply_commit(vimra::Transaction::create(1, vimra::op::Append{{}})); !s) {
      say("A error " + one_line(s.error().to_string()));
    } else {
      say("A ok");
    }
  }
  if (row_ids) {
    // The changes that rework row-id sequences (a compaction, a delete), then what is left.
    auto open = open_table(db);
    if (!open) return 0;
    const auto& base = open->table.base();
    vimradb::OptimizeAction compact;
    compact.value = vimradb::OptimizeCompact{};
    auto c = base->optimize(compact);
    say(c ? "C ok" : "C error " + one_line(c.error().to_string()));
    auto d = open->table.delete_(fmt::format("id >= {} AND id < {}", kRowIdTrialDeleted.first, kRowIdTrialDeleted.second));
    say(d ? "D ok" : "DE " + one_line(d.error().to_string()));
    if (auto checked = base->checkout_latest(); !checked) {
      say("LE " + one_line(checked.error().to_string()));
    } else if (auto ids = scan_ids(base, true); !ids) {
      say("LE " + one_line(ids.error()));
    } else {
      say("L " + row_set_of(*ids).text());
    }
  }
  return 0;
}

// ---- damaged index files ----

// One search through the table's indices and, when it has a filter a delete can take, the
// delete: rows the search answers split by `matches` (a row's own id tells whether it belongs
// in the answer), then what a full scan finds left.
struct Search {
  std::function<vimradb::Result<vimradb::ResultBatchStreamRef>(const vimradb::Table&)> run;
  std::function<bool(uint64_t)> matches;
  std::string delete_filter;  // empty: no delete
};

int searched(const std::string& db, const Search& search, bool drop) {
  auto open = open_table(db);
  if (!open) return 0;
  if (drop) {
    auto stream = search.run(open->table);
    auto first = stream ? (*stream)->next() : vimradb::Result<std::optional<arrow::RecordBatch>>(std::unexpected(stream.error()));
    say(first ? fmt::format("F {}", *first ? (*first)->num_rows() : 0) : "QE " + one_line(first.error().to_string()));
    return 0;  // the stream goes with whatever it still had under way
  }
  auto split = [&](const std::vector<uint64_t>& ids) {
    uint64_t inside = 0;
    for (uint64_t id : ids) inside += search.matches(id);
    return std::pair<uint64_t, uint64_t>{inside, ids.size() - inside};
  };
  std::vector<uint64_t> found;
  auto stream = search.run(open->table);
  std::string error = stream ? "" : stream.error().to_string();
  while (stream && error.empty()) {
    auto item = (*stream)->next();
    if (!item) {
      error = item.error().to_string();
      break;
    }
    if (!*item) break;
    auto column = arrow::downcast<arrow::UInt64Array>((*item)->column_by_name("id"));
    for (int64_t i = 0; column && i < column->length(); ++i) found.push_back(column->value(i));
  }
  if (!error.empty()) {
    say("QE " + one_line(error));
  } else {
    auto [inside, outside] = split(found);
    const std::set<uint64_t> distinct(found.begin(), found.end());
    say(fmt::format("Q {} {} {}", inside, outside, found.size() - distinct.size()));
  }
  if (search.delete_filter.empty()) return 0;
  auto deleted = open->table.delete_(search.delete_filter);
  say(deleted ? std::string("D ok") : "DE " + one_line(deleted.error().to_string()));
  // Read back by a full scan, which no index answers.
  auto left = scan_ids(open->table.base());
  if (!left) {
    say("LE " + one_line(left.error()));
  } else {
    auto [inside, outside] = split(*left);
    say(fmt::format("L {} {}", outside, inside));
  }
  return 0;
}

Search filtered_by_id(uint64_t n) {
  const std::string filter = fmt::format("id > {}", n);
  return Search{[filter](const vimradb::Table& t) {
                  return vimradb::TableQuery(t.base()).select_columns({"id"}).only_if(filter).execute_with_options({});
                },
                [n](uint64_t id) { return id > n; }, filter};
}

// The searches of the other index kinds, by name (see `labels_of` and the trial).
std::optional<Search> named_search(const std::string& name) {
  if (name == "labels") {
    // A list literal has no SQL text the filter parser takes, so no delete.
    return Search{[](const vimradb::Table& t) {
                    auto l3 = sql::lit(sql::ScalarValue::list(arrow::StringArray::from_strings({"l3"})));
                    return vimradb::TableQuery(t.base())
                        .select_columns({"id"})
                        .only_if_expr(sql::call("array_has_any", {sql::col("labels"), std::move(l3)}))
                        .execute_with_options({});
                  },
                  [](uint64_t id) { return id % 7 == 3; }, ""};
  }
  if (name == "ngram") {
    const std::string filter = "contains(path, '12')";
    return Search{[filter](const vimradb::Table& t) {
                    return vimradb::TableQuery(t.base()).select_columns({"id"}).only_if(filter).execute_with_options({});
                  },
                  [](uint64_t id) { return path_of(id).find("12") != std::string::npos; }, filter};
  }
  if (name == "text") {
    return Search{[](const vimradb::Table& t) {
                    vimra::index::MatchQuery m;
                    m.column = "path";
                    m.terms = path_of(210);
                    return vimradb::TableQuery(t.base())
                        .select_columns({"id"})
                        .full_text_search(vimra::index::FullTextSearchQuery{vimra::index::FtsQuery{std::move(m)}, 100,
                                                                            std::nullopt})
                        .execute_with_options({});
                  },
                  [](uint64_t id) { return path_of(id) == path_of(210); },
                  fmt::format("contains_tokens(path, '{}')", path_of(210))};
  }
  if (name == "words") {
    // A column of two words a row (see the posting-file trial): "w1" is held by every third
    // row, so its posting list runs through several full blocks.
    return Search{[](const vimradb::Table& t) {
                    vimra::index::MatchQuery m;
                    m.column = "words";
                    m.terms = "w1";
                    return vimradb::TableQuery(t.base())
                        .select_columns({"id"})
                        .full_text_search(vimra::index::FullTextSearchQuery{vimra::index::FtsQuery{std::move(m)}, 3000,
                                                                            std::nullopt})
                        .execute_with_options({});
                  },
                  [](uint64_t id) { return id % 3 == 1; }, ""};
  }
  if (name == "vector" || name == "vector-all") {
    const bool all = name == "vector-all";
    return Search{[all](const vimradb::Table& t) {
                    auto near = rows_of({2700}, 8).column_by_name("vector");
                    const auto& list = arrow::as<arrow::FixedSizeListArray>(*near);
                    const auto& values = arrow::as<arrow::Float32Array>(*list.values());
                    std::vector<float> q;
                    for (int64_t i = 0; i < values.length(); ++i) q.push_back(values.value(i));
                    vimradb::TableQuery query(t.base());
                    query.select_columns({"id"});
                    if (!all) query.only_if("id > 2500");
                    return query.nearest_to(q).minimum_nprobes(8).limit(50).execute_with_options({});
                  },
                  [all](uint64_t id) { return all || id > 2500; }, ""};
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& args);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A crash tells where it happened (the sanitizers print their own reports).
void on_crash(int sig) {
  const char note[] = "crashed:\n";
  (void)!::write(2, note, sizeof note - 1);
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // On a stack of its own: a stack that ran out is one way to crash.
  static char alt[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  ::sigaltstack(&ss, nullptr);
  void* warm[1];
  (void)backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction sa{};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = run(args);
  if (const char* at_once = std::getenv("SORVI_FAULT_EXIT_AT_ONCE"); at_once != nullptr && std::string(at_once) == "1") {
    return code;
  }
  // Reads and computations that a failed or dropped scan left running are waited for: none
  // may still run while the process's static objects are destroyed.
  if (!vimra::drain_engine_work(rt::now() + std::chrono::seconds(60))) {
    std::fprintf(stderr, "engine work was still running a minute after the command ended\n");
    return 70;
  }
  return code;
}

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "create") {
    auto made = create_table(args[1], std::stoi(args[2]));
    if (!made) std::fprintf(stderr, "%s\n", made.error().c_str());
    return made ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "writer") return writer(args[1], std::stoull(args[2]), false);
  if (args.size() == 3 && args[0] == "indexer") return writer(args[1], std::stoull(args[2]), true);
  if (args.size() == 3 && args[0] == "op") return one_change(args[1], args[2]);
  if ((args.size() == 5 || (args.size() == 6 && args[5] == "retry")) && args[0] == "append") {
    return appender(args[1], std::stoull(args[2]), std::stoull(args[3]), std::stoull(args[4]), args.size() == 6);
  }
  if (args.size() >= 4 && args[0] == "delete") {
    return deleter(args[1], static_cast<uint32_t>(std::stoul(args[2])), {args.begin() + 3, args.end()});
  }
  if (args.size() == 6 && args[0] == "hold") {
    return holder(args[1], std::stoull(args[2]), std::stoull(args[3]), args[4], args[5] == "tag");
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "prune") return pruner(args[1], args.size() == 3 ? args[2] : "");
  if (args.size() == 3 && args[0] == "filtered") return searched(args[1], filtered_by_id(std::stoull(args[2])), false);
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "drop")) && args[0] == "searched") {
    if (auto search = named_search(args[2])) return searched(args[1], *search, args.size() == 4);
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
    return scan(args[1], args.size() == 3 && args[2] == "commit", args.size() == 3 && args[2] == "rowids");
  }
  std::fprintf(stderr, "usage: see the head of fault_child_main.cc\n");
  return 64;
}

}  // namespace
