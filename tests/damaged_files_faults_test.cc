// Damaged files: a small real table (several versions, deletion files of both kinds, a
// compaction) is copied, one of its manifests, deletion files or transaction files damaged
// by a seeded mutation, and a child opens and fully scans every version of the copy (and,
// for a transaction file, commits over it) before a deadline. It must end normally with an
// error or the true rows of each version; where the damage can be told (a field type that
// does not read, a deletion file whose row count is off) it must never give wrong rows.
// Stored pages and records carry no checksums, so other damage may decode to other valid
// values: those are counted, not failed. CI runs 300 mutations, SORVI_FAULT_TRIALS=long 2000;
// the AddressSanitizer step runs this loop too. A table with stable row ids has the row-id
// sequences its manifests hold damaged the same way, or rewritten into sorted arrays that
// repeat a value or go down, and a child scans every version with `_rowid`, then compacts,
// deletes and scans the latest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/rt/stream.h"
#include "tests/support/fault_table.h"
#include "vimra-table/row_id_storage.h"
#include "vimra/write/insert.h"
#include "vimradb/optimize.h"
#include "vimradb/table_indices.h"
#include "vimra-core/field.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDim = 8;

enum class Kind { Manifest, Schema, Record, Deletions, Transaction };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Manifest: return "manifest";
    case Kind::Schema: return "manifest schema";
    case Kind::Record: return "manifest record";
    case Kind::Deletions: return "deletion file";
    case Kind::Transaction: return "transaction file";
  }
  return "?";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The table: 6000 rows and 200 more, 5200 of the first deleted (a bitmap deletion file) and
// 10 of the others (an Arrow one), 50 more rows, a compaction, then 5 rows deleted again.
void build_table(const std::string& db) {
  ASSERT_TRUE(create_table(db, kDim));
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  auto add = [&](uint64_t from, uint64_t to) {
    std::vector<uint64_t> ids;
    for (uint64_t i = from; i < to; ++i) ids.push_back(i);
    ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
  };
  add(0, 6000);
  add(6000, 6200);
  ASSERT_TRUE(table->delete_("id < 5200"));
  ASSERT_TRUE(table->delete_("id >= 6000 AND id < 6010"));
  add(6200, 6250);
  vimradb::OptimizeAction compact;
  compact.value = vimradb::OptimizeCompact{};
  ASSERT_TRUE(table->base()->optimize(compact));
  ASSERT_TRUE(table->delete_("id >= 6100 AND id < 6105"));
}

struct Target {
  fs::path relative;
  Kind kind;
};

// Protocol Buffers wire reading, enough to walk a record's top-level fields.
std::optional<uint64_t> varint(const std::string& b, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<uint8_t>(b[at++]);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::string varint_bytes(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
  out.push_back(static_cast<char>(v));
  return out;
}

// The record with field 1 (the schema's fields) dropped and field 3 (the version) set to
// `version` when given; nothing when it does not walk.
std::optional<std::string> edited_record(const std::string& record, bool drop_schema, std::optional<uint64_t> version) {
  std::string out;
  size_t at = 0;
  while (at < record.size()) {
    const size_t start = at;
    auto key = varint(record, at);
    if (!key) return std::nullopt;
    const uint64_t field = *key >> 3, type = *key & 7;
    if (type == 0) {
      if (!varint(record, at)) return std::nullopt;
    } else if (type == 2) {
      auto n = varint(record, at);
      if (!n || *n > record.size() - at) return std::nullopt;
      at += *n;
    } else if (type == 1 || type == 5) {
      at += type == 1 ? 8 : 4;
      if (at > record.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (field == 1 && drop_schema) continue;
    if (field == 3 && version) {
      out += varint_bytes(*key) + varint_bytes(*version);
      continue;
    }
    out += record.substr(start, at - start);
  }
  return out;
}

// Damage to the manifest record that still decodes, each of which a reader can tell: its
// frame's length set to zero (an empty record: version 0, nothing else), the record of
// another version (one below its own, or 2 for version 1), or the record without its schema.
bool damage_record(std::string& bytes, uint64_t version, std::mt19937_64& rng) {
  if (bytes.size() < 20) return false;
  uint64_t position = 0;
  std::memcpy(&position, bytes.data() + bytes.size() - 16, 8);
  if (position + 4 > bytes.size() - 16) return false;
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + position, 4);
  if (length > bytes.size() - 16 - position - 4) return false;
  const size_t p = static_cast<size_t>(position);
  const std::string record = bytes.substr(p + 4, length);
  std::string edited;
  switch (rng() % 3) {
    case 0: break;
    case 1: {
      auto r = edited_record(record, false, version == 1 ? 2 : version - 1);
      if (!r) return false;
      edited = *r;
      break;
    }
    default: {
      auto r = edited_record(record, true, std::nullopt);
      if (!r || *r == record) return false;
      edited = *r;
      break;
    }
  }
  const auto n = static_cast<uint32_t>(edited.size());
  bytes = bytes.substr(0, p) + std::string(reinterpret_cast<const char*>(&n), 4) + edited + bytes.substr(p + 4 + length);
  return true;
}

// The version a manifest file's name gives: "<version>.manifest", or in the newer naming
// twenty digits of the largest version less it.
uint64_t version_of(const fs::path& manifest) {
  const std::string stem = manifest.stem().string();
  const uint64_t n = std::stoull(stem);
  return stem.size() == 20 ? UINT64_MAX - n : n;
}

// One seeded mutation of the file's bytes; false when the file offers nothing to mutate.
bool mutate(std::string& bytes, Kind kind, std::mt19937_64& rng, const fs::path& relative) {
  if (kind == Kind::Record) return damage_record(bytes, version_of(relative), rng);
  if (kind == Kind::Schema) {
    // One character of a stored type text becomes another printable one.
    std::vector<size_t> at;
    for (const char* type : {"uint64", "string", "fixed_size_list:float:8"}) {
      for (size_t p = bytes.find(type); p != std::string::npos; p = bytes.find(type, p + 1)) {
        for (size_t i = 0; i < std::strlen(type); ++i) at.push_back(p + i);
      }
    }
    if (at.empty()) return false;
    const size_t p = at[rng() % at.size()];
    char c;
    do c = static_cast<char>(' ' + rng() % 95);
    while (c == bytes[p]);
    bytes[p] = c;
    return true;
  }
  if (bytes.empty()) return false;
  mutate_bytes(bytes, rng);
  return true;
}

// Whether a mutated schema can still be read: then it may decode to something else, as any
// undetectable damage may.
bool schema_types_read(const std::string& original, const std::string& mutated) {
  size_t p = 0;
  while (p < original.size() && original[p] == mutated[p]) ++p;
  for (const char* type : {"uint64", "string", "fixed_size_list:float:8"}) {
    const size_t n = std::strlen(type);
    for (size_t s = original.find(type); s != std::string::npos; s = original.find(type, s + 1)) {
      if (p < s || p >= s + n) continue;
      vimra::Field f;
      f.name = "x";
      f.logical_type = vimra::LogicalType(mutated.substr(s, n));
      if (std::string_view(type).starts_with("fixed_size_list")) {
        vimra::Field item;
        item.name = "item";
        item.logical_type = vimra::LogicalType("float");
        f.children.push_back(item);
      }
      return f.check_data_type().has_value();
    }
  }
  return false;
}

// A trial's folder, made afresh under the system's temporary folder.
fs::path fresh_trial_root(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// The rows of every version of the table at `db`, each of which must read.
void read_truth(const fs::path& db, bool row_ids, std::map<uint64_t, RowSet>& truth) {
  auto state = read_every_version(db.string(), row_ids);
  ASSERT_TRUE(state) << state.error();
  for (const auto& v : state->versions) {
    ASSERT_TRUE(v.rows) << v.error;
    truth[v.version] = *v.rows;
  }
}

// The child ended on its own, with status 0 and no sanitizer report; a copy it failed on is
// kept beside the trial as "failed-<mutation>" for a look at it.
void expect_clean_end(Child& child, const fs::path& scratch, const fs::path& root, int mutation,
                      const std::string& what, const char* doing) {
  // The sanitizer build is several times slower: its deadline is too.
  auto end = child.wait(Clock::now() + child_deadline());
  if (!(end.exited && end.code == 0)) fs::rename(scratch, root / ("failed-" + std::to_string(mutation)));
  ASSERT_TRUE(end.exited && end.code == 0) << what << ": the " << doing << " " << end.describe() << "\n"
                                           << child.errors();
  ASSERT_EQ(child.errors().find("Sanitizer"), std::string::npos) << what << "\n" << child.errors();
  ASSERT_EQ(child.errors().find("runtime error"), std::string::npos) << what << "\n" << child.errors();
}

TEST(DamagedFiles, EveryScanEndsInAnErrorOrTheTrueRows) {
  const int mutations = long_trials() ? 2000 : 300;
  const fs::path root = fresh_trial_root("sorvi_damaged_trial");
  const fs::path pristine = root / "pristine";
  build_table(pristine.string());
  if (HasFatalFailure()) return;
  std::map<uint64_t, RowSet> truth;
  read_truth(pristine, false, truth);
  if (HasFatalFailure()) return;
  ASSERT_GE(truth.size(), 8u);

  std::vector<Target> targets;
  const fs::path table_dir = pristine / (std::string(kTable) + ".vimra");
  for (const auto& e : fs::recursive_directory_iterator(table_dir)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), pristine);
    const std::string folder = e.path().parent_path().filename().string();
    if (folder == "_versions") {
      targets.push_back({rel, Kind::Manifest});
      targets.push_back({rel, Kind::Schema});
      targets.push_back({rel, Kind::Record});
    } else if (folder == "_deletions") {
      targets.push_back({rel, Kind::Deletions});
    } else if (folder == "_transactions") {
      targets.push_back({rel, Kind::Transaction});
    }
  }
  ASSERT_GE(targets.size(), 20u);

  std::mutex mu;
  TrialOutcomes outcomes;
  std::atomic<int> next{0};
  auto worker = [&](int slot) {
    for (int i; (i = next++) < mutations && !HasFatalFailure();) {
      std::mt19937_64 rng(51'000 + static_cast<uint64_t>(i));
      const Target& target = targets[rng() % targets.size()];
      const fs::path scratch = root / ("copy-" + std::to_string(slot));
      fs::remove_all(scratch);
      fs::copy(pristine, scratch, fs::copy_options::recursive);
      const std::string original = read_file(scratch / target.relative);
      std::string bytes = original;
      if (!mutate(bytes, target.kind, rng, target.relative)) continue;
      write_file(scratch / target.relative, bytes);
      const bool undetectable_schema = target.kind == Kind::Schema && schema_types_read(original, bytes);
      const std::string what = std::string(kind_name(target.kind)) + " " + target.relative.string() + ", mutation " +
                               std::to_string(i);

      std::vector<std::string> argv{child_program(), "scan", scratch.string()};
      if (target.kind == Kind::Transaction) argv.push_back("commit");
      auto child = Child::start(argv);
      ASSERT_TRUE(child) << child.error();
      expect_clean_end(*child, scratch, root, i, what, "scan");
      if (HasFatalFailure()) return;

      std::map<std::string, int> seen;
      for (const auto& line : child->out_lines()) {
        std::istringstream in(line);
        std::string tag, version;
        in >> tag >> version;
        if (tag == "A") {
          ++seen[version == "ok" ? "commits over it" : "commits refused"];
          continue;
        }
        if (tag == "E") {
          ++seen["errors"];
          continue;
        }
        ASSERT_EQ(tag, "V") << what << ": " << line;
        std::string hash, count;
        in >> hash >> count;
        auto rows = RowSet::parse(hash, count);
        ASSERT_TRUE(rows) << line;
        auto t = truth.find(std::stoull(version));
        if (t == truth.end()) {
          // The commit of a transaction-file run is newer than the table's history; any
          // other version is a damaged manifest opened as another.
          ASSERT_EQ(target.kind, Kind::Transaction) << what << ": version " << version << " was never written";
          ++seen["new versions"];
          continue;
        }
        if (*rows == t->second) {
          ++seen["true rows"];
          continue;
        }
        ASSERT_FALSE(target.kind == Kind::Schema && !undetectable_schema)
            << what << ": version " << version << " gave other rows from a type that does not read";
        ASSERT_FALSE(target.kind == Kind::Record && std::stoull(version) == version_of(target.relative))
            << what << ": version " << version << " opened from a record that is not its own";
        ASSERT_FALSE(target.kind == Kind::Deletions && rows->count != t->second.count)
            << what << ": version " << version << " gave " << rows->count << " rows, not " << t->second.count;
        ++seen["other values, undetectable"];
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes[kind_name(target.kind)][k] += n;
      ++outcomes[kind_name(target.kind)]["mutations"];
    }
  };
  run_trial_workers(worker);
  print_trial_outcomes(outcomes, "");
  // A failing copy stays for a look at it.
  if (!HasFailure()) fs::remove_all(root);
}

// ---- damaged row-id sequences ----

// The table of the row-id trial, with stable row ids: 3000 rows in three files, 200 more,
// deletes of a stride and of a range (holes and bitmaps in the sequences once compacted), a
// compaction, 50 more rows and another stride deleted.
void build_row_id_table(const std::string& db) {
  const std::string uri = db + "/" + kTable + ".vimra";
  vimra::WriteParams params;
  params.enable_move_stable_row_ids = true;
  params.max_rows_per_file = 1000;
  std::vector<uint64_t> first(3000);
  std::iota(first.begin(), first.end(), 0);
  auto made = vimra::InsertBuilder(uri).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>({rows_of(first, kDim)}),
      vimra::Schema::try_from_arrow(*table_schema(kDim)).value());
  ASSERT_TRUE(made) << made.error().to_string();
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  auto add = [&](uint64_t from, uint64_t to) {
    std::vector<uint64_t> ids(to - from);
    std::iota(ids.begin(), ids.end(), from);
    ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
  };
  add(3000, 3200);
  ASSERT_TRUE(table->delete_("id % 7 = 3"));
  ASSERT_TRUE(table->delete_("id >= 100 AND id < 900"));
  vimradb::OptimizeAction compact;
  compact.value = vimradb::OptimizeCompact{};
  ASSERT_TRUE(table->base()->optimize(compact));
  add(3200, 3250);
  ASSERT_TRUE(table->delete_("id % 11 = 5 AND id < 2000"));
}

// A length-delimited field of a record: its number, and where its value lies.
struct WireField {
  uint64_t number;
  size_t start, value_start, end;
};

// The record's fields, top level only; nothing when it does not walk.
std::optional<std::vector<WireField>> fields_of(const std::string& b) {
  std::vector<WireField> out;
  size_t at = 0;
  while (at < b.size()) {
    const size_t start = at;
    auto key = varint(b, at);
    if (!key) return std::nullopt;
    const uint64_t type = *key & 7;
    if (type == 0) {
      if (!varint(b, at)) return std::nullopt;
    } else if (type == 2) {
      auto n = varint(b, at);
      if (!n || *n > b.size() - at) return std::nullopt;
      out.push_back({*key >> 3, start, at, at + *n});
      at += *n;
    } else if (type == 1 || type == 5) {
      at += type == 1 ? 8 : 4;
      if (at > b.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// `b` with the length-delimited field `f` given the value `value`.
std::string with_value(const std::string& b, const WireField& f, const std::string& value) {
  const std::string key = b.substr(f.start, f.value_start - f.start);
  size_t at = 0;
  varint(key, at);  // the tag, then the old length
  return b.substr(0, f.start) + key.substr(0, at) + varint_bytes(value.size()) + value + b.substr(f.end);
}

enum class SequenceDamage { Bytes, Repeat, Descent };
const char* damage_name(SequenceDamage d) {
  switch (d) {
    case SequenceDamage::Bytes: return "damaged bytes";
    case SequenceDamage::Repeat: return "sorted array with a repeat";
    case SequenceDamage::Descent: return "sorted array going down";
  }
  return "?";
}

// One fragment's inline row-id sequence in the manifest damaged; false when the manifest has
// none to damage this way.
bool damage_sequence(std::string& bytes, SequenceDamage damage, std::mt19937_64& rng) {
  if (bytes.size() < 20) return false;
  uint64_t position = 0;
  std::memcpy(&position, bytes.data() + bytes.size() - 16, 8);
  if (position + 4 > bytes.size() - 16) return false;
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + position, 4);
  if (length > bytes.size() - 16 - position - 4) return false;
  const size_t p = static_cast<size_t>(position);
  const std::string record = bytes.substr(p + 4, length);
  auto top = fields_of(record);
  if (!top) return false;
  // (fragment field, its sequence field)
  std::vector<std::pair<WireField, WireField>> sequences;
  for (const auto& f : *top) {
    if (f.number != 2) continue;
    auto inner = fields_of(record.substr(f.value_start, f.end - f.value_start));
    if (!inner) return false;
    for (const auto& g : *inner) {
      if (g.number == 5) sequences.push_back({f, g});
    }
  }
  if (sequences.empty()) return false;
  const auto& [fragment, sequence] = sequences[rng() % sequences.size()];
  const std::string fragment_bytes = record.substr(fragment.value_start, fragment.end - fragment.value_start);
  std::string value = fragment_bytes.substr(sequence.value_start, sequence.end - sequence.value_start);
  if (damage == SequenceDamage::Bytes) {
    if (value.empty()) return false;
    mutate_bytes(value, rng);
  } else {
    auto read = vimra::table_format::read_row_ids(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    if (!read || read->len() < 2) return false;
    std::vector<uint64_t> ids = read->to_vector();
    const size_t at = 1 + rng() % (ids.size() - 1);
    if (damage == SequenceDamage::Repeat) {
      ids[at] = ids[at - 1];
    } else {
      std::swap(ids[at], ids[at - 1]);
    }
    namespace tf = vimra::table_format;
    auto encoded = tf::write_row_ids(
        tf::RowIdSequence({tf::U64Segment::SortedArray{tf::EncodedU64Array::from_values(ids)}}));
    value.assign(encoded.begin(), encoded.end());
  }
  const std::string edited = with_value(record, fragment, with_value(fragment_bytes, sequence, value));
  const auto n = static_cast<uint32_t>(edited.size());
  bytes = bytes.substr(0, p) + std::string(reinterpret_cast<const char*>(&n), 4) + edited + bytes.substr(p + 4 + length);
  return true;
}

TEST(DamagedFiles, DamagedRowIdSequencesNeverGiveWrongRows) {
  const int mutations = long_trials() ? 2000 : 300;
  const fs::path root = fresh_trial_root("sorvi_damaged_rowids");
  const fs::path pristine = root / "pristine";
  build_row_id_table(pristine.string());
  if (HasFatalFailure()) return;
  std::map<uint64_t, RowSet> truth;
  read_truth(pristine, true, truth);
  if (HasFatalFailure()) return;
  ASSERT_GE(truth.size(), 6u);
  // What the child's delete leaves of the latest version.
  RowSet after_delete = truth.rbegin()->second;
  {
    auto conn = connect(pristine.string());
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table);
    auto ids = scan_ids(table->base(), true);
    ASSERT_TRUE(ids) << ids.error();
    for (uint64_t id : *ids) {
      if (id >= kRowIdTrialDeleted.first && id < kRowIdTrialDeleted.second) after_delete.remove(id);
    }
    ASSERT_NE(after_delete, truth.rbegin()->second);
  }

  std::vector<fs::path> manifests;
  for (const auto& e : fs::recursive_directory_iterator(pristine / (std::string(kTable) + ".vimra"))) {
    if (e.is_regular_file() && e.path().parent_path().filename() == "_versions") {
      manifests.push_back(fs::relative(e.path(), pristine));
    }
  }
  ASSERT_GE(manifests.size(), 6u);

  std::mutex mu;
  TrialOutcomes outcomes;
  std::atomic<int> next{0};
  auto worker = [&](int slot) {
    for (int i; (i = next++) < mutations && !HasFatalFailure();) {
      std::mt19937_64 rng(59'000 + static_cast<uint64_t>(i));
      const fs::path& target = manifests[rng() % manifests.size()];
      const auto damage = static_cast<SequenceDamage>(rng() % 3);
      const fs::path scratch = root / ("copy-" + std::to_string(slot));
      fs::remove_all(scratch);
      fs::copy(pristine, scratch, fs::copy_options::recursive);
      std::string bytes = read_file(scratch / target);
      if (!damage_sequence(bytes, damage, rng)) continue;
      write_file(scratch / target, bytes);
      const uint64_t damaged_version = version_of(target);
      // A sorted array that repeats or goes down is always told: its version never opens to rows.
      const bool told = damage != SequenceDamage::Bytes;
      const std::string what = std::string(damage_name(damage)) + " in " + target.string() + ", mutation " +
                               std::to_string(i);

      auto child = Child::start({child_program(), "scan", scratch.string(), "rowids"});
      ASSERT_TRUE(child) << child.error();
      expect_clean_end(*child, scratch, root, i, what, "child");
      if (HasFatalFailure()) return;

      std::map<std::string, int> seen;
      bool deleted = false;
      for (const auto& line : child->out_lines()) {
        std::istringstream in(line);
        std::string tag, version;
        in >> tag >> version;
        if (tag == "E") {
          if (told && version == std::to_string(damaged_version)) {
            ASSERT_NE(line.find("Encountered corrupt file"), std::string::npos) << what << ": " << line;
          }
          ++seen["errors"];
        } else if (tag == "V") {
          std::string hash, count;
          in >> hash >> count;
          auto rows = RowSet::parse(hash, count);
          ASSERT_TRUE(rows) << line;
          auto t = truth.find(std::stoull(version));
          ASSERT_NE(t, truth.end()) << what << ": version " << version << " was never written";
          // The ids read never depend on the row ids: damage there gives an error or the true rows.
          ASSERT_EQ(*rows, t->second) << what << ": version " << version << " gave other rows";
          ASSERT_FALSE(told && t->first == damaged_version) << what << ": version " << version << " opened";
          ++seen["true rows"];
        } else if (tag == "C") {
          ++seen[version == "ok" ? "compactions" : "compactions refused"];
        } else if (tag == "D") {
          deleted = true;
          ++seen["deletes"];
        } else if (tag == "DE") {
          ++seen["deletes refused"];
        } else if (tag == "LE") {
          ++seen["left: errors"];
        } else {
          ASSERT_EQ(tag, "L") << what << ": " << line;
          std::string count;
          in >> count;
          auto rows = RowSet::parse(version, count);
          ASSERT_TRUE(rows) << line;
          const RowSet& expected = deleted ? after_delete : truth.rbegin()->second;
          if (*rows != expected) {
            // Bytes that still decode may name other row ids, which a delete then goes by.
            ASSERT_FALSE(told) << what << ": " << rows->count << " rows left, not " << expected.count;
            ++seen["left: other rows, undetectable"];
          } else {
            ++seen["left: true rows"];
          }
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes[damage_name(damage)][k] += n;
      ++outcomes[damage_name(damage)]["mutations"];
    }
  };
  run_trial_workers(worker);
  print_trial_outcomes(outcomes, "");
  if (!HasFailure()) fs::remove_all(root);
}

// Damaged posting files of a full-text index: 3,000 rows with a column of two words each
// ("w" and id % 3, "v" and id % 5), so that every list runs through full blocks of document
// numbers, and the index on it. A copy has one posting-list file damaged by a seeded
// mutation, and a child searches "w1" (every third row) through the index before a
// deadline. It must end normally, with an error or with rows that hold the word, each once:
// damage that still decodes may name other documents, and each row found is checked on its
// own text. Fewer rows are counted. CI runs 300 mutations, SORVI_FAULT_TRIALS=long 2000.
TEST(DamagedFiles, PostingFilesNeverGiveARowWithoutItsWord) {
  const int mutations = long_trials() ? 2000 : 300;
  constexpr uint64_t kRows = 3000;
  const fs::path root = fresh_trial_root("sorvi_damaged_postings");
  const fs::path pristine = root / "pristine";
  {
    auto conn = connect(pristine.string());
    ASSERT_TRUE(conn);
    auto fields = table_schema(kDim)->fields();
    fields.push_back(arrow::field("words", arrow::utf8(), false));
    const arrow::SchemaRef schema = arrow::schema(std::move(fields));
    ASSERT_TRUE(conn->create_empty_table(kTable, schema).execute());
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table);
    for (uint64_t from = 0; from < kRows; from += 1000) {
      std::vector<uint64_t> ids;
      std::vector<std::string> words;
      for (uint64_t i = from; i < from + 1000; ++i) {
        ids.push_back(i);
        words.push_back("w" + std::to_string(i % 3) + " v" + std::to_string(i % 5));
      }
      auto columns = rows_of(ids, kDim).columns();
      columns.push_back(arrow::StringArray::from_strings(words));
      ASSERT_TRUE(table->add(reader_of(arrow::RecordBatch::try_new(schema, std::move(columns)).value())));
    }
    auto made = table->base()->create_index(vimradb::IndexBuilder{{"words"}, {vimradb::IndexKind::FTS{}}, true});
    ASSERT_TRUE(made) << made.error().to_string();
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(pristine)) {
    if (e.is_regular_file() && e.path().filename().string().ends_with("_invert.vimra")) {
      files.push_back(fs::relative(e.path(), pristine));
    }
  }
  ASSERT_FALSE(files.empty());
  // The sound index answers every row of the word.
  const std::vector<std::string> search{"searched", "", "words"};
  auto run_child = [&](const fs::path& table) {
    std::vector<std::string> argv{child_program(), search[0], table.string(), search[2]};
    return Child::start(argv);
  };
  {
    const fs::path sound = root / "sound";
    fs::copy(pristine, sound, fs::copy_options::recursive);
    auto child = run_child(sound);
    ASSERT_TRUE(child) << child.error();
    auto end = child->wait(Clock::now() + child_deadline());
    ASSERT_TRUE(end.exited && end.code == 0) << "the child " << end.describe() << "\n" << child->errors();
    std::string lines;
    for (const auto& line : child->out_lines()) lines += line + "\n";
    ASSERT_EQ(lines, fmt::format("Q {} 0 0\n", kRows / 3)) << lines;
  }

  const auto deadline = child_deadline();
  std::mutex mu;
  TrialOutcomes outcomes;
  std::atomic<int> next{0};
  auto worker = [&](int slot) {
    for (int i; (i = next++) < mutations && !HasFatalFailure();) {
      std::mt19937_64 rng(57'000 + static_cast<uint64_t>(i));
      const fs::path& file = files[rng() % files.size()];
      const fs::path scratch = root / ("copy-" + std::to_string(slot));
      fs::remove_all(scratch);
      fs::copy(pristine, scratch, fs::copy_options::recursive);
      std::string bytes = read_file(scratch / file);
      mutate_bytes(bytes, rng);
      write_file(scratch / file, bytes);
      const std::string what = file.filename().string() + ", mutation " + std::to_string(i);
      auto child = run_child(scratch);
      ASSERT_TRUE(child) << child.error();
      auto end = child->wait(Clock::now() + deadline);
      if (!(end.exited && end.code == 0)) fs::rename(scratch, root / ("failed-" + std::to_string(i)));
      ASSERT_TRUE(end.exited && end.code == 0) << what << ": the child " << end.describe() << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("Sanitizer"), std::string::npos) << what << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("runtime error"), std::string::npos) << what << "\n" << child->errors();
      std::map<std::string, int> seen;
      for (const auto& line : child->out_lines()) {
        std::istringstream in(line);
        std::string tag;
        uint64_t inside = 0, outside = 0, repeats = 0;
        in >> tag >> inside >> outside >> repeats;
        if (tag == "QE") {
          // A damaged posting list is told as the damage of its file, not as an engine fault.
          ASSERT_EQ(line.find("Encountered internal error"), std::string::npos) << what << ": " << line;
          ++seen[line.find("Encountered corrupt file") != std::string::npos ? "clean error naming the file"
                                                                             : "other clean error"];
          continue;
        }
        ASSERT_EQ(tag, "Q") << what << ": " << line;
        ASSERT_EQ(outside, 0u) << what << ": the search gave " << outside << " rows without the word";
        ASSERT_EQ(repeats, 0u) << what << ": the search gave " << repeats << " rows more than once";
        ++seen[inside == kRows / 3 ? "right" : "fewer"];
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes["posting file"][k] += n;
      ++outcomes["posting file"]["mutations"];
    }
  };
  run_trial_workers(worker);
  print_trial_outcomes(outcomes, "");
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace sorvi::faults
