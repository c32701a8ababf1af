/*
 * Round-trips record batches through the stream and file encodings and compares schema, row count
 * and columns with what went in. sample_batch supplies the mixed columns, kVariants the pairs of
 * codec and alignment, and expect_same the comparison. Further tests look at raw bytes and buffer
 * addresses, swap dictionaries between batches, and damage encoded bytes to see errors come back
 * through the result. The tests share no mutable state, since each one builds its own batches and
 * buffers.
 */
#include "platform/arrow/ipc/ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/arrow/tests/fixtures.h"

namespace arrow::ipc {
namespace {

// One batch with a column of every kind, each sliced to a non-zero offset, with nulls.
RecordBatch sample_batch() {
  Fields fields;
  std::vector<ArrayRef> columns;
  for (const auto& [name, array] : testing::sample_arrays()) {
    Metadata m;
    if (name == "utf8") m["note"] = "field metadata survives";
    fields.push_back(field(name, array->data_type(), true, m));
    columns.push_back(array);
  }
  auto s = schema(fields, {{"origin", "ipc test"}});
  // try_new refuses columns of unequal length, so the fixture arrays must all have the same number
  // of rows for this dereference to hold.
  return *RecordBatch::try_new(s, columns);
}

struct Variant {
  const char* name;
  std::optional<Codec> codec;
  int64_t alignment;
};
// Both codecs run at alignment 64, while 8 is covered uncompressed. The member order here is
// codec, then alignment, the reverse of WriteOptions.
const Variant kVariants[] = {
    {"plain", std::nullopt, 64}, {"zstd", Codec::Zstd, 64}, {"lz4", Codec::Lz4Frame, 64}, {"plain8", std::nullopt, 8}};

// Schema and row count are asserted first because the loop indexes got by want's column count. A
// failed ASSERT leaves this helper alone; the calling test carries on.
void expect_same(const RecordBatch& want, const RecordBatch& got, const char* what) {
  ASSERT_TRUE(got.schema()->equals(*want.schema())) << what << "\n" << got.schema()->debug_string();
  ASSERT_EQ(got.num_rows(), want.num_rows()) << what;
  for (size_t c = 0; c < want.num_columns(); ++c) {
    EXPECT_TRUE(got.column(c)->equals(*want.column(c)))
        << what << " column " << want.schema()->field(c)->name() << "\n" << got.column(c)->debug_string();
  }
}

TEST(Ipc, StreamAndFileRoundTripEveryKind) {
  auto batch = sample_batch();
  // Rows 3 to 6 of the same data, so the second message has a different row count and starts
  // deeper in each source buffer than the first.
  auto second = batch.slice(3, 4);
  for (const auto& v : kVariants) {
    WriteOptions o{v.alignment, v.codec};
    auto stream = write_stream(batch.schema(), {batch, second}, o);
    ASSERT_TRUE(stream) << v.name << ": " << stream.error().to_string();
    auto back = read_stream(*stream);
    ASSERT_TRUE(back) << v.name << ": " << back.error().to_string();
    ASSERT_EQ(back->size(), 2u);
    expect_same(batch, (*back)[0], v.name);
    expect_same(second, (*back)[1], v.name);

    auto file = write_file(batch.schema(), {batch, second}, o);
    ASSERT_TRUE(file) << v.name << ": " << file.error().to_string();
    auto fback = read_file(*file);
    ASSERT_TRUE(fback) << v.name << ": " << fback.error().to_string();
    ASSERT_EQ(fback->size(), 2u);
    expect_same(batch, (*fback)[0], v.name);
    expect_same(second, (*fback)[1], v.name);
  }
}

TEST(Ipc, FileLayoutIsAlignedAndMarked) {
  auto batch = *RecordBatch::try_new(schema({field("row_id", uint32(), false)}), {UInt32Array::from_vector({1, 5, 9})});
  auto file = *write_file(batch.schema(), {batch}, {64, Codec::Zstd});
  const uint8_t* p = file.data();
  ASSERT_EQ(std::memcmp(p, "ARROW1", 6), 0);
  // The marker fills bytes 0 to 5, so with alignment 64 the remaining 58 bytes up to the first
  // message must be zero.
  for (int i = 6; i < 64; ++i) ASSERT_EQ(p[i], 0) << "padding byte " << i;
  ASSERT_EQ(std::memcmp(p + file.size() - 6, "ARROW1", 6), 0);
  // The first message starts at 64 with the continuation marker and an aligned length.
  uint32_t marker, len;
  // memcpy reads the numbers without assuming anything about the alignment of p. The length is
  // stored little-endian, so this direct copy expects a little-endian host.
  std::memcpy(&marker, p + 64, 4);
  std::memcpy(&len, p + 68, 4);
  EXPECT_EQ(marker, 0xFFFFFFFFu);
  // The marker and the length field take 8 bytes themselves and count towards the alignment. A len
  // of 184, for example, gives 192, three times 64, so what follows the metadata starts on a
  // 64-byte boundary.
  EXPECT_EQ((8 + len) % 64, 0u);
  auto reader = FileReader::open(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->num_record_batches(), 1);
  EXPECT_TRUE((*reader)->read(0)->equals(batch));
  // Index 1 is one past the single batch, and it must come back as a failed result.
  EXPECT_FALSE((*reader)->read(1));
}

// A writer that aligns to 8 may put 16-byte values at 8 mod 16; they are handed out where
// their type can be read in place.
TEST(Ipc, SixteenByteValuesComeOutAligned) {
  auto dec = Decimal128Array::from_optional({1, -2, std::nullopt}, decimal128(10, 2));
  // Each int8 column has 3 bytes of values, which padding to 8 rounds up to 8. Changing the number
  // of leading columns can therefore move the decimal values between 0 and 8 mod 16 in the encoded
  // bytes.
  for (int leading = 0; leading < 3; ++leading) {
    Fields fields;
    std::vector<ArrayRef> columns;
    for (int k = 0; k < leading; ++k) {
      fields.push_back(field("i" + std::to_string(k), int8(), false));
      columns.push_back(Int8Array::from_vector({1, 2, 3}));
    }
    fields.push_back(field("d", dec->data_type(), true));
    columns.push_back(dec);
    auto batch = *RecordBatch::try_new(schema(fields), columns);
    auto stream = write_stream(batch.schema(), {batch}, {8, std::nullopt});
    auto file = write_file(batch.schema(), {batch}, {8, std::nullopt});
    ASSERT_TRUE(stream && file);
    for (const auto& back : {read_stream(*stream), read_file(*file)}) {
      ASSERT_TRUE(back) << back.error().to_string();
      const auto& got = (*back)[0].column(static_cast<size_t>(leading));
      // This checks the address in memory, not the position in the encoded bytes, because the
      // address decides whether a 16-byte value can be read in place.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(got->data().buffers[0].data()) % 16, 0u) << leading;
      EXPECT_TRUE(got->equals(*dec)) << leading;
    }
  }
}

TEST(Ipc, EmptyBatchesAndEmptyStreams) {
  auto s = schema({field("a", int64()), field("s", utf8())});
  auto empty = RecordBatch::new_empty(s);
  for (const auto& v : kVariants) {
    auto file = *write_file(s, {empty}, {v.alignment, v.codec});
    auto back = *read_file(file);
    // A batch with no rows still counts as a batch, so one comes back here, while the stream below
    // holds a schema and no batches and reads back as an empty list.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].num_rows(), 0);
    auto none = *read_stream(*write_stream(s, {}, {v.alignment, v.codec}));
    EXPECT_TRUE(none.empty());
  }
}

// Each call builds its own dictionary under the same schema, so batches made from different values
// can be written together yet disagree on what a key means.
RecordBatch dict_batch(std::vector<const char*> values) {
  StringDictionaryBuilder<Int32Type> b;
  for (const char* v : values) (void)b.append_value(v);
  ArrayRef a = b.finish();
  return *RecordBatch::try_new(schema({field("d", a->data_type())}), {a});
}

TEST(Ipc, DictionaryChangesAreResentInStreamsAndRefusedInFiles) {
  auto a = dict_batch({"x", "y", "x"});
  auto b = dict_batch({"q", "r"});
  // The sequence covers a first dictionary, a replacement, and a repeat of the one already in
  // force.
  auto stream = write_stream(a.schema(), {a, b, b});
  ASSERT_TRUE(stream);
  auto back = *read_stream(*stream);
  ASSERT_EQ(back.size(), 3u);
  expect_same(a, back[0], "first");
  expect_same(b, back[1], "replaced");
  expect_same(b, back[2], "unchanged");

  // Batches in a file can be read by index in any order, so there is no "latest" dictionary to
  // apply as there is in a stream. A differing second one has to be refused at write time.
  auto file = write_file(a.schema(), {a, b});
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().to_string().find("Dictionary replacement detected"), std::string::npos);
  // The same dictionary in every batch is fine in a file.
  auto same = *read_file(*write_file(a.schema(), {a, a}));
  ASSERT_EQ(same.size(), 2u);
  expect_same(a, same[1], "file");
}

TEST(Ipc, StreamToAndFromAFile) {
  auto batch = sample_batch();
  // The process id keeps test processes running at the same time from writing to the same path.
  auto path = std::filesystem::temp_directory_path() / ("ipc_stream_" + std::to_string(::getpid()) + ".arrows");
  {
    auto out = *FileOutputStream::create(path);
    // The writer gets a raw pointer to out, so out must outlive it; declaring w second means it is
    // destroyed first. finish() has to come before close(), as it still belongs to writing the
    // stream.
    auto w = StreamWriter::open(out.get(), batch.schema(), {64, Codec::Lz4Frame});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(batch));
    ASSERT_TRUE((*w)->finish());
    ASSERT_TRUE(out->close());
  }
  auto r = StreamReader::open(*FileInputStream::open(path));
  ASSERT_TRUE(r) << r.error().to_string();
  // The outer result tells an error from success, and the inner optional tells a batch from the
  // end of the stream.
  auto b = (*r)->next();
  ASSERT_TRUE(b && *b);
  expect_same(batch, **b, "file stream");
  auto end = (*r)->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  std::filesystem::remove(path);
}

TEST(Ipc, RefusesWhatItCannotCarry) {
  auto u = union_({field("a", int32())}, {0}, UnionMode::Sparse);
  auto s = schema({field("u", u)});
  BufferOutputStream out;
  auto w = StreamWriter::open(&out, s);
  // The union type is refused when the writer opens, before a batch is offered.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::NotYetImplemented);

  auto batch = *RecordBatch::try_new(schema({field("a", int32())}), {Int32Array::from_vector({1})});
  // Type and length match the writer's schema and just the field name differs, so the check must
  // compare names too.
  auto other = *RecordBatch::try_new(schema({field("b", int32())}), {Int32Array::from_vector({1})});
  auto sw = *StreamWriter::open(&out, batch.schema());
  EXPECT_FALSE(sw->write(other));
}

TEST(Ipc, ReportsAnUnknownCodecByName) {
  auto batch = *RecordBatch::try_new(schema({field("a", int32())}), {Int32Array::from_vector({1, 2, 3})});
  auto bytes = *write_stream(batch.schema(), {batch}, {64, Codec::Zstd});
  // The codec byte of the body compression table: find the ZSTD tag (1) next to the
  // BUFFER method (0) in the record batch message and set it to an unknown codec (7).
  std::vector<uint8_t> copy(bytes.data(), bytes.data() + bytes.size());
  auto via_reader = [&](const std::vector<uint8_t>& b) { return read_stream(Buffer::copy_from(b.data(), b.size())); };
  bool changed = false;
  // The position of the codec byte is not computed: each byte equal to 1 is set to 7 in turn until
  // the expected message appears. A wrong guess may give another error or still read, and the
  // search goes on.
  for (size_t i = 0; i + 1 < copy.size() && !changed; ++i) {
    // A fresh copy for each trial keeps the earlier guesses from adding up.
    auto trial = copy;
    if (trial[i] != 1) continue;
    trial[i] = 7;
    auto r = via_reader(trial);
    if (!r && r.error().to_string().find("codec 7 is not supported") != std::string::npos) changed = true;
  }
  EXPECT_TRUE(changed);
}

// A damaged batch ends the stream with its error: the batches after it are not read as if
// nothing had happened.
TEST(Ipc, StreamEndsAtADamagedBatch) {
  auto batch = *RecordBatch::try_new(schema({field("a", int32())}), {Int32Array::from_vector({1, 2, 3})});
  auto bytes = *write_stream(batch.schema(), {batch, batch}, {64, Codec::Zstd});
  std::vector<uint8_t> copy(bytes.data(), bytes.data() + bytes.size());
  bool found = false;
  // Set the first batch's codec byte (see above) to an unknown codec.
  for (size_t i = 0; i < copy.size() && !found; ++i) {
    if (copy[i] != 1) continue;
    auto trial = copy;
    trial[i] = 7;
    // A reader is used here instead of read_stream, because the test must call next() again after
    // the failure.
    auto reader = StreamReader::open(std::make_unique<BufferInputStream>(Buffer::copy_from(trial.data(), trial.size())));
    // A changed byte in the schema message can already make opening fail; that is not the damage
    // wanted here.
    if (!reader) continue;
    auto first = (*reader)->next();
    if (first || first.error().to_string().find("codec 7 is not supported") == std::string::npos) continue;
    found = true;
    auto after = (*reader)->next();
    // After the error, next() must succeed with an empty optional. The second batch is intact, so
    // a reader that merely skipped the bad one would return it.
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_FALSE(after->has_value());
  }
  EXPECT_TRUE(found);
}

// Random damage to real files must give errors, never a crash or a huge allocation.
TEST(Ipc, CorruptedInputNeverCrashes) {
  auto batch = sample_batch();
  std::vector<std::pair<const char*, Buffer>> inputs;
  for (const auto& v : kVariants) {
    inputs.emplace_back("stream", *write_stream(batch.schema(), {batch, batch.slice(1, 3)}, {v.alignment, v.codec}));
    inputs.emplace_back("file", *write_file(batch.schema(), {batch, batch.slice(1, 3)}, {v.alignment, v.codec}));
  }
  // A fixed seed, used without library distributions, repeats the same damage on every run.
  std::mt19937_64 rng(20261217);
  int errors = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const auto& [kind, original] = inputs[rng() % inputs.size()];
    std::vector<uint8_t> bytes(original.data(), original.data() + original.size());
    switch (rng() % 4) {
      // Truncation: the new length lies between 0 and size - 1, so at least one byte is lost and
      // the input may become empty.
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1:
        // XOR with 1 to 255 is never a no-op for a single hit. The loop bound is drawn again on
        // each pass, and at least one byte is hit.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 2: {
        // A plausible-looking but wrong 32- or 64-bit number somewhere.
        size_t at = rng() % (bytes.size() - 8);
        // The shift of 0 to 59 keeps the sign and spreads the magnitudes: no shift gives a full
        // 64-bit number, a shift of 59 one from -16 to 15.
        int64_t v = static_cast<int64_t>(rng()) >> (rng() % 60);
        std::memcpy(bytes.data() + at, &v, (rng() & 1) ? 8 : 4);
        break;
      }
      default: bytes[rng() % bytes.size()] = 0xFF; break;
    }
    auto buf = Buffer::copy_from(bytes.data(), static_cast<int64_t>(bytes.size()));
    bool ok = std::strcmp(kind, "stream") == 0 ? read_stream(buf).has_value() : read_file(buf).has_value();
    if (!ok) ++errors;
  }
  // Damage to padding or to plain values can still decode, so the test asks for a minimum of
  // errors, not 3000.
  EXPECT_GT(errors, 1000);
}

}  // namespace
}  // namespace arrow::ipc
