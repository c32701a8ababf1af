#include "vimra-table/manifest_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "vimra-core/byte_cursor.h"
#include "vimra-table/tests/counting_store.h"
#include "vimra-table/tests/manifest_fixtures.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/manifest_load.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"

namespace vimra::table_format {
namespace {

using testing::CountingStore;
using testing::Fixture;

Manifest sample(size_t config_bytes = 0) {
  Manifest m = testing::manifest_of(1);
  if (config_bytes > 0) m.config = {{"big", std::string(config_bytes, 'c')}};
  return m;
}

TEST(ManifestFile, WrittenLayoutAndReadBack) {
  Fixture fx;
  Manifest m = sample();
  ASSERT_TRUE(write_manifest(fx.store, m, std::vector<IndexMetadata>{}, fx.path));
  std::string file = fx.bytes();
  // An empty index list still writes a section: a zero length at offset 0.
  ASSERT_EQ(m.index_section, std::optional<uint64_t>(0));
  EXPECT_EQ(file.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(testing::metadata_offset_of(file), 4u);
  EXPECT_EQ(file.substr(file.size() - 8), std::string("\x00\x00\x01\x00VIMR", 8));

  fx.reset();
  auto back = read_manifest(fx.store, fx.path, file.size());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->schema, m.schema);
  EXPECT_EQ(back->index_section, std::optional<uint64_t>(0));
  EXPECT_EQ(fx.client->gets, 1);
  EXPECT_EQ(fx.client->heads, 0);
  ManifestLocation location;
  location.version = 1;
  location.path = fx.path;
  location.size = file.size();
  auto indices = read_manifest_indexes(fx.store, location, *back);
  ASSERT_TRUE(indices);
  EXPECT_TRUE(indices->empty());

  // Without an index list the manifest starts the file.
  Manifest plain = sample();
  ASSERT_TRUE(write_manifest(fx.store, plain, std::nullopt, fx.path));
  std::string plain_file = fx.bytes();
  EXPECT_EQ(testing::metadata_offset_of(plain_file), 0u);
  EXPECT_FALSE(plain.index_section);

  // A manifest carried over from an earlier file keeps no position into that file: the
  // new file reads back without an index section.
  Manifest carried = *back;
  carried.index_section = 4;
  ASSERT_TRUE(write_manifest(fx.store, carried, std::nullopt, fx.path));
  EXPECT_FALSE(carried.index_section);
  fx.reset();
  auto reread = read_manifest(fx.store, fx.path, std::nullopt);
  ASSERT_TRUE(reread) << reread.error().to_string();
  EXPECT_FALSE(reread->index_section);
}

TEST(ManifestFile, LargeManifestCostsOneMoreRangeForItsFront) {
  Fixture fx;
  Manifest m = sample(70000);
  ASSERT_TRUE(write_manifest(fx.store, m, std::nullopt, fx.path));
  uint64_t size = fx.bytes().size();
  fx.reset();
  auto back = read_manifest(fx.store, fx.path, size);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->config, m.config);
  EXPECT_EQ(fx.client->ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{size - 65536, size}, {0, size - 65536}}));
}

TEST(ManifestFile, StaleSizeIsRetriedOnceMalformedFilesRefused) {
  Fixture fx;
  Manifest m = sample();
  ASSERT_TRUE(write_manifest(fx.store, m, std::nullopt, fx.path));
  std::string file = fx.bytes();
  fx.reset();
  auto stale = read_manifest(fx.store, fx.path, file.size() - 1);
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_EQ(fx.client->heads, 1);

  // The footer's own refusals are IO; bytes that contradict the footer are a damaged file,
  // CorruptFile naming it.
  auto refusal = [&](const std::string& bytes, VimraError::Kind kind = VimraError::Kind::IO) {
    fx.put(bytes);
    auto r = read_manifest(fx.store, fx.path, std::nullopt);
    EXPECT_FALSE(r);
    if (r) return std::string("ok");
    EXPECT_EQ(r.error().kind(), kind) << r.error();
    if (kind == VimraError::Kind::CorruptFile) {
      EXPECT_NE(r.error().to_string().find(fx.path.as_str()), std::string::npos) << r.error();
    }
    return r.error().to_string();
  };
  std::string damaged = file;
  damaged.back() = 'X';
  EXPECT_NE(refusal(damaged).find("Invalid format: magic number does not match"), std::string::npos);
  EXPECT_NE(refusal(std::string(10, 'x')).find("Invalid format: file size is smaller than 16 bytes"),
            std::string::npos);

  auto footer = [](uint64_t position) {
    std::string f(8, '\0');
    std::memcpy(f.data(), &position, 8);
    return f + std::string("\x00\x00\x01\x00VIMR", 8);
  };
  // A recorded length one more than the message bytes present.
  std::string body(100, '\0');
  std::string longer = std::string("\x65\x00\x00\x00", 4) + body + footer(0);
  EXPECT_NE(refusal(longer).find("Invalid format: manifest length does not match. Expected 101, got 100"),
            std::string::npos);
  // Positions that leave no room for a frame, or lie past the end, read nothing outside.
  for (uint64_t position : {uint64_t{20}, uint64_t{30}, uint64_t{1} << 40, UINT64_MAX}) {
    std::string f = std::string(20, '\0') + footer(position);
    EXPECT_NE(refusal(f, VimraError::Kind::CorruptFile).find("Invalid format: "), std::string::npos) << position;
  }
}

// The facts read alone (version, commit time and transaction file) agree with the whole decode, in front of
// and behind the fields they skip, for every kind of stored time; bytes that are not well
// formed on the wire give nothing, so the whole read can say what is wrong.
TEST(ManifestFile, FactsAgreeWithTheWholeRecord) {
  Fixture fx;
  struct Case {
    uint64_t version;
    unsigned __int128 timestamp_ns;
    size_t config_bytes;
  };
  const unsigned __int128 before_epoch = static_cast<unsigned __int128>(static_cast<__int128>(-1'500'000'001));
  // One buffer through every case: a small file read after a large one (past the 64 KiB
  // tail, read twice) sees nothing of the larger file's bytes.
  std::vector<uint8_t> scratch;
  for (const Case& c : {Case{1, 0, 0}, Case{7, 1'700'000'000'123'456'789ull, 0}, Case{UINT64_MAX >> 1, 5, 70000},
                        Case{42, before_epoch, 10}}) {
    Manifest m = sample(c.config_bytes);
    m.version = c.version;
    m.timestamp_ns = c.timestamp_ns;
    if (c.version % 2 == 1) m.transaction_file = fmt::format("{}-caf\xc3\xa9.txn", c.version);
    std::vector<Fragment> fragments(300);
    for (size_t i = 0; i < fragments.size(); ++i) {
      fragments[i].id = i;
      fragments[i].physical_rows = 10;
      fragments[i].files = {DataFile{"f" + std::to_string(i) + ".vimra", {0}, {0}, 2, 0, 100}};
    }
    m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
    ASSERT_TRUE(write_manifest(fx.store, m, std::vector<IndexMetadata>{}, fx.path));
    const uint64_t size = fx.bytes().size();
    auto whole = read_manifest(fx.store, fx.path, size);
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto facts = read_manifest_facts(fx.store, fx.path, size);
    ASSERT_TRUE(facts) << facts.error().to_string();
    ASSERT_TRUE(*facts) << c.version;
    EXPECT_EQ((*facts)->version, whole->version);
    EXPECT_TRUE((*facts)->timestamp_ns == whole->timestamp_ns) << c.version;
    EXPECT_EQ(utc_of_timestamp_ns((*facts)->timestamp_ns), whole->timestamp());
    EXPECT_EQ((*facts)->transaction_file, whole->transaction_file) << c.version;
    auto reused = read_manifest_facts(fx.store, fx.path, size, scratch);
    ASSERT_TRUE(reused && *reused) << c.version;
    EXPECT_EQ((*reused)->version, whole->version);
    EXPECT_TRUE((*reused)->timestamp_ns == whole->timestamp_ns) << c.version;
    EXPECT_EQ((*reused)->transaction_file, whole->transaction_file) << c.version;
  }

  // Repeated fields count as the parser counts them: the last value of each.
  vimra::table::Manifest first;
  first.set_version(3);
  first.mutable_timestamp()->set_seconds(10);
  first.mutable_timestamp()->set_nanos(5);
  first.set_transaction_file("1-a.txn");
  vimra::table::Manifest second;
  second.set_version(9);
  second.mutable_timestamp()->set_nanos(6);
  second.set_transaction_file("2-b.txn");
  std::string joined = first.SerializeAsString() + second.SerializeAsString();
  auto bytes = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  auto merged = manifest_facts_of_record(bytes(joined));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->version, 9u);
  EXPECT_TRUE(merged->timestamp_ns == 10'000'000'006u);
  EXPECT_EQ(merged->transaction_file, "2-b.txn");

  // A version of another wire type, a length past the end, a varint of eleven bytes, a
  // group, a field number 0, a transaction file of another wire type, and one that is not
  // UTF-8 (the whole read refuses it).
  for (const std::string& bad : {std::string("\x1d\x01\x00\x00\x00", 5), std::string("\x12\x05\x00", 3),
                                 std::string("\x18") + std::string(10, '\xff') + "\x01", std::string("\x13\x14", 2),
                                 std::string("\x00\x01", 2), std::string("\x3a\x02\x0d\x00", 4),
                                 std::string("\x60\x01", 2), std::string("\x62\x02\xc3\x28", 4)}) {
    EXPECT_FALSE(manifest_facts_of_record(bytes(bad))) << bad.size();
  }
  // A file without a footer gives nothing either; the whole read reports it.
  fx.put(std::string(40, 'x'));
  auto none = read_manifest_facts(fx.store, fx.path, 40);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A manifest written from the encodings of the one it was built from has the bytes of the
// record encoded whole: unchanged fragments, changed ones under the same id, dropped, new and
// reordered ones, and the same shared list again.
// Writes the manifest; its file's Manifest record must be what encoding the whole record
// gives.
void expect_written_as_encoded(Fixture& fx, Manifest& manifest, const std::string& what) {
  ASSERT_TRUE(write_manifest(fx.store, manifest, std::vector<IndexMetadata>{}, fx.path)) << what;
  const std::string file = fx.bytes();
  const uint64_t at = testing::metadata_offset_of(file);
  ByteCursor cursor(objstore::Bytes::copy_of(file), FileOrigin("manifest"));
  auto len = cursor.read_at<uint32_t>(at);
  ASSERT_TRUE(len) << what << ": " << len.error().to_string();
  ASSERT_EQ(at + 4 + *len + 16, file.size()) << what;
  const std::string whole = manifest.to_protobuf().SerializeAsString();
  const std::string written = file.substr(at + 4, *len);
  size_t differ = 0;
  while (differ < std::min(whole.size(), written.size()) && whole[differ] == written[differ]) ++differ;
  EXPECT_TRUE(written == whole) << what << ": " << written.size() << " bytes against " << whole.size()
                                << ", the first difference at " << differ;
  ASSERT_TRUE(manifest.encoded_fragments) << what;
  EXPECT_EQ(manifest.encoded_fragments->fragments, manifest.fragments) << what;
  auto back = read_manifest(fx.store, fx.path, file.size());
  ASSERT_TRUE(back) << what << ": " << back.error().to_string();
  EXPECT_TRUE(*back->fragments == *manifest.fragments) << what;
}

// The records of the chunk, each as the Manifest record holds it when encoded.
std::string encoded_records(const FragmentSeq::Chunk& chunk) {
  std::string out;
  for (const Fragment& f : chunk) {
    vimra::table::Manifest one;
    *one.add_fragments() = f.to_protobuf();
    out += one.SerializeAsString();
  }
  return out;
}

// The next version built on `current` as a commit builds it: its fragments taken chunk by
// chunk, one left out and one added, starting from the encodings `current` offers.
Manifest next_version(const Manifest& current, size_t drop, Fragment added) {
  Manifest next = current;
  ++next.version;
  next.fragment_records = nullptr;
  next.encoded_fragments = current.reusable_encodings();
  FragmentSeq::Builder b;
  b.append(*current.fragments, 0, drop);
  b.append(*current.fragments, drop + 1, current.fragments->size());
  b.push_back(std::move(added));
  next.fragments = FragmentList(std::move(b).finish());
  return next;
}

TEST(ManifestFile, AManifestReadFromItsFileOffersItsRecordsAsRead) {
  Fixture fx;
  // Three chunks as a decode makes them (256 records each): in the second a fragment with
  // stable row ids, in the third one whose path does not fit inline, both read by the
  // decoder's general road.
  auto fragment = [](uint64_t id) {
    Fragment f;
    f.id = id;
    if (id % 5 != 0) f.physical_rows = 10 + id;
    for (uint64_t k = 0; k <= id % 2; ++k) {
      f.files.push_back(DataFile{fmt::format("{}-{}.vimra", id, k), {0, 1, 2}, {0, 1, 2}, 2, 0, 4000 + id});
    }
    if (id % 7 == 0) f.deletion_file = DeletionFile{id, id + 1, id % 2 ? DeletionFileType::Bitmap : DeletionFileType::Array, 1};
    if (id == 300) f.row_id_meta = RowIdMeta::inline_bytes("rows");
    if (id == 600) f.files[0].path = std::string(200, 'p');
    return f;
  };
  std::vector<Fragment> all;
  for (uint64_t id = 0; id < 700; ++id) all.push_back(fragment(id));
  Manifest m = sample();
  m.fragments = std::make_shared<const std::vector<Fragment>>(all);
  ASSERT_TRUE(write_manifest(fx.store, m, std::nullopt, fx.path));
  ManifestLocation location;
  location.version = 1;
  location.path = fx.path;
  location.size = fx.bytes().size();
  auto loaded = load_dataset_manifest(fx.store, location, "memory:///t", VimraCache::no_cache());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(loaded->fragment_records);
  EXPECT_FALSE(loaded->encoded_fragments);

  // Every chunk gets the encodings of its own records, whichever road read them.
  auto offered = loaded->reusable_encodings();
  ASSERT_TRUE(offered);
  const FragmentSeq& read = *loaded->fragments;
  ASSERT_EQ(read.chunk_count(), 3u);
  ASSERT_EQ(offered->pieces.size(), 3u);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(offered->pieces[c].chunk, read.chunk(c).get()) << c;
    EXPECT_TRUE(offered->pieces[c].piece->fields == encoded_records(*read.chunk(c))) << c;
  }

  // The next version shares the chunks it leaves alone and copies the records beside the
  // one it drops: what it writes is what encoding it whole gives.
  Manifest next = next_version(*loaded, 100, fragment(700));
  expect_written_as_encoded(fx, next, "the version after the one read");
  Manifest after = next_version(next, 0, fragment(701));
  expect_written_as_encoded(fx, after, "the version after that");
}

TEST(ManifestFile, RecordsReadInAnotherFormThanTheirEncodingAreEncodedAgain) {
  const auto varint = [](uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
    out.push_back(static_cast<char>(v));
    return out;
  };
  const auto number = [&](uint32_t field, uint64_t v) { return varint(field << 3) + varint(v); };
  const auto bytes = [&](uint32_t field, const std::string& body) {
    return varint(field << 3 | 2) + varint(body.size()) + body;
  };
  // A data file "a.vimra" of fields and columns 0 and 1, version 2.0 and 100 bytes, with the
  // major version's field as given.
  const auto data_file_of = [&](const std::string& fields, const std::string& major) {
    return bytes(1, "a.vimra") + bytes(2, fields) + bytes(3, std::string("\x00\x01", 2)) + major + number(6, 100);
  };
  const auto data_file = [&](const std::string& major) { return data_file_of(std::string("\x00\x01", 2), major); };
  const std::string file = data_file(number(4, 2));
  const auto fragment = [](uint64_t id, uint32_t major = 2) {
    Fragment f;
    f.id = id;
    f.physical_rows = 10;
    f.files.push_back(DataFile{"a.vimra", {0, 1}, {0, 1}, major, 0, 100});
    return f;
  };
  // Records of ids 0..19 as this engine writes them, around the one of each case.
  std::string before;
  std::string after;
  std::vector<Fragment> around_before;
  std::vector<Fragment> around_after;
  for (uint64_t id = 1; id <= 10; ++id) {
    before += bytes(2, number(1, id) + bytes(2, file) + number(4, 10));
    around_before.push_back(fragment(id));
    after += bytes(2, number(1, 100 + id) + bytes(2, file) + number(4, 10));
    around_after.push_back(fragment(100 + id));
  }
  Fragment with_deletion = fragment(50);
  with_deletion.deletion_file = DeletionFile{3, 4, DeletionFileType::Bitmap, std::nullopt};
  Fragment unknown_rows = fragment(50);
  unknown_rows.physical_rows = std::nullopt;
  struct Case {
    const char* what;
    std::string records;  // the Manifest record's fragment fields
    std::vector<Fragment> fragments;
  };
  const std::vector<Fragment> plain = {fragment(50)};
  // Field ids that are no run of one-byte values: read field by field.
  const auto with_fields = [&](std::vector<int32_t> fields) {
    Fragment f = fragment(50);
    f.files[0].fields = std::move(fields);
    return std::vector<Fragment>{f};
  };
  const std::string body = number(1, 50) + bytes(2, file) + number(4, 10);
  const Case cases[] = {
      {"as written", bytes(2, body), plain},
      {"an id in a longer form", bytes(2, std::string("\x08\xb2\x00", 3) + bytes(2, file) + number(4, 10)), plain},
      {"a zero row count written", bytes(2, number(1, 50) + bytes(2, file) + number(4, 0)), {unknown_rows}},
      {"a 32-bit version past 32 bits, as long as the version cut",
       bytes(2, number(1, 50) + bytes(2, data_file(number(4, (uint64_t{1} << 32) + (1u << 28)))) + number(4, 10)),
       {fragment(50, 1u << 28)}},
      {"field ids that are no run, a negative one among them",
       bytes(2, number(1, 50) + bytes(2, data_file_of(std::string("\x00\x02\x03", 3) + varint(~uint64_t{0}), number(4, 2))) +
                    number(4, 10)),
       with_fields({0, 2, 3, -1})},
      {"a field id past 32 bits, as long as the id cut",
       bytes(2, number(1, 50) + bytes(2, data_file_of(std::string(1, '\0') + varint((uint64_t{1} << 32) + (1u << 28)), number(4, 2))) +
                    number(4, 10)),
       with_fields({0, 1 << 28})},
      {"a negative field id in five bytes",
       bytes(2, number(1, 50) + bytes(2, data_file_of(std::string(1, '\0') + varint(0xffffffffu), number(4, 2))) + number(4, 10)),
       with_fields({0, -1})},
      {"an empty path written",
       bytes(2, number(1, 50) + bytes(2, bytes(1, "") + file.substr(9)) + number(4, 10)), {[&] {
          Fragment f = fragment(50);
          f.files[0].path = "";
          return f;
        }()}},
      {"a deletion type past 32 bits",
       bytes(2, number(1, 50) + bytes(2, file) + bytes(3, number(1, (uint64_t{1} << 32) + 1) + number(2, 3) + number(3, 4)) +
                    number(4, 10)),
       {with_deletion}},
      {"an unknown field", bytes(2, body + number(15, 1)), plain},
      {"a field out of order", bytes(2, number(4, 10) + number(1, 50) + bytes(2, file)), plain},
      {"a key in a longer form", std::string("\x92\x00", 2) + varint(body.size()) + body, plain},
      {"a length in a longer form", "\x12" + std::string(1, static_cast<char>(body.size() | 0x80)) + std::string(1, '\0') + body, plain},
      {"another field between records", number(3, 1) + bytes(2, body), plain},
  };
  const std::string rest = sample().to_protobuf_without_fragments().SerializeAsString();
  for (const Case& c : cases) {
    for (const bool first : {true, false}) {
      const std::string what = fmt::format("{}, {}", c.what, first ? "first" : "among others");
      std::string record = rest + (first ? "" : before) + c.records + after;
      std::vector<Fragment> expected = first ? std::vector<Fragment>() : around_before;
      expected.insert(expected.end(), c.fragments.begin(), c.fragments.end());
      expected.insert(expected.end(), around_after.begin(), around_after.end());
      std::string frame(4, '\0');
      const uint32_t length = static_cast<uint32_t>(record.size());
      std::memcpy(frame.data(), &length, 4);
      frame += record;
      const objstore::Bytes held = objstore::Bytes::copy_of(frame);
      auto loaded = manifest_from_frame({held.data(), held.size()}, held.block());
      ASSERT_TRUE(loaded) << what << ": " << loaded.error().to_string();
      ASSERT_TRUE(*loaded->fragments == expected) << what;
      auto offered = loaded->reusable_encodings();
      ASSERT_TRUE(offered) << what;
      ASSERT_EQ(offered->pieces.size(), 1u) << what;
      EXPECT_TRUE(offered->pieces[0].piece->fields == encoded_records(*loaded->fragments->chunk(0))) << what;
      Fixture fx;
      Manifest next = next_version(*loaded, expected.size() - 1, fragment(200));
      expect_written_as_encoded(fx, next, what);
    }
  }
}

TEST(ManifestFile, FragmentsWrittenFromEarlierEncodingsKeepTheBytes) {
  Fixture fx;
  auto fragment = [](uint64_t id) {
    Fragment f;
    f.id = id;
    f.physical_rows = 100 + id;
    for (uint64_t k = 0; k <= id % 3; ++k) {
      f.files.push_back(DataFile{fmt::format("{}-{}.vimra", id, k), {static_cast<int32_t>(k), 7}, {0, 1}, 2,
                                 static_cast<uint32_t>(id % 2), 1000 * id + k});
    }
    if (id % 7 == 0) f.deletion_file = DeletionFile{id + 1, id, id % 2 ? DeletionFileType::Bitmap : DeletionFileType::Array, id % 5 + 1};
    if (id % 11 == 0) f.row_id_meta = RowIdMeta::inline_bytes(std::string(id % 13 + 1, 'r'));
    return f;
  };
  std::vector<Fragment> first;
  for (uint64_t id = 0; id < 300; ++id) first.push_back(fragment(id));
  Manifest m = sample(100);
  // One entry per map: the encoder lays out a map of more in an order of its own each time.
  m.schema.metadata = {{"a", "1"}};
  Field second_field = m.schema.fields[0];
  second_field.name = "other";
  second_field.id = 1;
  m.schema.fields.push_back(second_field);
  m.transaction_file = "1-x.txn";
  m.fragments = std::make_shared<const std::vector<Fragment>>(first);

  auto check = [&](Manifest& manifest, const char* what) { expect_written_as_encoded(fx, manifest, what); };
  check(m, "no earlier encodings");

  Manifest next = m;  // carries m's encodings
  ++next.version;
  std::vector<Fragment> second(first.begin() + 10, first.end());
  second[40].deletion_file = DeletionFile{9, 9, DeletionFileType::Bitmap, 3};  // same id, changed
  second[41].files[0].path = "moved.vimra";
  second[42].physical_rows = 1;
  second[43].row_id_meta.reset();
  std::swap(second[100], second[101]);
  for (uint64_t id = 300; id < 320; ++id) second.push_back(fragment(id));
  second.push_back(fragment(20));  // an id seen before, changed since
  second.back().files.pop_back();
  next.fragments = std::make_shared<const std::vector<Fragment>>(std::move(second));
  check(next, "dropped, changed, reordered and new fragments");

  Manifest again = next;
  ++again.version;
  again.tag = "t";
  check(again, "the same list");

  Manifest emptied = again;
  emptied.fragments = std::make_shared<const std::vector<Fragment>>();
  check(emptied, "no fragments");

  // Lists made of chunks, as versions share them: a chunk two lists share is written with
  // its earlier encoding wherever it now lies; a new chunk's records are found by id while
  // the ids ascend, and encoded anew when they do not.
  auto list_of = [](const std::vector<FragmentSeq::ChunkPtr>& chunks) {
    std::vector<std::pair<FragmentSeq::ChunkPtr, uint64_t>> pieces;
    uint64_t rows = 0;
    for (const auto& c : chunks) {
      for (const Fragment& f : *c) rows += f.num_rows().value_or(0);
      pieces.emplace_back(c, rows);
    }
    return FragmentList(FragmentSeq(std::move(pieces)));
  };
  std::vector<FragmentSeq::ChunkPtr> chunks;
  for (size_t c = 0; c < 6; ++c) {
    chunks.push_back(std::make_shared<const std::vector<Fragment>>(first.begin() + 50 * c, first.begin() + 50 * c + 50));
  }
  Manifest chunked = emptied;
  ++chunked.version;
  chunked.fragments = list_of(chunks);
  check(chunked, "a list of chunks");
  const auto piece_of_chunk = [](const Manifest& m, size_t i) { return m.encoded_fragments->pieces.at(i).piece; };

  // Chunk 2 copied with one record changed, the others shared: ids still ascend.
  auto copied = std::make_shared<std::vector<Fragment>>(*chunks[2]);
  (*copied)[3].physical_rows = 7;
  Manifest in_place = chunked;
  ++in_place.version;
  in_place.fragments = list_of({chunks[0], chunks[1], copied, chunks[3], chunks[4], chunks[5]});
  check(in_place, "one chunk copied and changed");
  for (size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(piece_of_chunk(in_place, i), piece_of_chunk(chunked, i)) << i;
  EXPECT_NE(piece_of_chunk(in_place, 2), piece_of_chunk(chunked, 2));

  // The same chunks out of order and a changed copy last: the ids go down.
  Manifest moved = in_place;
  ++moved.version;
  auto changed_again = std::make_shared<std::vector<Fragment>>(*chunks[1]);
  (*changed_again)[0].files[0].path = "elsewhere.vimra";
  moved.fragments = list_of({chunks[4], chunks[0], copied, chunks[5], changed_again});
  check(moved, "chunks reordered, a changed copy last");
  EXPECT_EQ(piece_of_chunk(moved, 0), piece_of_chunk(in_place, 4));
  EXPECT_EQ(piece_of_chunk(moved, 2), piece_of_chunk(in_place, 2));
}

TEST(ManifestFile, FooterOfARecordAtOffset300) {
  Fixture fx;
  // One index entry whose name makes the framed index section exactly 300 bytes.
  IndexMetadata entry;
  entry.uuid.fill(1);
  for (size_t k = 0; k < 300; ++k) {
    entry.name = std::string(k, 'n');
    const size_t body = entry.to_proto().ByteSizeLong();
    if (4 + 1 + (body < 128 ? 1 : 2) + body == 300) break;
  }
  Manifest m = sample();
  ASSERT_TRUE(write_manifest(fx.store, m, std::vector<IndexMetadata>{entry}, fx.path));
  const std::string file = fx.bytes();
  EXPECT_EQ(file.substr(file.size() - 16), std::string("\x2C\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00VIMR", 16));
}

// A "0.1" manifest keeps its dictionaries' values in front of the Manifest record; both
// readers of manifest files load them back, Float32 values included (plain pages).
TEST(ManifestFile, LegacyDictionaryValuesRoundTrip) {
  Fixture fx;
  auto text = arrow::StringArray::from_vector({"a", "bb", "ccc"});
  auto floats = arrow::Float32Array::from_vector({1.5f, -2.0f});
  for (arrow::ArrayRef values : std::vector<arrow::ArrayRef>{text, floats}) {
    Manifest m = sample();
    m.data_storage_format = DataStorageFormat::of(VimraFileVersion::Legacy);
    auto field = Field::try_from_arrow(*arrow::field("d", arrow::dictionary(arrow::int32(), values->data_type())));
    ASSERT_TRUE(field);
    field->id = m.schema.highest_field_id() + 1;
    field->set_dictionary_values(values);
    m.schema.fields.push_back(*field);
    ASSERT_TRUE(write_manifest(fx.store, m, std::nullopt, fx.path));
    const Field& stored = m.schema.fields.back();
    EXPECT_EQ(stored.dictionary->offset, values->data_type()->id() == arrow::TypeId::Utf8 ? 6u : 0u);
    EXPECT_EQ(stored.dictionary->length, static_cast<uint64_t>(values->length()));

    auto back = read_manifest(fx.store, fx.path, std::nullopt);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(back->schema.fields.back().dictionary->values);
    EXPECT_TRUE(back->schema.fields.back().dictionary->values->equals(*values));

    ManifestLocation location;
    location.version = 1;
    location.path = fx.path;
    auto loaded = load_dataset_manifest(fx.store, location, "memory:///ds", VimraCache::with_capacity(1 << 20));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->schema.fields.back().dictionary->values->equals(*values));
  }
}

// Only a legacy-format manifest needs its dictionary values in hand; without them it is
// refused and nothing is stored.
TEST(ManifestFile, DictionaryFieldsWithoutTheirValues) {
  struct Case {
    const char* what;
    VimraFileVersion version;
    bool record;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"legacy, no dictionary record", VimraFileVersion::Legacy, false, "Vimra field d misses dictionary info"},
      {"legacy, a record without values", VimraFileVersion::Legacy, true,
       "Vimra field d is dictionary type, but misses the dictionary value array"},
      {"2.0, no dictionary record", VimraFileVersion::V2_0, false, std::nullopt},
  };
  auto made = Field::try_from_arrow(*arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8())));
  ASSERT_TRUE(made);
  Field dictionary_field = *std::move(made);
  dictionary_field.dictionary.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    Manifest m = sample();
    m.data_storage_format = DataStorageFormat::of(c.version);
    Field field = dictionary_field;
    field.id = m.schema.highest_field_id() + 1;
    if (c.record) field.dictionary = FieldDictionary{};
    m.schema.fields.push_back(std::move(field));
    auto written = write_manifest(fx.store, m, std::nullopt, fx.path);
    if (!c.refused) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_TRUE(read_manifest(fx.store, fx.path, std::nullopt));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(written.error().to_string().find(*c.refused), std::string::npos) << written.error().to_string();
    auto there = fx.store.exists(fx.path);
    ASSERT_TRUE(there);
    EXPECT_FALSE(*there);
  }
}

}  // namespace
}  // namespace vimra::table_format
