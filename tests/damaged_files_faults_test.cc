// Damaged files: a small real table (several versions, deletion files of both kinds, a
// compaction) is copied, one of its manifests, deletion files or transaction files damaged
// by a seeded mutation, and a child opens and fully scans every version of the copy (and,
// for a transaction file, commits over it) before a deadline. It must end normally with an
// error or the true rows of each version; where the damage can be told (a field type that
// does not read, a deletion file whose row count is off) it must never give wrong rows.
// Stored pages and records carry no checksums, so other damage may decode to other valid
// values: those are counted, not failed. CI runs 300 mutations, SORVI_FAULT_TRIALS=long 2000;
// the AddressSanitizer step runs this loop too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "tests/support/fault_table.h"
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

TEST(DamagedFiles, EveryScanEndsInAnErrorOrTheTrueRows) {
  const int mutations = long_trials() ? 2000 : 300;
  const fs::path root = fs::temp_directory_path() / ("sorvi_damaged_trial_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path pristine = root / "pristine";
  build_table(pristine.string());
  if (HasFatalFailure()) return;
  auto truth_state = read_every_version(pristine.string());
  ASSERT_TRUE(truth_state) << truth_state.error();
  std::map<uint64_t, RowSet> truth;
  for (const auto& v : truth_state->versions) {
    ASSERT_TRUE(v.rows) << v.error;
    truth[v.version] = *v.rows;
  }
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

  // The sanitizer build is several times slower: its deadline is too.
  const auto deadline = child_deadline();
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
      auto end = child->wait(Clock::now() + deadline);
      if (!(end.exited && end.code == 0)) {
        // Kept for a look at it.
        fs::rename(scratch, root / ("failed-" + std::to_string(i)));
      }
      ASSERT_TRUE(end.exited && end.code == 0) << what << ": the scan " << end.describe() << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("Sanitizer"), std::string::npos) << what << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("runtime error"), std::string::npos) << what << "\n" << child->errors();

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
  const fs::path root = fs::temp_directory_path() / ("sorvi_damaged_postings_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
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
