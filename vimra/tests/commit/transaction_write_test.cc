/*
 * Writes transactions through write_transaction_file into a temporary local folder and checks the
 * result three ways: the returned name, the raw bytes read straight from disk, and the value
 * read_transaction_file gives back. Reading the disk directly pins the stored format itself, which
 * a round trip alone would miss if writer and reader changed together. The failure cases use the
 * same fixture.
 */
#include "vimra/commit/transaction_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra/tests/transaction_fixtures.h"
#include "vimra/transaction/transaction_files.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

struct LocalBase {
  // Must stay declared before base, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  objstore::testing::TempDir dir;
  objstore::Path base = objstore::Path::from(dir.path());
  std::shared_ptr<io::ObjectStore> store = *io::ObjectStore::local();

  // A file that cannot be opened yields an empty string, so it shows up as a byte mismatch.
  std::string file(const std::string& name) const {
    std::ifstream in(dir.path() + "/_transactions/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::string hex(std::string_view bytes) {
  std::string out;
  // unsigned char matters: where char is signed, a byte such as A2 would format as a negative
  // number.
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

TEST(TransactionFile, NameAndBytesOfTheStoredRecord) {
  LocalBase fx;
  const std::string uuid = "0b9a4a52-6c0e-4a5e-9b7e-2d3c4f5a6b7c";
  // 12 is the protobuf tag of field 2, length-delimited; 24 is hex for the uuid's 36 characters.
  const std::string uuid_field = "12 24 " + hex(uuid);
  struct Case {
    const char* what;
    Transaction txn;
    std::string name;
    std::string bytes;
  };
  // Zero values are left out of the record: read version 0 has no 08 field, while 12 gives 08 0C,
  // and restoring version 0 leaves an empty message of length 00.
  const Case cases[] = {
      {"read version 0, an empty append", Transaction::create(0, op::Append{}, {}, {}, {}, uuid), "0-" + uuid + ".txn",
       uuid_field + " A2 06 00"},
      {"a blob append after the operation", Transaction::create(12, op::Append{}, Operation(op::Append{}), {}, {}, uuid),
       "12-" + uuid + ".txn", "08 0C " + uuid_field + " A2 06 00 C2 0C 00"},
      {"a restore to version 0", Transaction::create(3, op::Restore{0}, {}, {}, {}, uuid), "3-" + uuid + ".txn",
       "08 03 " + uuid_field + " D2 06 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = write_transaction_file(*fx.store, fx.base, c.txn);
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(hex(fx.file(*name)), c.bytes);
    auto back = read_transaction_file(*fx.store, fx.base, *name);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.txn);
  }
  // Every kind is stored and read back (the record's own round trip is the model's test).
  for (const auto& txn : every_kind()) {
    auto name = write_transaction_file(*fx.store, fx.base, txn);
    ASSERT_TRUE(name) << txn.operation.name();
    auto back = read_transaction_file(*fx.store, fx.base, *name);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->operation.name(), txn.operation.name());
    EXPECT_EQ(back->uuid, txn.uuid);
  }
}

TEST(TransactionFile, ARefusedPutIsIoAndNoName) {
  LocalBase fx;
  // A regular file occupies the folder's path, so nothing can be created beneath it.
  std::ofstream(fx.dir.path() + "/_transactions") << "a file where the folder should be";
  auto name = write_transaction_file(*fx.store, fx.base, Transaction::create(1, op::Append{}));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind(), VimraError::Kind::IO) << name.error().to_string();

  // A blob operation the stored form cannot hold writes nothing.
  LocalBase other;
  auto bad = write_transaction_file(*other.store, other.base,
                                    Transaction::create(1, op::Append{}, Operation(op::Delete{})));
  ASSERT_FALSE(bad);
  // The folder's absence shows the refusal came before anything was put.
  EXPECT_FALSE(std::filesystem::exists(other.dir.path() + "/_transactions"));
}

}  // namespace
}  // namespace vimra
