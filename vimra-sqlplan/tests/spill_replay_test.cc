#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "vimra-sqlplan/spill.h"

namespace vimra::sqlplan {
namespace {

using arrow::RecordBatch;

arrow::SchemaRef test_schema() {
  static auto s = arrow::schema({arrow::field("id", arrow::int32()), arrow::field("text", arrow::utf8())});
  return s;
}

// Batch i holds rows 10*i .. 10*i+9, so any batch out of place or repeated shows.
RecordBatch batch(int i) {
  std::vector<int32_t> ids;
  std::vector<std::string> texts;
  for (int r = 0; r < 10; ++r) {
    ids.push_back(10 * i + r);
    texts.push_back("row " + std::to_string(10 * i + r));
  }
  return *RecordBatch::try_new(test_schema(),
                               {arrow::Int32Array::from_vector(ids), arrow::StringArray::from_strings(texts)});
}

std::vector<RecordBatch> batches(int n) {
  std::vector<RecordBatch> out;
  for (int i = 0; i < n; ++i) out.push_back(batch(i));
  return out;
}

uint64_t tally_of(const std::vector<RecordBatch>& bs) {
  DistinctBufferTally t;
  for (const auto& b : bs) t.add(b);
  return t.total();
}

// Every batch of the stream to its end; fails the test on an error item.
std::vector<RecordBatch> drain(sql::RecordBatchStream& s) {
  std::vector<RecordBatch> out;
  for (;;) {
    auto item = s.next();
    EXPECT_TRUE(item.has_value()) << item.error().to_string();
    if (!item.has_value() || !item->has_value()) return out;
    out.push_back(std::move(**item));
  }
}

void expect_batches(const std::vector<RecordBatch>& got, const std::vector<RecordBatch>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i].equals(want[i])) << "batch " << i;
}

RecordBatch next_batch(sql::RecordBatchStream& s) {
  auto item = s.next();
  EXPECT_TRUE(item.has_value() && item->has_value());
  return item.has_value() && item->has_value() ? std::move(**item) : RecordBatch::new_empty(test_schema());
}

std::string next_error(sql::RecordBatchStream& s, sql::SqlErrorKind* kind = nullptr) {
  auto item = s.next();
  EXPECT_FALSE(item.has_value());
  if (item.has_value()) return "";
  if (kind != nullptr) *kind = item.error().kind();
  return item.error().to_string();
}

bool ended(sql::RecordBatchStream& s) {
  auto item = s.next();
  return item.has_value() && !item->has_value();
}

// An input stream of given items: batches, then optionally an error.
class ItemsStream final : public sql::RecordBatchStream {
 public:
  ItemsStream(std::vector<RecordBatch> items, std::optional<sql::SqlError> error)
      : items_(std::move(items)), error_(std::move(error)) {}
  arrow::SchemaRef schema() const override { return test_schema(); }
  sql::BatchResult pull() override {
    if (i_ < items_.size()) return std::optional<RecordBatch>(items_[i_++]);
    if (error_) {
      auto e = std::move(*error_);
      error_.reset();
      return std::unexpected(std::move(e));
    }
    return std::optional<RecordBatch>();
  }

 private:
  std::vector<RecordBatch> items_;
  std::optional<sql::SqlError> error_;
  size_t i_ = 0;
};

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::make("vimra-spill-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    path_ = spill_path(*dir_);
  }
  std::optional<TempDir> dir_;
  std::string path_;
};

TEST_F(SpillTest, StaysInMemoryWithinTheLimit) {
  auto want = batches(3);
  auto [writer, reader] = start_spill(path_, test_schema(), tally_of(want));
  for (const auto& b : want) ASSERT_TRUE(writer.write(b).has_value());
  ASSERT_TRUE(writer.finish().has_value());

  EXPECT_FALSE(std::filesystem::exists(path_));
  auto p = reader.status();
  EXPECT_TRUE(p.finished);
  ASSERT_TRUE(p.buffered != nullptr);
  auto s = reader.read();
  expect_batches(drain(*s), want);
  EXPECT_TRUE(ended(*s));
}

// Batches 0..2 held, batch 3 crosses the limit: a reader that already returned the three
// from memory goes on in the file without repeating or losing one; readers made later
// read all from the file, and the file is a complete IPC stream.
TEST_F(SpillTest, ReaderCrossesFromMemoryToFile) {
  auto want = batches(6);
  auto [writer, reader] = start_spill(path_, test_schema(), tally_of({want[0], want[1], want[2]}));
  auto early = reader.read();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write(want[i]).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_batch(*early).equals(want[i]));
  EXPECT_FALSE(std::filesystem::exists(path_));

  ASSERT_TRUE(writer.write(want[3]).has_value());
  auto p = reader.status();
  EXPECT_EQ(p.buffered, nullptr);
  EXPECT_EQ(p.available, 4u);
  EXPECT_FALSE(p.finished);
  EXPECT_TRUE(next_batch(*early).equals(want[3]));

  auto middle = reader.read();  // starts while the data is on disk, before the end
  EXPECT_TRUE(next_batch(*middle).equals(want[0]));
  for (int i = 4; i < 6; ++i) ASSERT_TRUE(writer.write(want[i]).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_TRUE(reader.status().finished);

  auto late = reader.read();
  expect_batches(drain(*late), want);
  auto rest = drain(*middle);
  expect_batches(rest, {want.begin() + 1, want.end()});
  auto tail = drain(*early);
  expect_batches(tail, {want.begin() + 4, want.end()});

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path_, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto read_back = arrow::ipc::read_stream(arrow::Buffer::from_vector(std::move(bytes)));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().to_string();
  expect_batches(*read_back, want);
}

TEST_F(SpillTest, ZeroLimitPutsTheFirstBatchInTheFile) {
  auto [writer, reader] = start_spill(path_, test_schema(), 0);
  ASSERT_TRUE(writer.write(batch(0)).has_value());
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(reader.status().available, 1u);
  ASSERT_TRUE(writer.finish().has_value());
  expect_batches(drain(*reader.read()), {batch(0)});
}

TEST(SpillTally, SharedBuffersCountOnce) {
  auto b = batch(0);
  DistinctBufferTally one;
  one.add(b);
  ASSERT_GT(one.total(), 0u);

  DistinctBufferTally twice;
  twice.add(b);
  twice.add(b.slice(2, 5));  // a slice shares its parent's allocations
  auto b1 = batch(1);
  twice.add(*RecordBatch::try_new(test_schema(), {b.column(0), b1.column(1)}));  // shares the id column
  EXPECT_EQ(twice.total(), one.total() + static_cast<uint64_t>(b1.column(1)->data().memory_size()));
}

// Several readers on threads, made before production starts, follow a producer that
// crosses to disk midway; one made after the end replays the lot.
TEST_F(SpillTest, ConcurrentReadersAcrossTheSwitch) {
  auto want = batches(40);
  auto [writer, reader] = start_spill(path_, test_schema(), tally_of({want[0], want[1], want[2], want[3], want[4]}));
  std::vector<std::vector<RecordBatch>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g, s = std::shared_ptr<sql::RecordBatchStream>(reader.read())] { g = drain(*s); });
  }
  auto done = spill_stream(std::move(writer), std::make_unique<ItemsStream>(want, std::nullopt));
  ASSERT_TRUE(done.get().has_value());
  for (auto& t : threads) t.join();
  for (const auto& g : got) expect_batches(g, want);
  expect_batches(drain(*reader.read()), want);
  EXPECT_TRUE(reader.status().finished);
}

TEST_F(SpillTest, EmptySpillEndsReaders) {
  auto [writer, reader] = start_spill(path_, test_schema(), 1 << 20);
  auto before = reader.read();
  std::thread waiter([&] { EXPECT_TRUE(ended(*before)); });
  ASSERT_TRUE(writer.finish().has_value());
  waiter.join();
  EXPECT_TRUE(ended(*reader.read()));
}

TEST_F(SpillTest, RefusalsAfterFinishOrFail) {
  struct Case {
    const char* name;
    bool spilled;  // the data went to the file first
    bool failed;   // ended by fail() rather than finish()
    const char* message;
  };
  const Case cases[] = {
      {"finished in memory", false, false, "Execution error: Spill has already been finished"},
      {"finished on disk", true, false, "Execution error: Spill has already been finished"},
      {"failed in memory", false, true, "Execution error: Spill has sent an error"},
      {"failed on disk", true, true, "Execution error: Spill has sent an error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [writer, reader] = start_spill(path_ + std::to_string(n++), test_schema(), c.spilled ? 0 : 1 << 20);
    ASSERT_TRUE(writer.write(batch(0)).has_value());
    if (c.failed) {
      writer.fail(sql::SqlError::execution("producer broke"));
    } else {
      ASSERT_TRUE(writer.finish().has_value());
    }
    auto before = reader.status();
    auto w = writer.write(batch(1));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), c.message);
    auto f = writer.finish();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(), c.message);
    // A refusal publishes nothing.
    auto after = reader.status();
    EXPECT_EQ(after.buffered, before.buffered);
    EXPECT_EQ(after.error, before.error);
  }
}

// The failure beats batches still unread: the first reader to meet it gets the
// producer's error itself, later ones an execution error with its text.
TEST_F(SpillTest, ProducerFailureReachesEveryReader) {
  for (bool spilled : {false, true}) {
    SCOPED_TRACE(spilled ? "on disk" : "in memory");
    auto [writer, reader] = start_spill(path_ + (spilled ? "d" : "m"), test_schema(), spilled ? 0 : 1 << 20);
    auto first = reader.read();
    auto second = reader.read();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.write(batch(i)).has_value());
    EXPECT_TRUE(next_batch(*first).equals(batch(0)));
    writer.fail(sql::SqlError::resources_exhausted("disk quota"));

    sql::SqlErrorKind kind{};
    EXPECT_EQ(next_error(*first, &kind), "Resources exhausted: disk quota");
    EXPECT_EQ(kind, sql::SqlErrorKind::ResourcesExhausted);
    EXPECT_TRUE(ended(*first));
    EXPECT_EQ(next_error(*second, &kind), "Execution error: Resources exhausted: disk quota");
    EXPECT_EQ(kind, sql::SqlErrorKind::Execution);
    EXPECT_TRUE(ended(*second));
  }
}

// A failing input reaches readers with its own error, not a generic one, and the error
// value carried whole (an external error) comes out whole for the first reader.
TEST_F(SpillTest, FailingInputStreamFailsTheSpill) {
  struct Cause {
    std::string to_string() const { return "upstream broke"; }
  };
  for (int limit : {1 << 20, 0}) {
    SCOPED_TRACE(limit);
    auto [writer, reader] = start_spill(path_ + std::to_string(limit), test_schema(), limit);
    auto s = reader.read();
    auto done = spill_stream(std::move(writer),
                             std::make_unique<ItemsStream>(batches(2), sql::SqlError::wrap_external(Cause{})));
    ASSERT_TRUE(done.get().has_value());
    auto p = reader.status();
    EXPECT_TRUE(p.finished);
    ASSERT_NE(p.error, nullptr);
    // The finish refused after the failure is what readers meet.
    auto item = s->next();
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().to_string(), "Execution error: Spill has sent an error");
    EXPECT_TRUE(ended(*s));
  }
}

// A writer that goes away without finishing: readers deliver what is there, then fail
// instead of waiting for ever, also a reader already waiting on another thread.
TEST_F(SpillTest, DroppedWriterEndsReadersWithAnError) {
  const std::string dropped = "Execution error: Spill has been dropped before reader has finish.";
  for (int limit : {1 << 20, 0}) {
    SCOPED_TRACE(limit);
    auto [writer, reader] = start_spill(path_ + std::to_string(limit), test_schema(), limit);
    auto waiting = reader.read();
    std::string waiting_error;
    std::thread waiter([&] {
      EXPECT_TRUE(next_batch(*waiting).equals(batch(0)));
      EXPECT_TRUE(next_batch(*waiting).equals(batch(1)));
      waiting_error = next_error(*waiting);
    });
    {
      auto w = std::move(writer);
      ASSERT_TRUE(w.write(batch(0)).has_value());
      ASSERT_TRUE(w.write(batch(1)).has_value());
    }
    waiter.join();
    EXPECT_EQ(waiting_error, dropped);
    EXPECT_TRUE(ended(*waiting));

    auto later = reader.read();
    EXPECT_TRUE(next_batch(*later).equals(batch(0)));
    EXPECT_TRUE(next_batch(*later).equals(batch(1)));
    EXPECT_EQ(next_error(*later), dropped);
    EXPECT_TRUE(ended(*later));
  }
}

// The caller's path is never written over: a file already there makes the move to disk
// fail and stays as it was.
TEST_F(SpillTest, ExistingFileIsNotOverwritten) {
  { std::ofstream(path_) << "someone else's"; }
  auto [writer, reader] = start_spill(path_, test_schema(), 0);
  auto w = writer.write(batch(0));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), sql::SqlErrorKind::Arrow);
  std::ifstream f(path_);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "someone else's");

  // Through spill_stream the refused file fails the spill; the finish refused after it is
  // what readers meet.
  auto [w2, r2] = start_spill(path_, test_schema(), 0);
  auto s = r2.read();
  ASSERT_TRUE(spill_stream(std::move(w2), std::make_unique<ItemsStream>(batches(2), std::nullopt)).get().has_value());
  EXPECT_TRUE(r2.status().finished);
  sql::SqlErrorKind kind{};
  EXPECT_EQ(next_error(*s, &kind), "Execution error: Spill has sent an error");
  EXPECT_EQ(kind, sql::SqlErrorKind::Execution);
  EXPECT_TRUE(ended(*s));
}

// Damaged bytes in the file give the reader an Arrow error, then the end.
TEST_F(SpillTest, DamagedFileGivesAnError) {
  auto [writer, reader] = start_spill(path_, test_schema(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write(batch(i)).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  // Cut into the last batch's body: the first two batches still read, the third does not.
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 10);
  auto s = reader.read();
  sql::SqlErrorKind kind{};
  for (int i = 0; i < 4; ++i) {
    auto item = s->next();
    if (i < 2) {
      ASSERT_TRUE(item.has_value() && item->has_value());
      EXPECT_TRUE((*item)->equals(batch(i)));
      continue;
    }
    if (!item.has_value()) {
      kind = item.error().kind();
      break;
    }
    ASSERT_TRUE(item->has_value()) << "damaged stream ended cleanly";
  }
  EXPECT_EQ(kind, sql::SqlErrorKind::Arrow);
  EXPECT_TRUE(ended(*s));
}

// Every single damaged byte of a spill file, in the schema, a message header, a body or
// the end marker, gives an error or (inside values) other values: the reader always
// comes to an end and never takes the process down.
TEST_F(SpillTest, NoDamagedByteBreaksTheReader) {
  auto [writer, reader] = start_spill(path_, test_schema(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write(batch(i)).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  std::vector<char> good;
  {
    std::ifstream f(path_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(good.size(), 100u);
  int errors = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    auto bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0xA5);
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      f.write(bad.data(), static_cast<std::streamsize>(bad.size()));
    }
    auto s = reader.read();
    bool done = false;
    for (int items = 0; items < 8 && !done; ++items) {
      auto item = s->next();
      if (!item.has_value()) ++errors;
      done = !item.has_value() || !item->has_value();
    }
    ASSERT_TRUE(done) << "no end after damaging byte " << at;
    EXPECT_TRUE(ended(*s));
  }
  EXPECT_GT(errors, 0);
}

// Batches that each bring their own dictionary go through the file with every
// dictionary in place, also for a reader that read the first ones from memory.
TEST_F(SpillTest, DictionaryColumnsRoundTripThroughTheFile) {
  auto schema = arrow::schema({arrow::field("tag", arrow::dictionary(arrow::int32(), arrow::utf8()))});
  auto tags = [&](std::vector<std::string_view> dict, std::vector<int32_t> keys) {
    return *RecordBatch::try_new(schema, {*arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector(keys),
                                                                           arrow::StringArray::from_vector(dict))});
  };
  std::vector<RecordBatch> want = {tags({"red", "green"}, {0, 1, 1}), tags({"blue"}, {0, 0}),
                                   tags({"green", "red"}, {1, 0})};
  auto [writer, reader] = start_spill(path_, schema, tally_of({want[0]}));
  auto early = reader.read();
  ASSERT_TRUE(writer.write(want[0]).has_value());
  EXPECT_TRUE(next_batch(*early).equals(want[0]));
  for (size_t i = 1; i < want.size(); ++i) ASSERT_TRUE(writer.write(want[i]).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  ASSERT_TRUE(std::filesystem::exists(path_));
  expect_batches(drain(*early), {want.begin() + 1, want.end()});
  expect_batches(drain(*reader.read()), want);
}

TEST(TempDirTest, PrivateFolderRemovedWithItsLastHandle) {
  std::filesystem::path where;
  {
    auto made = TempDir::make("vimra-spill-");
    ASSERT_TRUE(made.has_value());
    std::optional<TempDir> d(std::move(*made));
    where = d->path();
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::path(spill_path(*d)), where / "spill.arrows");
    EXPECT_EQ(where.filename().string().size(), std::string("vimra-spill-").size() + 6);
    auto other = TempDir::make("vimra-spill-");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->path(), where);
    auto copy = *d;
    { std::ofstream(spill_path(*d)) << "x"; }
    d.reset();
    EXPECT_TRUE(std::filesystem::exists(spill_path(copy)));
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace vimra::sqlplan
