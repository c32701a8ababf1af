// The one-pass Manifest decoder beside the generated parser with `from_protobuf`: every
// record of the tables below, written by the engine, built field by field or damaged at
// each byte, gives both the same Manifest or makes both fail with the same error.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "vimra-file/schema_message.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"
#include "vimra-table/tests/counting_store.h"

namespace vimra::table_format {
namespace {

namespace pb = vimra::table;

// Seven bits go out per byte, lowest first, with the high bit set while more follow. 300 gives
// 0xac 0x02: its low seven bits are 0x2c, with 0x80 added, and 300 >> 7 leaves 2. Zero still gives
// one byte, and UINT64_MAX takes ten.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// The field number sits above the three wire type bits, so key(3, 0) is 24, the single byte 0x18
// that some cases append as a key without a value. `wt` is not checked here; the fault tests rely
// on that to build keys of the wire types 6 and 7.
std::string key(uint64_t n, int wt) { return varint((n << 3) | static_cast<uint64_t>(wt)); }
// The length is taken from the finished body, so nested records are built from the inside out:
// len(2, num(1, 5)) gives 0x12 0x02 0x08 0x05. A case that wants a wrong length has to write key
// and length by hand instead.
std::string len(uint64_t n, const std::string& body) { return key(n, 2) + varint(body.size()) + body; }
// Negative numbers are passed as their 64-bit two's complement, so static_cast<uint64_t>(-1)
// becomes a varint of ten bytes, the form protobuf gives a negative int32.
std::string num(uint64_t n, uint64_t v) { return key(n, 0) + varint(v); }

// The record is parsed whole before from_protobuf looks at what it means. A fault in the bytes
// near the end therefore wins over a bad value near the start, and the one-pass decoder, which
// meets the bad value first, has to report the same error.
Result<Manifest> generated_road(const std::string& bytes) {
  auto m = VIMRA_TRY(io::decode_record<pb::Manifest>(bytes));
  return Manifest::from_protobuf(std::move(m));
}

// The decoder gets a view of exactly bytes.size() bytes. A test that wants readable bytes after a
// nested record has to put them into the string itself, as the cases with a trailing field 42 do.
Result<Manifest> one_pass(const std::string& bytes) {
  return Manifest::decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The display text without the place in the code that made the error.
std::string without_location(const VimraError& e) {
  std::string text = e.to_string();
  if (auto loc = e.location()) {
    const std::string l = loc->to_string();
    // The two roads raise their errors at different places in the code, so the location would make
    // equal errors look different. The last occurrence is the one erased, which leaves the same
    // characters alone if they also stand earlier in the message.
    if (size_t at = text.rfind(l); at != std::string::npos) text.erase(at, l.size());
  }
  return text;
}

std::string schema_bytes(const Schema& s) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Protobuf gives map entries no fixed order when it serializes. Without this setting two equal
  // schemas with several metadata entries could give different bytes, and the comparison of the
  // two roads would fail by chance.
  coded.SetSerializationDeterministic(true);
  datafile::schema_to_message(s).SerializeToCodedStream(&coded);
  return out;
}

// Both roads agree on `bytes`; returns whether they decoded it.
bool expect_same(const std::string& bytes, const std::string& what) {
  // The trace adds the case's name to each failure recorded in this function; the checks below
  // would otherwise give the same lines for hundreds of different inputs.
  SCOPED_TRACE(what);
  auto a = generated_road(bytes);
  auto b = one_pass(bytes);
  // The text after << is evaluated only when the check fails, that is when exactly one road
  // decoded. If `a` holds a value the error must be in `b`, and the other way round, so error() is
  // not called on a success.
  EXPECT_EQ(a.has_value(), b.has_value()) << (a ? without_location(b.error()) : without_location(a.error()));
  // The values can be compared only when both roads have one. Kind and text of the errors are
  // compared when both failed; when just one failed, the check above has already recorded it.
  if (!a || !b) {
    if (!a && !b) {
      EXPECT_EQ(a.error().kind(), b.error().kind());
      EXPECT_EQ(without_location(a.error()), without_location(b.error()));
    }
    return false;
  }
  // Messages are compared rather than serialized bytes, so the order of map entries does not
  // matter. The checks that follow look at the decoded objects themselves, including the row
  // offsets and the default class schema, which are read through methods of the manifest.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a->to_protobuf(), b->to_protobuf()));
  EXPECT_EQ(*a->fragments, *b->fragments);
  EXPECT_EQ(a->fragment_row_offsets(), b->fragment_row_offsets());
  EXPECT_EQ(a->timestamp_ns, b->timestamp_ns);
  EXPECT_EQ(a->config, b->config);
  EXPECT_EQ(a->schema.metadata, b->schema.metadata);
  EXPECT_EQ(schema_bytes(a->schema), schema_bytes(b->schema));
  EXPECT_EQ(schema_bytes(a->default_class_schema()), schema_bytes(b->default_class_schema()));
  // True means that both roads decoded, not that the results were equal: the checks above do not
  // stop the function, they only mark the test as failed. Callers that must stop early ask
  // HasFailure().
  return true;
}

// Every field of every record set, some to values that only a present field can hold.
Manifest everything_set() {
  Manifest m;
  Field point;
  point.name = "point";
  // Id 0 is given on purpose, and `x` below names it as its parent. A decoder that took a zero id
  // or parent for a missing one would lose the link between the two fields.
  point.id = 0;
  point.logical_type = LogicalType("struct");
  point.nullable = true;
  point.metadata = {{"unit", "m"}};
  Field x;
  x.name = "x";
  x.id = 1;
  x.parent_id = 0;
  x.logical_type = LogicalType("float");
  point.children = {x};
  Field blob;
  blob.name = "blob";
  blob.id = 2;
  blob.logical_type = LogicalType("large_binary");
  blob.storage_class = StorageClass::Blob;
  blob.unenforced_primary_key = true;
  m.schema.fields = {point, blob};
  m.schema.metadata = {{"owner", "sorvi"}, {"empty", ""}};
  std::vector<Fragment> fragments;
  for (uint64_t i = 0; i < 4; ++i) {
    Fragment f;
    // The ids are 0, 3, 6 and 9, so an id differs from the position in the list for all but the
    // first fragment.
    f.id = i * 3;
    // The third fragment has no row count, which keeps "unknown" apart from a number. The others
    // have 100, 101 and 103 rows; the offsets expected in the first test are worked out from
    // these.
    f.physical_rows = i == 2 ? std::nullopt : std::optional<uint64_t>(100 + i);
    // The list holds -1 beside real ids, which takes ten bytes on the wire, and the first
    // fragment's file size is 0, which its other files do not share.
    f.files = {DataFile{"data/" + std::to_string(i) + ".vimra", {0, 1, -1}, {0, 1, 2}, 2, 0, i * 1000}};
    if (i == 1) f.files.push_back(DataFile{"data/blob.vimra", {2}, {0}, 2, 0, 0});
    // Fragments 1 and 3 get a deletion file, one of each type. The first says that 5 rows are
    // deleted; the second leaves the count out, so the fragment's number of rows cannot be told
    // although its physical rows are known.
    if (i % 2 == 1)
      f.deletion_file = DeletionFile{7, i, i == 1 ? DeletionFileType::Bitmap : DeletionFileType::Array,
                                     i == 3 ? std::nullopt : std::optional<uint64_t>(5)};
    // The length is given because the bytes begin with zero, where a plain literal would end. The
    // 0xff byte is not valid UTF-8, so the field has to be read as raw bytes and not as text.
    if (i == 0) f.row_id_meta = RowIdMeta::inline_bytes(std::string("\x00\x01\xff", 3));
    if (i == 1) f.row_id_meta = RowIdMeta::external(ExternalFile{"rows.bin", 12, 34});
    fragments.push_back(std::move(f));
  }
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  m.version = 17;
  m.writer_version = WriterVersion{"vimra", "0.33.0"};
  m.version_aux_data = 5;
  m.index_section = 0;
  // This is a negative time, a little over 1.5 seconds below zero, held as the two's complement in
  // an unsigned 128-bit number. It makes both roads handle negative seconds together with a part
  // of a second.
  m.timestamp_ns = static_cast<unsigned __int128>(static_cast<__int128>(-1'500'000'001));
  m.tag = "release";
  m.reader_feature_flags = 1;
  m.writer_feature_flags = 9;
  m.max_fragment_id = 0;
  m.transaction_file = "17-abc.txn";
  m.next_row_id = 400;
  m.data_storage_format = DataStorageFormat{"vimra", "2.0"};
  m.config = {{"vimra.auto_cleanup.interval", "20"}, {"k", ""}};
  m.blob_dataset_version = 3;
  return m;
}

// The order of map entries in the result is not fixed, which is harmless here because a test hands
// the same string to both roads and does not compare two calls of this function.
std::string bytes_of(const Manifest& m) { return m.to_protobuf().SerializeAsString(); }

TEST(ManifestWire, RecordsWrittenByTheEngineDecodeAlike) {
  Manifest fresh = Manifest::create(everything_set().schema, std::make_shared<const std::vector<Fragment>>(),
                                    DataStorageFormat::of(VimraFileVersion::V2_1), std::nullopt);
  EXPECT_TRUE(expect_same("", "empty"));
  EXPECT_TRUE(expect_same(bytes_of(everything_set()), "every field"));
  EXPECT_TRUE(expect_same(bytes_of(fresh), "fresh"));
  // Agreement alone would also hold if both roads dropped the same data. The manifest is therefore
  // also checked against numbers worked out by hand from everything_set().
  auto decoded = one_pass(bytes_of(everything_set()));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->fragments->size(), 4u);
  EXPECT_EQ(decoded->fragments->at(1).files.size(), 2u);
  // Fragment 0 adds 100 rows and fragment 1 adds 101 - 5 = 96, which gives 196. Fragment 2 has no
  // row count and fragment 3 a deletion file without a count, so both add 0. The list has one
  // entry more than there are fragments, the last being the total.
  EXPECT_EQ(decoded->fragment_row_offsets(), (std::vector<uint64_t>{0, 100, 196, 196, 196}));
}

TEST(ManifestWire, RecordsPastTheInlineRoomDecodeWholeAndCopiesOutliveTheirBytes) {
  // Data files and field lists at, just past and far past the room a record keeps inline,
  // with ids of several varint bytes, and paths at and past the inline text's length.
  std::vector<int32_t> many_ids;
  // The values run 0, 1000, 2000, -3, 4000 and so on. They take one, two, three or, when negative,
  // ten bytes, and they do not follow each other by one, so the list cannot be a run of the shared
  // table.
  for (int32_t i = 0; i < 40; ++i) many_ids.push_back(i % 3 == 0 ? -i : i * 1000);
  std::vector<Fragment> fragments;
  for (uint64_t n_files : {1u, 2u, 5u}) {
    Fragment f;
    f.id = n_files;
    f.physical_rows = 10 * n_files;
    for (uint64_t k = 0; k < n_files; ++k) {
      DataFile d;
      // The first path is one character shorter than the inline room, the second fills it, and
      // those after it go past it by one, two and three. Each file has its own letter, so a
      // mixed-up path shows: the fifth is made of 'e', as checked further down.
      d.path = std::string(SmallString::inline_capacity + k - 1, static_cast<char>('a' + k));
      // The number of ids steps over the inline room in the same way as the path's length, from
      // one below it to three past it. The minimum keeps the end iterator within `many_ids`.
      const size_t ids = FieldIds::inline_capacity + k - 1;
      d.fields.assign(many_ids.begin(), many_ids.begin() + static_cast<ptrdiff_t>(std::min(ids, many_ids.size())));
      // The columns count up from 0, so one data file can hold a run in one list and a mix of
      // unrelated values in the other.
      for (size_t c = 0; c < d.fields.size(); ++c) d.column_indices.push_back(static_cast<int32_t>(c));
      d.file_major_version = 2;
      d.file_size_bytes = 4096 + k;
      f.files.push_back(d);
    }
    fragments.push_back(std::move(f));
  }
  fragments.back().files.back().fields = many_ids;
  // The row-id slot lives in a block of its own: a copy must have its own block too.
  fragments.back().row_id_meta = RowIdMeta::inline_bytes(std::string(40, '\x07'));
  fragments.front().row_id_meta = RowIdMeta::external(ExternalFile{std::string(40, 'r'), 1, 2});
  Manifest m = everything_set();
  m.fragments = std::make_shared<const std::vector<Fragment>>(fragments);
  m.reader_feature_flags = 0;
  std::string bytes = bytes_of(m);
  // An assertion, as the rest of the test needs a record that decodes; it would say nothing about
  // copies otherwise.
  ASSERT_TRUE(expect_same(bytes, "past the inline room"));

  std::vector<Fragment> copies;
  std::optional<Fragment> one;
  {
    // The decoded manifest lives only within this block. When it ends, the list and its records
    // are gone, and what is compared afterwards can rest only on the memory of the copies.
    auto decoded = one_pass(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_EQ(*decoded->fragments, fragments);
    copies = decoded->fragments->to_vector();
    one = decoded->fragments->back();
  }
  // Nothing of the copies may point into the record or the decoded list.
  std::fill(bytes.begin(), bytes.end(), '\xaa');
  // The overwriting above comes first because shrink_to_fit is only a request: even if the memory
  // stays, a view left pointing into it would now read 0xaa instead of the old text.
  bytes.clear();
  bytes.shrink_to_fit();
  EXPECT_EQ(copies, fragments);
  EXPECT_EQ(*one, fragments.back());
  EXPECT_EQ(one->files.at(4).fields.size(), many_ids.size());
  EXPECT_EQ(one->files.at(4).path, std::string(SmallString::inline_capacity + 3, 'e'));
  // The change is made in a second copy, and `one` is looked at after each step. Two copies
  // sharing one row-id block would show the 'x' in both, and the reset would take the value from
  // both.
  Fragment changed = *one;
  std::get<std::string>(changed.row_id_meta->value)[0] = 'x';
  EXPECT_EQ(std::get<std::string>(one->row_id_meta->value), std::string(40, '\x07'));
  EXPECT_FALSE(changed == *one);
  changed.row_id_meta.reset();
  EXPECT_TRUE(one->row_id_meta.has_value());
}

// The small vector against std::vector: the same operations give the same elements across
// the move from the inline room to the heap and back through copies and moves.
TEST(SmallRecords, SmallVectorDoesWhatAStandardVectorDoes) {
  // A fixed seed gives the same operations on each run, so a failing step number can be reached
  // again.
  std::mt19937 rng(7);
  using Small = SmallVector<std::string, 2>;
  Small small;
  std::vector<std::string> reference;
  auto same = [&](const Small& s) { return std::equal(s.begin(), s.end(), reference.begin(), reference.end()); };
  for (int step = 0; step < 4000; ++step) {
    const std::string value = "value number " + std::to_string(step);  // past the standard string's own room
    // The position may be equal to the size, which is valid for an insert and for a resize but not
    // for an erase; the erase below therefore checks it again.
    const size_t at = reference.empty() ? 0 : rng() % (reference.size() + 1);
    switch (rng() % 10) {
      case 0:
      case 1: small.push_back(value); reference.push_back(value); break;
      case 2: small.insert(small.begin() + at, value); reference.insert(reference.begin() + at, value); break;
      case 3:
        if (!reference.empty()) {
          // Our own elements appended to ourselves, also when that moves them to the heap.
          small.insert(small.end(), small.begin(), small.begin() + 1);
          reference.push_back(std::string(reference.front()));  // a std::vector may not take its own
        }
        break;
      case 4:
        if (at < reference.size()) {
          small.erase(small.begin() + at);
          reference.erase(reference.begin() + at);
        }
        break;
      case 5:
        // The predicate picks by length, which removes groups scattered over the list rather than
        // one element. In step 9, where step % 3 is 0, it takes out the texts of 15 characters,
        // those made in steps 10 to 99 if it came later in the run.
        erase_if(small, [&](const std::string& v) { return v.size() % 3 == static_cast<size_t>(step % 3); });
        std::erase_if(reference, [&](const std::string& v) { return v.size() % 3 == static_cast<size_t>(step % 3); });
        break;
      case 6: {
        // The copy is compared while the source still exists, then moved back over it, which
        // covers move assignment onto a list that still holds elements.
        Small copy = small;
        ASSERT_TRUE(same(copy));
        small = std::move(copy);
        break;
      }
      case 7: {
        // The source of the move has to be empty and still usable, as the next line assigns to it
        // again, this time by copy.
        Small moved(std::move(small));
        EXPECT_TRUE(small.empty());
        small = moved;
        break;
      }
      // Since `at` is at most the current size, this shortens the list or leaves it; it does not
      // add elements.
      case 8: small.resize(at); reference.resize(at); break;
      case 9:
        // The list is cleared only in one of eight of these turns, so it has time to grow onto the
        // heap. The other turns add its own first element, which the list must copy before it lets
        // go of the old storage when it grows.
        if (rng() % 8 == 0) {
          small.clear();
          reference.clear();
        } else if (!reference.empty()) {
          small.emplace_back(small.front());
          reference.emplace_back(reference.front());
        }
        break;
    }
    ASSERT_TRUE(same(small)) << "step " << step;
    // Capacity tells where the elements are: a list on the heap must have a capacity other than
    // the inline one, and a list in its own room must have exactly that one.
    ASSERT_EQ(small.is_inline(), small.capacity() == Small::inline_capacity);
  }
}

// Id lists against std::vector: the same changes give the same values whether the list is
// a run of the shared table, inline or on the heap, and a copy holds a heap block exactly
// when its values are more than two and no run of the table.
TEST(SmallRecords, FieldIdsDoWhatAStandardVectorDoes) {
  // This is the expected storage worked out from the values alone. {5, 6, 7} is a run from 5 and 5
  // + 3 = 8 is within the limit, so it needs no block; {5, 7, 8} breaks at the second value and
  // needs one. A run may end at kRunLimit - 1, and the sum is made in 64 bits so that it cannot
  // overflow.
  const auto needs_heap = [](const std::vector<int32_t>& v) {
    if (v.size() <= FieldIds::inline_capacity) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != v[0] + static_cast<int32_t>(i)) return true;
    }
    return v[0] < 0 || v[0] + static_cast<int64_t>(v.size()) > FieldIds::kRunLimit;
  };
  std::mt19937 rng(11);
  FieldIds ids;
  std::vector<int32_t> reference;
  // Values near the ends of the table and past them, negative ones, and the next of a run.
  const int32_t starts[] = {0, 1, 7, FieldIds::kRunLimit - 3, FieldIds::kRunLimit - 1, FieldIds::kRunLimit, -2};
  for (int step = 0; step < 6000; ++step) {
    const int32_t start = starts[rng() % std::size(starts)];
    switch (rng() % 9) {
      case 0:
      case 1: {
        // Three of four pushes to a list that is not empty add the value after the last one.
        // Purely random values would hardly ever form a run, and runs of the shared table would go
        // untested.
        const int32_t v = reference.empty() || rng() % 4 == 0 ? start : reference.back() + 1;
        ids.push_back(v);
        reference.push_back(v);
        break;
      }
      case 2: {
        reference.clear();
        const size_t n = rng() % 12;
        // Each value has a chance of one in five to be -7, so the lists of up to 11 values are
        // sometimes whole runs and sometimes broken at the start, the middle or the end.
        for (size_t i = 0; i < n; ++i) reference.push_back(rng() % 5 == 0 ? -7 : start + static_cast<int32_t>(i));
        if (rng() % 2 == 0) {
          ids.assign(reference.begin(), reference.end());
        } else {
          ids = reference;
        }
        break;
      }
      case 3:
        if (!reference.empty()) {
          const size_t at = rng() % reference.size();
          // Half of the time the value written is the one already there. The list must stay equal
          // then too, whether it owns its values or points into the shared table.
          const int32_t v = rng() % 2 == 0 ? reference[at] : start;
          ids.set(at, v);
          reference[at] = v;
        }
        break;
      case 4:
        if (!reference.empty()) {
          ids.pop_back();
          reference.pop_back();
        }
        break;
      case 5: {
        // The new size is 0 to 9 whatever the old one was, so this both cuts lists and fills them
        // up with `start`, which makes a repeated value and so ends a run.
        const size_t n = rng() % 10;
        ids.resize(n, start);
        reference.resize(n, start);
        break;
      }
      case 6: {
        // Our own values appended to ourselves.
        const size_t n = std::min<size_t>(ids.size(), 3);
        ids.append(ids.data(), n);
        reference.insert(reference.end(), reference.begin(), reference.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
      case 7: {
        FieldIds moved(std::move(ids));
        EXPECT_TRUE(ids.empty());
        ids = FieldIds(moved);
        break;
      }
      case 8:
        if (rng() % 8 == 0) {
          ids.clear();
          reference.clear();
        }
        break;
    }
    ASSERT_EQ(ids, reference) << "step " << step;
    ASSERT_EQ(ids.to_vector(), reference);
    // Storage is checked on a fresh copy because its values alone decide it. `ids` has been
    // through pushes, cuts and changes, and where its values lie may depend on them.
    const FieldIds copy = ids;
    ASSERT_EQ(copy, reference);
    ASSERT_EQ(copy.owns_heap(), needs_heap(reference)) << "step " << step;
    ASSERT_EQ(copy == ids, true);
  }
  // A run keeps pointing into the shared table, whatever happens to the list it was read
  // from; a changed value leaves the table as it was.
  FieldIds run = {0, 1, 2, 3, 4, 5};
  FieldIds other = run;
  other.set(2, 9);
  EXPECT_EQ(other, (std::vector<int32_t>{0, 1, 9, 3, 4, 5}));
  EXPECT_EQ(run, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(FieldIds({0, 1, 2, 3, 4, 5}), run);
  EXPECT_FALSE(run.owns_heap());
}

// The four texts are an empty one, a short one, one that just fills the inline room and one a
// character longer, so both sides of the border are met as source and as target of each
// assignment.
TEST(SmallRecords, SmallStringKeepsItsTextAcrossTheInlineRoom) {
  const std::string longest_inline(SmallString::inline_capacity, 'x');
  const std::string on_heap(SmallString::inline_capacity + 1, 'y');
  for (const std::string& text : {std::string(), std::string("a.vimra"), longest_inline, on_heap}) {
    SmallString s = text;
    EXPECT_EQ(s, text);
    // strlen finds the end by the zero byte, so this checks that c_str() is terminated, also for
    // the text that fills the inline room completely.
    EXPECT_EQ(std::strlen(s.c_str()), text.size());
    EXPECT_EQ(s.is_inline(), text.size() <= SmallString::inline_capacity);
    SmallString copy = s;
    SmallString moved = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(copy, moved);
    // Replaced by a piece of itself, and by texts on the other side of the room.
    moved = std::string_view(moved).substr(moved.size() / 2);
    // The assigned piece lay inside the string that was being replaced. For the longest text that
    // piece is short enough for the inline room, so it has to be read before the old heap block is
    // given up.
    EXPECT_EQ(moved, text.substr(text.size() / 2));
    // The same string goes from its first text to one that fills the room, to one on the heap and
    // back to a single character, so each kind of storage is replaced by the other.
    for (const std::string& other : {longest_inline, on_heap, std::string("b")}) {
      copy = other;
      EXPECT_EQ(copy, other);
      EXPECT_EQ(std::string(copy), other);
      EXPECT_EQ(fmt::format("{}", copy), other);
    }
  }
}

TEST(ManifestWire, ManifestFilesOfManyFragmentsLoadAsTheGeneratedParserReadsThem) {
  // 3,000 fragments: the frame lies before the 64 KiB tail and the loader's 4 KiB block, so
  // both readers take the two-range road.
  Manifest m = everything_set();
  m.index_section.reset();
  std::vector<Fragment> many;
  for (size_t i = 0; i < 3000; ++i) {
    // The four fragments of everything_set() are repeated in turn, which keeps all their shapes in
    // the long list, and the ids are set anew so that no two are the same.
    Fragment f = m.fragments->at(i % 4);
    f.id = i;
    many.push_back(std::move(f));
  }
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(many));
  testing::Fixture fx;
  auto written = write_manifest(fx.store, m, std::nullopt, fx.path);
  ASSERT_TRUE(written) << written.error().to_string();
  // The size is asserted because the count of reads below holds only for a file that does not fit
  // into its last 64 KiB; a smaller one would be loaded with fewer requests.
  ASSERT_GT(written->size, 65536u);
  const std::string file = fx.bytes();
  const uint64_t position = testing::metadata_offset_of(file);
  // The record starts 4 bytes after `position` and ends 16 bytes before the end of the file. With
  // a file of 100,000 bytes and a position of 20,000 it would start at 20,004 and be 79,980 bytes
  // long.
  ASSERT_TRUE(expect_same(file.substr(position + 4, file.size() - position - 4 - 16), "the record"));
  auto reference = generated_road(file.substr(position + 4, file.size() - position - 4 - 16));
  ASSERT_TRUE(reference);

  ManifestLocation location;
  location.version = m.version;
  location.path = fx.path;
  location.size = written->size;
  VimraCache cache = VimraCache::no_cache();
  // The reset has to come after the write and directly before the load, since the number of gets
  // checked below is meant for this one load. No cache is used for the same reason.
  fx.reset();
  auto loaded = load_dataset_manifest(fx.store, location, "memory:///ds", cache);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The tail block, the frame's first block, then exactly the rest of the frame.
  EXPECT_EQ(fx.client->gets.load(), 3);
  // This second reader runs after the gets have been counted, so its own requests do not change
  // that number. Both results are then held against what the generated road reads from the same
  // file.
  auto read = read_manifest(fx.store, fx.path, written->size);
  ASSERT_TRUE(read) << read.error().to_string();
  for (const Manifest* got : {&*loaded, &*read}) {
    EXPECT_EQ(*got->fragments, *reference->fragments);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got->to_protobuf(), reference->to_protobuf()));
  }
}

TEST(ManifestWire, WireFormsAndMergeRules) {
  // A path and a major version are enough for a data file here. The shared piece keeps the version
  // the same among the files of a case, apart from the cases that are about versions.
  const std::string file = len(1, "a.vimra") + num(4, 2);
  struct Case {
    std::string what;
    std::string bytes;
  };
  // A group is closed by a key of its own field number with wire type 4. Group 99 holds a number
  // and an empty group 2, so a reader that skips to the first end key, without matching nested
  // groups, would stop too early.
  const std::string group = key(99, 3) + num(1, 5) + key(2, 3) + key(2, 4) + key(99, 4);
  // The ten-byte numbers and those past 32 bits check how a value is narrowed: (1 << 40) + 7 read
  // as a 32-bit id leaves 7. The pairs that end in a lone 0x18 put a key without its value after a
  // bad value, so the generated road fails on the bytes first. Two row counts of 1 << 63 add up to
  // 1 << 64, one more than 64 bits hold.
  for (const Case& c : std::vector<Case>{
           {"unknown fields of every wire type at every level",
            key(40, 1) + std::string(8, '\x01') + key(41, 5) + std::string(4, '\x02') + len(42, "zz") + group +
                len(2, num(1, 3) + key(9, 1) + std::string(8, '\0') + len(2, file + num(30, 1) + group) +
                           len(3, num(9, 9) + num(2, 4)) + len(6, len(1, "x") + num(8, 1))) +
                len(1, len(2, "f") + num(40, 1) + len(8, num(1, 4) + num(7, 7)) + len(10, len(1, "k") + num(3, 3))) +
                len(7, num(1, 3) + num(5, 5)) + len(13, len(1, "l") + num(3, 3)) + len(15, len(2, "2.1") + group) +
                len(16, len(1, "a") + num(3, 1) + len(2, "b"))},
           {"field ids packed, one by one, mixed, negative, past 32 bits",
            len(2, len(2, file + len(2, varint(1) + varint(300)) + num(2, static_cast<uint64_t>(-3)) + len(2, "") +
                              num(2, (1ull << 40) + 7) + len(3, varint(0)) + num(3, 1) + num(4, (1ull << 33) + 2) +
                              num(5, (1ull << 32)) + num(6, UINT64_MAX)))},
           {"a scalar given twice keeps the last, texts too", num(3, 1) + num(3, 9) + len(8, "old") + len(8, "new") +
                                                                  len(12, "a") + len(12, "") + num(11, 4) + num(11, 0) +
                                                                  num(17, 5) + num(17, 0) + num(6, 4) + num(6, 0)},
           {"nested records given twice merge",
            len(7, num(1, 10) + num(2, 20)) + len(7, num(2, 30)) + len(13, len(1, "lib")) + len(13, len(2, "1.2")) +
                len(15, len(1, "vimra")) + len(15, len(2, "2.1")) +
                len(2, len(3, num(1, 1) + num(4, 3)) + len(3, num(2, 8)) + len(6, len(1, "p")) +
                           len(6, num(2, 4) + num(3, 5)) + num(4, 9))},
           {"oneof members replace each other", len(2, len(5, "in") + len(6, len(1, "ext")) + num(4, 1)) +
                                                    len(2, len(6, len(1, "e")) + len(5, "i2")) +
                                                    len(2, len(5, "a") + len(5, "bb")) + len(2, len(5, ""))},
           {"map entries without key or value, repeated keys and entry fields",
            len(16, "") + len(16, len(1, "k")) + len(16, len(2, "v")) + len(16, len(1, "k") + len(2, "1")) +
                len(16, len(1, "k") + len(2, "2") + len(1, "j") + len(2, "3")) + len(5, len(2, "a\xff")) +
                len(5, len(1, "m") + len(2, "x") + len(2, "y"))},
           {"field records with every member, dictionary twice",
            len(1, num(1, 0) + len(2, "id") + num(3, 0) + num(4, static_cast<uint64_t>(-1)) + len(5, "int64") +
                       num(6, 2) + num(7, 3) + len(8, num(1, 100)) + len(8, num(2, 7)) + len(9, "ext.x") +
                       len(10, len(1, "k") + len(2, "v")) + len(11, "default") + num(12, 1)) +
                len(1, len(2, "n") + num(3, 1) + num(4, static_cast<uint64_t>(-1)) + len(5, "string") + num(7, 99)) +
                len(1,
                    len(2, "b") + num(3, 2) + num(4, static_cast<uint64_t>(-1)) + len(5, "binary") + len(11, "blob"))},
           {"ten-byte varints that end in 1", num(3, UINT64_MAX) + key(4, 0) + std::string(9, '\x80') + "\x01"},
           {"a deletion type no reader knows", len(2, len(3, num(1, 2)))},
           {"a deletion type no reader knows, then a decode fault", len(2, len(3, num(1, 2))) + "\x18"},
           {"a bad deletion type merged into a good one", len(2, len(3, num(1, 5)) + len(3, num(1, 1)))},
           {"row ids required and missing", num(9, 2) + len(2, len(5, "r")) + len(2, num(1, 1))},
           {"more deleted rows than rows", len(2, num(4, 3) + len(3, num(4, 4)))},
           {"more deleted rows than rows, then a decode fault", len(2, num(4, 3) + len(3, num(4, 4))) + "\x18"},
           {"more deleted rows than rows, then a deletion type no reader knows",
            len(2, num(4, 3) + len(3, num(4, 4))) + len(2, len(3, num(1, 2)))},
           {"rows past 64 bits", len(2, num(1, 1) + num(4, 1ull << 63)) + len(2, num(1, 2) + num(4, 1ull << 63))},
           {"rows past 64 bits, then more deleted rows than rows",
            len(2, num(4, UINT64_MAX)) + len(2, num(4, 1)) + len(2, num(4, 3) + len(3, num(4, 4)))},
           {"data files of two versions", len(2, len(2, num(4, 2)) + len(2, num(4, 2) + num(5, 1)))},
           {"an unknown data file version", len(2, len(2, num(4, 3)))},
           {"a field whose parent comes later", len(1, len(2, "c") + num(3, 1) + num(4, 5) + len(5, "int32"))},
           {"a field type that does not read",
            len(1, len(2, "v") + num(4, static_cast<uint64_t>(-1)) + len(5, "flaot"))},
           {"an unknown storage class",
            len(1, len(2, "v") + num(4, static_cast<uint64_t>(-1)) + len(5, "int32") + len(11, "cold"))},
       }) {
    // The result is not looked at, as the table mixes records that decode with records that fail;
    // what counts is that both roads do the same.
    expect_same(c.bytes, c.what);
  }
}

// Data files and fragments the common road reads and those it leaves to the general one,
// each with room after it for that road's fixed-size reads and without: both roads give
// the same records or the same error.
TEST(ManifestWire, DataFilesAndFragmentsOfEveryLayoutDecodeAlike) {
  const std::string ids = len(2, std::string("\x00\x01\x02\x03\x04\x05", 6));
  // The size takes four varint bytes, and the fields are in rising order of their numbers, major
  // version, minor version and size. Cases that leave this order or repeat a field are listed
  // beside it.
  const std::string tail = num(4, 2) + num(5, 1) + num(6, 4'000'123);
  struct Case {
    std::string what;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"as the engine writes it", len(1, "0001-ab.vimra") + ids + len(3, std::string("\x00\x7f", 2)) + tail},
           {"an empty record", ""},
           {"a path only", len(1, "p")},
           {"an empty path and empty lists", len(1, "") + len(2, "") + len(3, "") + tail},
           {"a path of UTF-8 past ASCII", len(1, "donn\xc3\xa9" "es.vimra") + ids + tail},
           {"a path that is not UTF-8", len(1, "a\xff.vimra") + ids + tail},
           {"a path as long as the inline room", len(1, std::string(SmallString::inline_capacity, 'x')) + ids},
           {"a path past the inline room", len(1, std::string(SmallString::inline_capacity + 1, 'x')) + ids},
           {"eight ids and nine", len(2, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)) +
                                      len(3, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9))},
           {"an id of two varint bytes", len(1, "a") + len(2, "\x01" + varint(300)) + tail},
           {"an id that never ends", len(1, "a") + len(2, "\x01\x80") + tail},
           {"ids given one by one", len(1, "a") + num(2, 1) + num(2, 2) + tail},
           {"ids given twice", len(1, "a") + ids + ids + tail},
           {"fields out of order", num(4, 2) + len(1, "a") + ids},
           {"a path given twice", len(1, "a") + len(1, "bb") + ids},
           {"an unknown field", len(1, "a") + ids + num(9, 1) + tail},
           {"a size of ten varint bytes", len(1, "a") + num(6, UINT64_MAX)},
           {"a version past 32 bits", len(1, "a") + num(4, (1ull << 32) + 2)},
           {"a size that runs past the record's end", len(1, "a") + key(6, 0) + "\x80"},
           {"a path that runs past the record's end", key(1, 2) + "\x05" + "ab"},
           {"a length of two bytes", key(1, 2) + varint(2) + "ab" + key(2, 2) + "\x81\x00"},
       }) {
    // The field 42 that follows gives 64 bytes and more of readable data after the nested records.
    // A size cut to the single byte 0x80 would then run on into the next key, 0xd2 0x02, and look
    // like a complete number, so the decoder must stop at the nested record's end.
    const std::string bytes = len(2, num(1, 1) + len(2, c.body)) + len(42, std::string(64, 'p'));
    expect_same(bytes, c.what);
    // Here the string ends with the data file, so a read of a fixed number of bytes would go past
    // it, and the decoder has to take a way that does not need the room.
    expect_same(len(2, num(1, 1) + len(2, c.body)), c.what + ", at the record's end");
  }
  const std::string file = len(2, len(1, "0001-ab.vimra") + ids + len(3, std::string("\x00\x01", 2)) + tail);
  const std::string deletion = len(3, num(1, 1) + num(2, 7) + num(3, 9) + num(4, 3));
  for (const Case& c : std::vector<Case>{
           {"a fragment as the engine writes it", num(1, 5) + file + deletion + num(4, 1000)},
           {"an empty fragment", ""},
           {"two data files and none", num(1, 5) + file + file + num(4, 10)},
           {"a deletion without counts", num(1, 5) + file + len(3, "") + num(4, 10)},
           {"a deletion of an unknown type", num(1, 5) + file + len(3, num(1, 5)) + num(4, 10)},
           {"a deletion with its fields out of order", file + len(3, num(3, 9) + num(1, 1)) + num(4, 10)},
           {"more deleted rows than rows", file + len(3, num(4, 11)) + num(4, 10)},
           {"a deletion that runs past the fragment's end", file + key(3, 2) + "\x05" + num(1, 1)},
           {"two deletions", file + deletion + len(3, num(4, 1)) + num(4, 10)},
           {"rows before the data file", num(4, 10) + file},
           {"an id given twice", num(1, 5) + num(1, 6) + file},
           {"an unknown field", num(1, 5) + file + num(9, 1) + num(4, 10)},
           {"row ids inline", num(1, 5) + file + num(4, 10) + len(5, "\x01")},
           {"a data file of a two-byte length", num(1, 5) + len(2, len(1, std::string(140, 'x')) + ids) + num(4, 10)},
           {"a data file left to the general road", num(1, 5) + len(2, num(4, 2) + len(1, "a")) + file},
           {"a data file that is damaged", num(1, 5) + file + len(2, len(1, "a") + key(2, 2) + "\x09")},
       }) {
    // The fragment is written twice, so the second one is decoded with an equal one already in the
    // list and, where the body is damaged, the first fault has to be the one reported.
    const std::string bytes = len(2, c.body) + len(2, c.body) + len(42, std::string(64, 'p'));
    expect_same(bytes, c.what);
    expect_same(len(2, c.body), c.what + ", at the record's end");
  }
  // Ids, row counts and sizes of every varint length, each the last field of its record
  // too, and cut one byte short.
  for (uint64_t n : std::vector<uint64_t>{0, 127, 128, 16383, 16384, (1ull << 21) - 1, 1ull << 21,
                                          (1ull << 28) - 1, 1ull << 28, 1ull << 35, UINT64_MAX}) {
    // The values chosen lie on both sides of the borders between lengths: 127 takes one byte and
    // 128 two, 16383 two and 16384 three, (1 << 21) - 1 three and 1 << 21 four. UINT64_MAX takes
    // the full ten.
    const std::string sized = len(2, len(1, "0001-ab.vimra") + ids + num(4, 2) + num(6, n));
    // The deletion's count is the same as the fragment's row count, which is the largest number
    // that is not more than the rows. A larger count would turn these into tests of the error
    // instead of the number's length.
    for (const Case& c : std::vector<Case>{
             {"an id", num(1, n) + file + num(4, 10)},
             {"rows", num(1, 5) + file + num(4, n)},
             {"a size", num(1, 5) + sized + num(4, 10)},
             {"a deletion's counts", num(1, 5) + file + len(3, num(2, n) + num(3, n) + num(4, n)) + num(4, n)},
         }) {
      const std::string what = c.what + " of " + std::to_string(n);
      expect_same(len(2, c.body) + len(42, std::string(64, 'p')), what);
      expect_same(len(2, c.body), what + ", at the record's end");
      // Followed by a byte that would end the number, were the record's end not checked.
      expect_same(len(2, c.body.substr(0, c.body.size() - 1)) + num(3, 5), what + ", cut short");
    }
  }
}

// A decoded list whose records own no heap block is freed without running each record's
// destructor; one record holding a block of its own, whichever road read it, keeps them all.
TEST(ManifestWire, DecodedListsSkipTheRecordsDestructorsOnlyWhenNoneOwnsAHeapBlock) {
  // Three ids are more than a list keeps inline, but 0, 1, 2 is a run of the shared table, so a
  // record with them still owns no heap block.
  const std::string ids = len(2, std::string("\x00\x01\x02", 3));
  const std::string tail = num(4, 2) + num(5, 0) + num(6, 4096);
  const std::string file = len(2, len(1, "0001-ab.vimra") + ids + len(3, std::string("\x00\x01\x02", 3)) + tail);
  // Nine equal ids are neither few enough for the inline room nor a run, so a list of them needs a
  // block of its own.
  const std::string nine(9, '\x01');
  struct Case {
    std::string what;
    std::string body;
    // The expected answer for this one fragment. Since it shares a chunk with a plain fragment
    // that owns nothing, it is also the answer for the chunk.
    bool owns_heap;
  };
  for (const Case& c : std::vector<Case>{
           {"as the engine writes it", num(1, 5) + file + num(4, 10), false},
           {"a deletion record", num(1, 5) + file + len(3, num(1, 0) + num(4, 2)) + num(4, 10), false},
           {"no data file", num(1, 5) + num(4, 10), false},
           {"inline, read by the general road", num(4, 10) + num(1, 5) + file, false},
           {"a path past the inline room",
            num(1, 5) + len(2, len(1, std::string(SmallString::inline_capacity + 1, 'x')) + ids + tail) + num(4, 10),
            true},
           {"a long path, read by the general road",
            num(4, 10) + len(2, len(1, std::string(SmallString::inline_capacity + 1, 'x')) + ids + tail), true},
           {"nine field ids", num(1, 5) + len(2, len(1, "a") + len(2, nine) + tail) + num(4, 10), true},
           {"nine columns", num(1, 5) + len(2, len(1, "a") + ids + len(3, nine) + tail) + num(4, 10), true},
           {"two data files", num(1, 5) + file + file + num(4, 10), true},
           {"row ids inline", num(1, 5) + file + num(4, 10) + len(5, "\x01"), true},
           {"row ids in a file", num(1, 5) + file + num(4, 10) + len(6, len(1, "rows") + num(3, 4)), true},
       }) {
    SCOPED_TRACE(c.what);
    const std::string plain = len(2, num(1, 1) + file + num(4, 10));
    // Room past the records lets the fast road read them.
    const std::string room = len(42, std::string(64, 'p'));
    // The record in question comes last, then first, then last again without readable bytes after
    // it. A decoder that set the mark from the latest record only, or only on one of its roads,
    // would fail one of the three.
    for (const std::string& bytes : {plain + len(2, c.body) + room, len(2, c.body) + plain + room,
                                     plain + len(2, c.body)}) {
      ASSERT_TRUE(expect_same(bytes, c.what));
      auto decoded = one_pass(bytes);
      // The mark belongs to a chunk, so both fragments must be in the same one for the next check
      // to mean what it says.
      ASSERT_TRUE(decoded && decoded->fragments->chunk_count() == 1);
      EXPECT_EQ(releases_without_destructors(decoded->fragments->chunk(0)), !c.owns_heap);
    }
  }
  // A list made otherwise keeps the destructors.
  Manifest m = everything_set();
  EXPECT_FALSE(releases_without_destructors(m.fragments->chunk(0)));
}

// A list is decoded into chunks made as they fill: lengths on each side of a chunk's end
// give the records, row totals and errors of the generated parser, each chunk keeps no
// room it does not use, and a record owning a heap block keeps the destructors of its own
// chunk only.
TEST(ManifestWire, ListsAcrossChunkEndsDecodeAlike) {
  const std::string file =
      len(2, len(1, "0001-ab.vimra") + len(2, std::string("\x00\x01\x02", 3)) +
                 len(3, std::string("\x00\x01\x02", 3)) + num(4, 2) + num(6, 4096));
  const std::string long_path =
      len(2, len(1, std::string(SmallString::inline_capacity + 1, 'x')) + num(4, 2) + num(6, 1));
  const std::string room = len(42, std::string(64, 'p'));
  for (size_t n : {size_t{255}, size_t{256}, size_t{257}, size_t{600}}) {
    // `n` itself is past the last index, so in that turn no fragment gets the long path. The
    // others put it first, last, or at 300, which is skipped for the lists shorter than that and
    // so tested only with 600.
    for (size_t heap_at : {n, size_t{0}, n - 1, size_t{300}}) {
      if (heap_at > n) continue;
      SCOPED_TRACE(fmt::format("{} fragments, a heap block at {}", n, heap_at));
      std::string bytes;
      for (size_t i = 0; i < n; ++i) {
        // Every third fragment has one deleted row, with the type alternating between 0 and 1, so
        // the totals below depend on the deletions as well as on the row counts.
        const std::string deletion = i % 3 == 0 ? len(3, num(1, i % 2) + num(2, 4) + num(4, 1)) : "";
        bytes += len(2, num(1, i) + (i == heap_at ? long_path : file) + deletion + num(4, 10 + i % 7));
      }
      ASSERT_TRUE(expect_same(bytes + room, "the list"));
      auto decoded = one_pass(bytes + room);
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      const FragmentSeq& list = *decoded->fragments;
      ASSERT_EQ(list.size(), n);
      uint64_t rows = 0;
      for (size_t i = 0; i < n; ++i) {
        // The running sum is built from the fragments one by one. Fragment 0 has 10 - 1 = 9 rows,
        // 1 has 11, 2 has 12 and 3 has 13 - 1 = 12, so the rows before fragments 1, 2 and 3 are 9,
        // 20 and 32. The sum has to go on across the chunks.
        ASSERT_EQ(list.rows_before(i), rows) << i;
        rows += list[i].num_rows().value_or(0);
      }
      EXPECT_EQ(list.rows(), rows);
      size_t first = 0;
      for (size_t c = 0; c < list.chunk_count(); ++c) {
        const auto& chunk = *list.chunk(c);
        EXPECT_EQ(chunk.size(), chunk.capacity());
        // The chunk covers the indices from `first` up to but not including first + chunk.size().
        // With a block at 300 in a list of 600, just the chunk around that index may keep its
        // destructors; with heap_at equal to n no chunk does.
        const bool holds_heap = heap_at >= first && heap_at < first + chunk.size();
        EXPECT_EQ(releases_without_destructors(list.chunk(c)), !holds_heap) << "chunk " << c;
        first += chunk.size();
      }
      // A fault in the last record fails the whole list.
      EXPECT_FALSE(one_pass(bytes + len(2, len(3, num(1, 2)))));
      // This fault is one of meaning, 2 deleted rows out of 1, and not of the bytes. Both roads
      // must describe it in the same way although it comes after hundreds of good fragments.
      expect_same(bytes + len(2, num(4, 1) + len(3, num(4, 2))), "more deleted rows than rows at the end");
    }
  }
}

// A data file's field ids, columns and versions are taken from the one before when their
// bytes are the same: a data file whose bytes start as its predecessor's and go on
// otherwise (more lists, the lists given again, fields past the size, a long path) still
// decodes as the generated parser reads it.
TEST(ManifestWire, DataFilesSharingTheirPredecessorsIdsDecodeAlike) {
  const std::string path = len(1, "0001-ab.vimra");
  const std::string fields = len(2, std::string("\x00\x01\x02\x03", 4));
  const std::string columns = len(3, std::string("\x00\x01\x02\x03", 4));
  const std::string versions = num(4, 2) + num(5, 0);
  const std::string size = num(6, 4'000'123);
  const std::string engine = path + fields + columns + versions + size;
  struct Case {
    std::string what;
    std::string first;
    std::string second;
  };
  for (const Case& c : std::vector<Case>{
           {"the same data file", engine, engine},
           {"another size", engine, path + fields + columns + versions + num(6, 7)},
           {"no size", engine, path + fields + columns + versions},
           {"columns after fields alone", path + fields + size, engine},
           {"versions after lists alone", path + fields + columns, engine},
           {"the fields given again", engine, path + fields + columns + versions + fields + size},
           {"columns one by one after", path + fields + size, path + fields + num(3, 1) + num(3, 2) + size},
           {"an unknown field past the size", engine, engine + num(9, 1)},
           {"a path past the inline room", engine, len(1, std::string(60, 'x')) + fields + columns + versions + size},
           {"no path", engine, fields + columns + versions + size},
           {"a larger minor version", engine, path + fields + columns + num(4, 2) + num(5, 300) + size},
       }) {
    // The order first, second, first lets each of the two data files follow the other, so what was
    // taken over from one must not leak into the next. The files stand in different fragments: the
    // one before is the one decoded last, not a neighbour in the same fragment.
    const std::string fragments = len(2, num(1, 1) + len(2, c.first) + num(4, 10)) +
                                  len(2, num(1, 2) + len(2, c.second) + num(4, 10)) +
                                  len(2, num(1, 3) + len(2, c.first) + num(4, 10));
    expect_same(fragments + len(42, std::string(64, 'p')), c.what);
    expect_same(fragments, c.what + ", at the record's end");
  }
}

// Runs of fragments of one form each (the same fields at the same places with values of
// the same lengths, only the numbers and the path's characters differing), one form after
// another and forms taking turns: the records after the first of a form decode as that
// form's first does, and a record that differs from its form anywhere, even by one bit,
// decodes as the generated parser reads it.
TEST(ManifestWire, FragmentsOfRepeatedFormsDecodeAlike) {
  const std::string run(std::string("\x00\x01\x02\x03\x04\x05", 6));
  const std::string ids = len(2, run) + len(3, run);
  const auto file = [&](const std::string& path, uint64_t size) {
    return len(2, len(1, path) + ids + num(4, 2) + num(6, size));
  };
  const auto uuid = [](uint64_t i) {
    return fmt::format("{:08x}-{:04x}-4abc-8def-{:012x}.vimra", i * 2654435761u, i % 65536, i * 7);
  };
  // Numbers of every length up to ten bytes: each one's neighbour `n ^ 1` has its length.
  const std::vector<uint64_t> numbers = {0,         1,          127,        200,         16'383,   16'385,
                                         2'000'000, 300'000'000, 1ull << 40, 1ull << 50, (1ull << 56) - 2,
                                         1ull << 56, UINT64_MAX - 1};
  // `i` changes the text and small numbers from record to record, while `n` is the number whose
  // length is being tested. Calling body with another `i` and a number of the same length is how
  // the tests below make a run.
  struct Form {
    std::string what;
    std::function<std::string(uint64_t i, uint64_t n)> body;
  };
  const std::vector<Form> forms = {
      {"an id",
       [&](uint64_t i, uint64_t n) { return num(1, n) + file(uuid(i), 4'000'000 + i) + num(4, 1000 + i % 17); }},
      {"a size", [&](uint64_t i, uint64_t n) { return num(1, 5 + i % 2) + file(uuid(i), n) + num(4, 1000); }},
      {"rows", [&](uint64_t i, uint64_t n) { return num(1, 5) + file(uuid(i), 4'000'000) + num(4, n); }},
      {"a deletion's numbers",
       [&](uint64_t i, uint64_t n) {
         // The deletion's count is half of the rows, so it is not more than them for any `n`. `n`
         // and `n ^ 1` have the same half, and n ^ 3 differs in the lowest two bits only, so a run
         // keeps the lengths of all these numbers.
         return num(1, 5) + file(uuid(i), 7) + len(3, num(1, 1) + num(2, n) + num(3, n ^ 3) + num(4, n / 2)) +
                num(4, n);
       }},
      {"a deletion without a type or counts",
       [&](uint64_t i, uint64_t n) { return num(1, n) + file(uuid(i), 7) + len(3, num(3, n)) + num(4, 10); }},
      {"a short path", [&](uint64_t i, uint64_t n) { return num(1, n) + file(fmt::format("d/{}.v", i % 10), 3); }},
      {"a path of the inline room",
       [&](uint64_t i, uint64_t n) {
         // The prefix is one short of the inline room, and the letter that follows fills it
         // exactly.
         const std::string path(SmallString::inline_capacity - 1, 'a');
         return num(1, n) + file(path + static_cast<char>('a' + i % 20), n);
       }},
      {"an empty path, no size",
       [&](uint64_t, uint64_t n) { return num(1, n) + len(2, len(1, "") + ids + num(4, 2)); }},
      {"no path", [&](uint64_t, uint64_t n) { return num(1, n) + len(2, ids + num(4, 2) + num(5, 1)) + num(4, n); }},
      {"no data file", [&](uint64_t, uint64_t n) { return num(1, n) + num(4, n); }},
      {"an empty fragment", [&](uint64_t, uint64_t) { return std::string(); }},
      {"a fragment of a two-byte length",
       [&](uint64_t i, uint64_t n) {
         return num(1, n) + file(uuid(i), n) + len(3, num(2, n) + num(3, n) + num(4, n)) + num(4, n);
       }},
      {"two data files",
       [&](uint64_t i, uint64_t n) { return num(1, n) + file(uuid(i), n) + file(uuid(i + 1), 1) + num(4, 10); }},
  };
  const std::string room = len(42, std::string(64, 'p'));
  for (const Form& form : forms) {
    std::string runs;
    for (uint64_t n : numbers) {
      // A list of its own for each length: the first forms of a list make patterns at once.
      std::string run;
      // The first record holds `n` and the two after it `n ^ 1`, so a value wrongly carried over
      // from the first would be off by one bit and show in the comparison.
      for (uint64_t i = 0; i < 3; ++i) run += len(2, form.body(i, i == 0 ? n : n ^ 1));
      const std::string what = fmt::format("{} of {}", form.what, n);
      expect_same(run + room, what + ", in a run");
      expect_same(run, what + ", in a run, at the record's end");
      // This form and the plain one taking turns.
      std::string turns;
      // Odd places take the first form, with numbers from 301 to 305 that all need two bytes. Its
      // pattern has to be kept or found again while another form comes between.
      for (uint64_t i = 0; i < 6; ++i) turns += len(2, i % 2 == 0 ? form.body(i, n) : forms[0].body(i, 300 + i));
      expect_same(turns + room, what + ", taking turns");
      runs += run;
    }
    // One length after another in one list.
    expect_same(runs + room, form.what + ", in runs");
  }
  // Forms that change at every record: the patterns give way to the canonical road, and
  // are tried again after a while.
  std::string changing;
  // Four forms and 13 numbers take turns, and as 7 and 13 have no common factor the numbers are
  // all visited. The pair of form and number repeats only after 52 records.
  for (uint64_t i = 0; i < 3000; ++i) {
    changing += len(2, forms[i % 4].body(i, numbers[(i * 7) % numbers.size()] ^ (i & 1)));
  }
  // Two hundred records of one form follow in the same list, a run long enough to be met after the
  // decoder has stopped looking for patterns.
  for (uint64_t i = 0; i < 200; ++i) changing += len(2, forms[0].body(i, 300 + i));
  expect_same(changing + room, "forms changing at every record");
  // Every byte of a record that a form's pattern reads, damaged; the last form with
  // numbers of eight bytes, a record as long as a pattern's room.
  for (const auto& [form, n] : std::vector<std::pair<Form, uint64_t>>{
           {forms[0], 300}, {forms[3], 300}, {forms[7], 300}, {forms[11], 1ull << 50}}) {
    // Two sound records of the form come before the damaged one, so its pattern is known by then.
    // The numbers go up by one per record, 301 to 304 for the short ones, and keep their length.
    const std::string first = len(2, form.body(1, n)) + len(2, form.body(2, n + 1));
    const std::string record = len(2, form.body(3, n + 2));
    const std::string after = len(2, form.body(4, n + 3)) + room;
    for (size_t at = 0; at < record.size() && !::testing::Test::HasFailure(); ++at) {
      const uint8_t b = static_cast<uint8_t>(record[at]);
      // Beside fixed values, three single bits are flipped: 0x80 turns the end of a varint into a
      // middle byte or the reverse, 0x01 changes a number or a wire type by the least amount, and
      // 0x40 changes a high bit of the value.
      for (int v : {0x00, 0x7f, 0x80, 0xff, b ^ 0x80, b ^ 0x01, b ^ 0x40}) {
        std::string damaged = record;
        damaged[at] = static_cast<char>(v);
        expect_same(first + damaged + after, fmt::format("{}, byte {} = {}", form.what, at, v));
      }
      // The list ends in the middle of the third record. At 0 nothing of it is left, and the list
      // is just the two sound records.
      expect_same(first + record.substr(0, at), fmt::format("{}, cut at {}", form.what, at));
    }
  }
}

// Fragment records with the values at the edges of what their fields hold, written and
// read back on both roads, each in a run long enough for the patterns to take it: every
// value comes back as it was, a count given stays given and an absent one stays absent.
TEST(ManifestWire, FragmentsOfEdgeValuesComeBackAsTheyWere) {
  constexpr uint64_t kMax = UINT64_MAX;
  std::vector<int32_t> many_ids;
  // Multiples of five are negative or zero and the rest are far apart, so 300 ids give long lists
  // with varints of very different lengths and no run.
  for (int32_t i = 0; i < 300; ++i) many_ids.push_back(i % 5 == 0 ? -i : i * 7919);
  const auto file = [](uint64_t size) { return DataFile{"f.vimra", {0, 1, 2}, {0, 1, 2}, 2, 0, size}; };
  struct Case {
    std::string what;
    std::optional<uint64_t> rows;
    std::optional<DeletionFile> deletion;
    std::vector<DataFile> files;
  };
  // The counts include UINT64_MAX and the number below it, which a packed form might keep for
  // "absent", and numbers whose bytes are all different, where a swapped or missing byte shows.
  // Where rows and deleted rows are both given they are equal, so nothing is left over to add to
  // the total.
  const std::vector<Case> cases = {
      {"the largest counts", kMax, DeletionFile{kMax, kMax, DeletionFileType::Bitmap, kMax},
       {DataFile{"f.vimra", {0}, {0}, UINT32_MAX, UINT32_MAX, kMax}}},
      {"a deletion without a count", kMax - 1, DeletionFile{kMax, 1, DeletionFileType::Array, std::nullopt},
       {file(1)}},
      {"a deletion with a count, no rows", std::nullopt, DeletionFile{3, 4, DeletionFileType::Bitmap, kMax},
       {file(2)}},
      {"a deletion of all zeros", 1, DeletionFile{0, 0, DeletionFileType::Array, std::nullopt}, {file(0)}},
      {"counts of every byte set once", 0x0102030405060708, DeletionFile{1ull << 63, 0x8081828384858687,
                                                                          DeletionFileType::Array, 0x0102030405060708},
       {file(0xfedcba9876543210)}},
      {"no deletion, no rows", std::nullopt, std::nullopt, {file(5)}},
      {"many data files of many field ids", 1ull << 40, DeletionFile{7, 8, DeletionFileType::Array, 9},
       {DataFile{"a.vimra", many_ids, many_ids, 2, 1, 10}, file(11), DataFile{"", {}, {}, 0, 0, 0}, file(12),
        DataFile{std::string(200, 'p'), many_ids, {0}, 2, 0, kMax}}},
      {"no data file", 5, DeletionFile{1, 2, DeletionFileType::Bitmap, 5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Fragment> in;
    for (uint64_t i = 0; i < 40; ++i) {
      Fragment f;
      // The first id takes ten bytes and the ones after it one, so the run settles into one form
      // from the second record on.
      f.id = i == 0 ? kMax : i;
      f.files = c.files;
      f.deletion_file = c.deletion;
      f.physical_rows = c.rows;
      in.push_back(std::move(f));
    }
    Manifest m;
    m.fragments = std::make_shared<const std::vector<Fragment>>(in);
    const std::string bytes = bytes_of(m);
    // A disagreement has been recorded by this call already; without a decoded manifest on both
    // sides there is nothing to hold against the input.
    if (!expect_same(bytes, c.what)) continue;
    auto out = one_pass(bytes);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out->fragments, in);
    // The last of the 40 records is looked at because it has the longest run of equal ones before
    // it. get() gives a standard optional, so an absent count is told apart from each number,
    // UINT64_MAX included.
    const Fragment& last = out->fragments->back();
    EXPECT_EQ(last.physical_rows.get(), c.rows);
    ASSERT_EQ(last.deletion_file.has_value(), c.deletion.has_value());
    if (c.deletion) {
      EXPECT_EQ(last.deletion_file->read_version, c.deletion->read_version);
      EXPECT_EQ(last.deletion_file->id, c.deletion->id);
      EXPECT_EQ(last.deletion_file->file_type, c.deletion->file_type);
      EXPECT_EQ(last.deletion_file->num_deleted_rows.get(), c.deletion->num_deleted_rows.get());
    }
  }
  // A count of 0 is written as no count and read back as none, as the format has it.
  Fragment zero;
  zero.physical_rows = 0;
  zero.deletion_file = DeletionFile{1, 2, DeletionFileType::Array, 0};
  Manifest m;
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{zero});
  auto out = one_pass(bytes_of(m));
  ASSERT_TRUE(out) << out.error().to_string();
  // Both roads may agree on the form, but the manifest that was written and the one read back
  // differ here: a given 0 has become an absent count.
  EXPECT_FALSE(out->fragments->at(0).physical_rows);
  EXPECT_FALSE(out->fragments->at(0).deletion_file->num_deleted_rows);
}

// A count kept packed compares, orders and reads as the standard optional it stands for,
// whatever it held before.
TEST(SmallRecords, OptionalCountDoesWhatAStandardOptionalDoes) {
  // The absent value stands beside 0 and the two largest numbers, the ones most easily confused
  // with a marker for "nothing". The two loops put each value on either side of each comparison.
  const std::vector<std::optional<uint64_t>> values = {std::nullopt, 0, 1, UINT64_MAX - 1, UINT64_MAX};
  for (const auto& a : values) {
    for (const auto& b : values) {
      // Each reached from another value first, so that what it held before cannot show.
      OptionalCount x = UINT64_MAX;
      x = a;
      OptionalCount y = 12345;
      y.reset();
      y = b;
      SCOPED_TRACE(fmt::format("{} and {}", x.debug_string(), y.debug_string()));
      EXPECT_EQ(x == y, a == b);
      // A standard optional orders an empty one before any value, 0 included, and the packed count
      // has to keep that order.
      EXPECT_EQ(x <=> y, a <=> b);
      EXPECT_EQ(x == b, a == b);
      EXPECT_EQ(x.get(), a);
      EXPECT_EQ(x.has_value(), a.has_value());
      // 77 is not among the values, so getting it back can only mean that the count was absent.
      EXPECT_EQ(x.value_or(77), a.value_or(77));
      EXPECT_EQ(debug::of(x), debug::of(a));
    }
  }
  OptionalCount none;
  // Reading an absent count must throw the standard optional's exception, so code that catches
  // that one works with either type.
  EXPECT_THROW(none.value(), std::bad_optional_access);
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_FALSE(OptionalCount(0) == std::nullopt);
  EXPECT_TRUE(OptionalCount(3) == 3);
  EXPECT_FALSE(OptionalCount(3) == -3);
}

TEST(ManifestWire, DecodeFaultsAreDescribedAlike) {
  std::string deep;
  // The 120 open groups are more than the 100 levels protobuf's parsers allow by default.
  // `deep_end` closes all of them again, so the depth is the one fault in the record.
  for (int i = 0; i < 120; ++i) deep += key(50, 3);
  std::string deep_end;
  for (int i = 0; i < 120; ++i) deep_end += key(50, 4);
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    std::string bytes;
    std::string text;  // a piece of the expected text
  };
  // The path in the text goes from the inside out: the field that failed, then the records around
  // it. Nine varint bytes carry 63 bits, so the tenth may add just one: ending in 0x02 is an
  // error, while 0x01 is accepted. A key of 1 << 35 is refused because a key has to fit into 32
  // bits.
  for (const Case& c : std::vector<Case>{
           {len(2, len(2, len(1, "\xff"))),
            P + "DataFile.path: DataFragment.files: Manifest.fragments: invalid string"},
           {"\x18", P + "Manifest.version: invalid varint"},
           {num(3, 1) + key(4, 0) + std::string(9, '\x80') + "\x02", "Manifest.version_aux_data: invalid varint"},
           {len(16, len(1, "k") + len(2, "\xfe")), P + "Manifest.config: invalid string"},
           {len(2, key(1, 2) + "\x01" + "a"),
            "DataFragment.id: Manifest.fragments: invalid wire type: LengthDelimited (expected Varint)"},
           {len(2, len(2, key(2, 5) + "abcd")),
            "DataFile.fields: DataFragment.files: Manifest.fragments: invalid wire"},
           {len(2, len(2, len(2, "\x80"))), "DataFile.fields: DataFragment.files"},
           {len(2, len(2, key(2, 2) + "\x02\x01\x80") + num(1, 1)), "delimited length exceeded"},
           {len(2, key(1, 0) + "\x80") + num(1, 1), "Manifest.fragments: delimited length exceeded"},
           {key(2, 2) + "\x10" + "ab", "Manifest.fragments: buffer underflow"},
           {len(2, len(6, len(1, "\xc0\x80"))), "ExternalFile.path: DataFragment.row_id_sequence"},
           {len(2, key(5, 0) + "\x01"),
            "DataFragment.row_id_sequence: Manifest.fragments: invalid wire type: Varint (expected LengthDelimited)"},
           {len(7, key(1, 1) + "12345678"), "Timestamp.seconds: Manifest.timestamp: invalid wire type: SixtyFourBit"},
           {len(1, len(8, key(2, 2) + "\x00")), "Dictionary.length: Field.dictionary: Manifest.fields"},
           {len(1, len(10, len(2, "a") + len(1, "\xff"))), "Field.metadata: Manifest.fields: invalid string"},
           {len(5, key(1, 0) + "\x01"), "Manifest.metadata: invalid wire type"},
           {key(7, 0) + "\x01", "Manifest.timestamp: invalid wire type: Varint (expected LengthDelimited)"},
           {key(0, 0) + "\x01", "invalid tag value: 0"},
           {key(3, 6), "invalid wire type value: 6"},
           {key(3, 7), "invalid wire type value: 7"},
           {varint(1ull << 35), "invalid key value: 34359738368"},
           {key(50, 4), "unexpected end group tag"},
           {key(50, 3) + key(51, 4), "unexpected end group tag"},
           {key(50, 3) + num(1, 1), "invalid varint"},
           {deep + deep_end, "recursion limit reached"},
           {len(2, deep + deep_end), "Manifest.fragments: recursion limit reached"},
           {key(40, 1) + "1234567", "buffer underflow"},
           {key(40, 5) + "123", "buffer underflow"},
       }) {
    expect_same(c.bytes, c.text);
    // Two roads that are wrong in the same way would pass the comparison, so the decoder's text is
    // also checked against a fixed piece. That piece may stand anywhere in the message, which
    // leaves room for what comes before and after.
    auto r = one_pass(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

TEST(ManifestWire, DamagedBytesAtEveryPositionFailOrDecodeAlike) {
  Manifest small = everything_set();
  const std::string bytes = bytes_of(small);
  // The limit keeps the work bounded. Each position gives nine changed bytes, one cut and one
  // omission, so fewer than 2000 bytes mean fewer than 22,000 records for both roads to decode.
  ASSERT_LT(bytes.size(), 2000u);
  size_t decoded = 0;
  size_t cases = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The values include ends and middles of varints, small lengths and 0x07, whose wire type does
    // not exist. Where the byte already has the value the record is undamaged, which simply counts
    // as one more that decodes.
    for (int v : {0x00, 0x01, 0x02, 0x07, 0x0a, 0x7f, 0x80, 0xff, static_cast<uint8_t>(bytes[i]) ^ 0x40}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(v);
      // The result is added as 0 or 1, so `decoded` counts the records that both roads accepted.
      decoded += expect_same(damaged, "byte " + std::to_string(i) + " = " + std::to_string(v));
      ++cases;
    }
    // A prefix may be a valid record if the cut falls between two fields; the empty one at
    // position 0 is. Leaving out one byte, in the next line, shifts everything after it, so
    // lengths and contents no longer match.
    decoded += expect_same(bytes.substr(0, i), "cut at " + std::to_string(i));
    decoded += expect_same(bytes.substr(0, i) + bytes.substr(i + 1), "byte " + std::to_string(i) + " left out");
    cases += 2;
    // Once the roads differ, later positions would mostly repeat the same failure, so the loop
    // ends after the first position that shows one.
    if (::testing::Test::HasFailure()) break;
  }
  // Random runs of bytes written over the record.
  std::mt19937_64 rng(52);
  for (int round = 0; round < 3000 && !::testing::Test::HasFailure(); ++round) {
    std::string damaged = bytes;
    size_t at = rng() % damaged.size();
    size_t n = 1 + rng() % 4;
    // One to four bytes are overwritten, fewer where the run reaches the end of the record, so its
    // length stays as it was.
    for (size_t k = at; k < std::min(damaged.size(), at + n); ++k) damaged[k] = static_cast<char>(rng());
    decoded += expect_same(damaged, "round " + std::to_string(round));
    ++cases;
  }
  // Both outcomes were met many times.
  EXPECT_GT(decoded, 100u);
  EXPECT_LT(decoded, cases - 100);
}

}  // namespace
}  // namespace vimra::table_format
