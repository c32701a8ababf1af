// Our IPC reader and writer against an independent implementation: the JavaScript Arrow
// package, driven by tests/interop/arrow_peer.mjs (installed by `npm ci` there).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/arrow/array.h"
#include "platform/arrow/ipc/ipc.h"
#include "sorvi_test_paths.h"

namespace arrow::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Built from the source directory, so it does not depend on where the test is started.
const fs::path kPeer = fs::path(SORVI_SOURCE_DIR) / "tests/interop/arrow_peer.mjs";

// Returns what the command prints to standard output; error output is not captured. A non-zero
// exit marks the test as failed but still returns the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up non-negative, so both halves are valid
  // indexes: 0xA3 gives "a3".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The peer's dump form: integers as text, floats as numbers, binary as hex.
json dump_value(const Array& a, int64_t i) {
  // Must come before any value is read, because the slot behind a null row has no meaningful
  // content.
  if (a.is_null(i)) return nullptr;
  switch (a.type_id()) {
    // Text keeps 64-bit integers exact; a JavaScript number cannot hold every integer above 2^53.
    case TypeId::Int8: return std::to_string(as<Int8Array>(a).value(i));
    case TypeId::Int16: return std::to_string(as<Int16Array>(a).value(i));
    case TypeId::Int32: return std::to_string(as<Int32Array>(a).value(i));
    case TypeId::Int64: return std::to_string(as<Int64Array>(a).value(i));
    case TypeId::UInt8: return std::to_string(as<UInt8Array>(a).value(i));
    case TypeId::UInt16: return std::to_string(as<UInt16Array>(a).value(i));
    case TypeId::UInt32: return std::to_string(as<UInt32Array>(a).value(i));
    case TypeId::UInt64: return std::to_string(as<UInt64Array>(a).value(i));
    case TypeId::Float16: return as<Float16Array>(a).value(i).to_double();
    // Widening is exact, so the result equals the double JavaScript gets from the same 32-bit
    // float.
    case TypeId::Float32: return static_cast<double>(as<Float32Array>(a).value(i));
    case TypeId::Float64: return as<Float64Array>(a).value(i);
    case TypeId::Boolean: return as<BooleanArray>(a).value(i);
    case TypeId::Utf8: return std::string(as<StringArray>(a).value(i));
    case TypeId::LargeUtf8: return std::string(as<LargeStringArray>(a).value(i));
    case TypeId::Binary: return hex(as<BinaryArray>(a).value(i));
    case TypeId::LargeBinary: return hex(as<LargeBinaryArray>(a).value(i));
    case TypeId::List:
    case TypeId::FixedSizeList: {
      ArrayRef v = a.type_id() == TypeId::List ? as<ListArray>(a).value(i) : as<FixedSizeListArray>(a).value(i);
      json out = json::array();
      for (int64_t k = 0; k < v->length(); ++k) out.push_back(dump_value(*v, k));
      return out;
    }
    case TypeId::Struct: {
      const auto& s = as<StructArray>(a);
      json out = json::object();
      // Children are read at the struct's own row number, so this relies on column(c) lining up
      // with the struct's rows.
      for (size_t c = 0; c < s.fields().size(); ++c) out[s.fields()[c]->name()] = dump_value(*s.column(c), i);
      return out;
    }
    case TypeId::Dictionary: {
      const auto& d = as<DictionaryArray>(a);
      // Looks through the key to the value, so differently ordered dictionaries with the same
      // logical rows dump alike.
      return dump_value(*d.values(), d.key(i));
    }
    // Fails the test for an unsupported kind, so the returned null cannot pass as a real value.
    default: ADD_FAILURE() << "no dump for " << a.data_type()->to_string(); return nullptr;
  }
}

// Gives one object per batch, keyed by column name. Batch boundaries therefore take part in the
// comparison, while column order does not, since json sorts object keys.
json dump(const std::vector<RecordBatch>& batches) {
  json out = json::array();
  for (const auto& b : batches) {
    json cols = json::object();
    for (size_t c = 0; c < b.num_columns(); ++c) {
      json values = json::array();
      for (int64_t i = 0; i < b.num_rows(); ++i) values.push_back(dump_value(*b.column(c), i));
      cols[b.schema()->field(c)->name()] = values;
    }
    out.push_back(cols);
  }
  return out;
}

Buffer read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ss.str();
  return Buffer::copy_from(s.data(), static_cast<int64_t>(s.size()));
}

// Gives each test freshly written peer files and the peer's own account of their contents. The
// process id in the directory name keeps test processes running at the same time apart.
class IpcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ipc_interop_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Has to finish before peer.json is opened, since the peer creates it.
    run("node " + kPeer.string() + " write " + dir_.string());
    std::ifstream in(dir_ / "peer.json");
    expected_ = json::parse(in);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  json expected_;
};

// The file and stream forms must both decode to the same expected rows.
TEST_F(IpcInterop, WeReadWhatThePeerWrites) {
  auto file = read_file(read_bytes(dir_ / "peer.arrow"));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(dump(*file), expected_);
  auto stream = read_stream(read_bytes(dir_ / "peer.arrows"));
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(dump(*stream), expected_);
}

// Sends the peer's data through our reader and writer and back to the peer, so a failure can come
// from either side of our code.
TEST_F(IpcInterop, ThePeerReadsWhatWeWrite) {
  auto batches = *read_file(read_bytes(dir_ / "peer.arrow"));
  // The code below uses only the first batch and the first expected entry.
  ASSERT_EQ(batches.size(), 1u);
  // A second batch sliced out of the first puts our offset handling in front of the peer.
  batches.push_back(batches[0].slice(2, 4));
  json want = expected_;
  json sliced = json::object();
  for (auto& [name, values] : expected_[0].items()) {
    // Matches slice(2, 4): rows 2 to 5, with the end iterator one past the last. Each column needs
    // at least six rows.
    sliced[name] = json(std::vector<json>(values.begin() + 2, values.begin() + 6));
  }
  want.push_back(sliced);

  // The peer has no LZ4 codec registered; ZSTD it decodes through fzstd.
  struct Case {
    const char* name;
    bool file;
    std::optional<Codec> codec;
  };
  for (const Case& c : {Case{"ours.arrow", true, std::nullopt}, Case{"ours_zstd.arrow", true, Codec::Zstd},
                        Case{"ours.arrows", false, std::nullopt}, Case{"ours_zstd.arrows", false, Codec::Zstd}}) {
    WriteOptions o{64, c.codec};
    auto bytes = c.file ? write_file(batches[0].schema(), batches, o) : write_stream(batches[0].schema(), batches, o);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().to_string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the peer opens the file.
    std::ofstream(dir_ / c.name, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto got = run("node " + kPeer.string() + " read " + (dir_ / c.name).string());
    // run gives an empty string when the pipe cannot be opened, and json::parse would throw on
    // that.
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(json::parse(got), want) << c.name;
  }
}

}  // namespace
}  // namespace arrow::ipc
