// The Manifest record read in one pass from its wire bytes straight into `Manifest` and
// `Fragment`. Every check of the engine's record decoder is made here in the same order
// and with the same words (wire types, varints, lengths, UTF-8, nesting budget, the
// field path of a failure), and every merge rule of the generated parser is kept (last
// scalar wins, nested records merge, oneof members replace each other, repeated numbers
// packed or one by one), so both roads give the same records and the same errors.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/rt/byte_reader.h"
#include "platform/utf8/utf8.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest.h"

namespace vimra::table_format {
namespace {

enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5
};

std::string_view wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// What a fragment's fields leave for its end: the deletion record as stored, the row count.
struct FragmentParts {
  bool has_deletion = false;
  int32_t deletion_type = 0;
  uint64_t read_version = 0;
  uint64_t deletion_id = 0;
  uint64_t deleted_rows = 0;
  uint64_t physical_rows = 0;
  // Whether the record and its data file and deletion records held their known fields in
  // ascending order, each once (the data files one after another), and nothing else.
  bool in_order = true;
};

// The bytes of one record with the position reached. Lengths are checked against the end
// of the whole record and a nested record's own end only once its last field is read, as
// the engine's decoder does, so that a failure is described in the same words.
class Wire {
 public:
  explicit Wire(std::span<const uint8_t> bytes)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // It points into itself.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* here() const { return p_; }

  [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_key(uint64_t k) {
    if (k > UINT32_MAX) return fail(fmt::format("invalid key value: {}", k));
    if ((k & 7) > 5) return fail(fmt::format("invalid wire type value: {}", k & 7));
    return fail("invalid tag value: 0");
  }
  [[gnu::cold, gnu::noinline]] bool fail_wire_type(int wt, int expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt), wire_type_name(expected)));
  }
  // Adds the field a failure passed through; always false, to return it.
  [[gnu::cold, gnu::noinline]] bool at(const char* message, const char* field) {
    path_.emplace_back(message, field);
    return false;
  }
  DecodeError error() const {
    std::string text;
    for (const auto& [m, f] : path_) text += fmt::format("{}.{}: ", m, f);
    return DecodeError{text + description_};
  }

  bool varint(uint64_t& out) {
    if (p_ < end_ && p_[0] < 0x80) [[likely]] {
      out = p_[0];
      ++p_;
      return true;
    }
    if (remaining() >= 10) {
      // Room for the longest form: no bounds test per byte.
      uint64_t v = 0;
      for (int i = 0; i < 9; ++i) {
        const uint8_t b = p_[i];
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
          out = v;
          p_ += i + 1;
          return true;
        }
      }
    }
    return long_varint(out);
  }
  [[gnu::noinline]] bool long_varint(uint64_t& out) {
    const size_t n = std::min<size_t>(remaining(), 10);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p_[i];
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        p_ += i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(uint32_t& number, int& wt) {
    uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > UINT32_MAX || (k & 7) > 5 || (k >> 3) == 0) [[unlikely]]
      return fail_key(k);
    number = static_cast<uint32_t>(k >> 3);
    wt = static_cast<int>(k & 7);
    return true;
  }

  bool step(uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  bool length(uint64_t& len) {
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    return true;
  }

  bool expect(int wt, int expected) {
    if (wt == expected) [[likely]]
      return true;
    return fail_wire_type(wt, expected);
  }

  // An unknown field's value.
  bool skip(int wt, uint32_t number, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    switch (wt) {
      case kVarint: {
        uint64_t v;
        return varint(v);
      }
      case kSixtyFourBit: return step(8);
      case kThirtyTwoBit: return step(4);
      case kLengthDelimited: {
        uint64_t len;
        return length(len) && step(len);
      }
      case kStartGroup:
        for (;;) {
          uint32_t inner_number = 0;
          int inner_wt = 0;
          if (!key(inner_number, inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_number, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");
    }
  }

  bool u64(int wt, uint64_t& out) { return expect(wt, kVarint) && varint(out); }
  bool u32(int wt, uint32_t& out) {
    uint64_t v = 0;
    if (!u64(wt, v)) return false;
    out = static_cast<uint32_t>(v);
    if (v > UINT32_MAX) [[unlikely]]
      ++cut_values_;
    return true;
  }
  bool i32(int wt, int32_t& out) {
    uint64_t v = 0;
    if (!u64(wt, v)) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    note_if_cut(v, out);
    return true;
  }
  // How many 32-bit values were read from a number they do not encode again as (cut to 32
  // bits, or a negative one not sign-extended): a record holding one may re-encode to other
  // bytes of the same length.
  uint64_t cut_values() const { return cut_values_; }
  bool boolean(int wt, bool& out) {
    uint64_t v = 0;
    if (!u64(wt, v)) return false;
    out = v != 0;
    return true;
  }

  bool bytes_view(int wt, std::string_view& out) {
    uint64_t len = 0;
    if (!expect(wt, kLengthDelimited) || !length(len)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }
  bool text_view(int wt, std::string_view& out) {
    if (!bytes_view(wt, out)) return false;
    // Paths and names are ASCII nearly always: that is told eight bytes at a time.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    const rt::LeValues<uint64_t> words(bytes);
    uint64_t high = 0;
    for (size_t i = 0; i < words.size(); ++i) high |= words[i];
    for (size_t i = words.size() * 8; i < bytes.size(); ++i) high |= bytes[i];
    if ((high & 0x8080808080808080ull) != 0 && !utf8::is_valid(out)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return true;
  }
  bool text(int wt, std::string& out) {
    std::string_view v;
    if (!text_view(wt, v)) return false;
    out.assign(v);
    return true;
  }
  bool text(int wt, SmallString& out) {
    std::string_view v;
    if (!text_view(wt, v)) return false;
    out.assign(v);
    return true;
  }
  bool bytes(int wt, std::string& out) {
    std::string_view v;
    if (!bytes_view(wt, v)) return false;
    out.assign(v);
    return true;
  }

  // A repeated int32 field: one value, or a packed run of them appended in order.
  bool int32s(int wt, FieldIds& out) {
    if (wt == kVarint) {
      int32_t v = 0;
      if (!i32(wt, v)) return false;
      out.push_back(v);
      return true;
    }
    if (wt != kLengthDelimited) return expect(wt, kVarint);
    uint64_t len = 0;
    if (!length(len)) return false;
    const uint8_t* limit = p_ + len;
    ids_.clear();
    uint8_t high = 0;
    for (const uint8_t* q = p_; q < limit; ++q) high |= *q;
    if ((high & 0x80) == 0) {
      // Every value in one byte, as small field ids and column indices are.
      ids_.assign(p_, limit);
      p_ = limit;
    } else {
      while (p_ < limit) {
        uint64_t v = 0;
        if (!varint(v)) return false;
        ids_.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
        note_if_cut(v, ids_.back());
      }
      if (p_ > limit) return fail("delimited length exceeded");
    }
    out.append(ids_.data(), ids_.size());
    return true;
  }

  // Opens a nested record: its end, and the budget its fields are read with.
  bool open(int wt, int& budget, const uint8_t*& limit) {
    if (!expect(wt, kLengthDelimited)) return false;
    if (budget <= 0) return fail("recursion limit reached");
    uint64_t len = 0;
    if (!length(len)) return false;
    limit = p_ + len;
    --budget;
    return true;
  }
  // Whether the next field of the record ending at `limit` has the one-byte key `k`, taken
  // when it has. The engine writes fields in ascending order: a record read field by field
  // in that order first, and the rest (none, unless written otherwise) by the general loop,
  // costs a predictable test per field instead of a jump through a table.
  bool next_is(const uint8_t* limit, uint8_t k) {
    if (p_ < limit && *p_ == k) {
      ++p_;
      return true;
    }
    return false;
  }

  // A data file as the engine writes it, read with the position in a register: a path of
  // ASCII that fits the inline room, field ids and columns of one-byte values that fit
  // theirs, then the versions and size, each field present at most once and in ascending
  // order. Anything else, a damaged record too, returns false with the position where it
  // was, and `f` fresh again for the general road, which reads the record from its start
  // and gives the same record or the same error. `f` is fresh; `limit` is the record's end.
  bool canonical_data_file(const uint8_t* limit, DataFile& f) {
    const uint8_t* q = p_;
    if (!canonical_data_file_from(q, limit, f)) return false;
    p_ = q;
    return true;
  }
  // The same from `q`, which is left at `limit` when the record is taken.
  [[gnu::always_inline]] bool canonical_data_file_from(const uint8_t*& q, const uint8_t* limit, DataFile& f) {
    // Copies and widenings read fixed sizes: with this much of the whole record past the
    // data file's end, none passes the bytes the caller gave.
    constexpr size_t kOverRead = SmallString::inline_capacity + 2;
    if (static_cast<size_t>(end_ - limit) < kOverRead) return false;
    bool ok = true;
    if (q < limit && *q == 0x0a) {
      size_t n = 0;
      ok = length_byte(q, limit, SmallString::inline_capacity, n) && ascii_bytes(q, n);
      if (ok) {
        f.path.assign_inline_from_padded(reinterpret_cast<const char*>(q), n);
        q += n;
      }
    }
    uint64_t major = 0;
    uint64_t minor = 0;
    const uint8_t* const ids_start = q;
    if (ok && last_ids_.matches(q, limit)) {
      // The same bytes as the last data file's from its field ids to its versions: the
      // same values, without reading them again.
      last_ids_.copy_to(f.fields, f.column_indices, major, minor);
      q += last_ids_.length;
      ok = bounded_number(q, limit, 0x30, f.file_size_bytes) && q == limit;
    } else {
      // A version past 32 bits is cut to them, as the general road does: a record holding
      // one is not as this engine writes it, and is left to that road.
      ok = ok && one_byte_ids(q, limit, 0x12, f.fields) && one_byte_ids(q, limit, 0x1a, f.column_indices) &&
           bounded_number(q, limit, 0x20, major) && bounded_number(q, limit, 0x28, minor) &&
           (major | minor) <= UINT32_MAX;
      const uint8_t* const ids_end = q;
      ok = ok && bounded_number(q, limit, 0x30, f.file_size_bytes) && q == limit;
      if (ok) last_ids_.keep(ids_start, ids_end, f.fields, f.column_indices, major, minor);
    }
    if (!ok) [[unlikely]] {
      f.path.clear();
      f.fields.clear();
      f.column_indices.clear();
      f.file_size_bytes = 0;
      return false;
    }
    f.file_major_version = static_cast<uint32_t>(major);
    f.file_minor_version = static_cast<uint32_t>(minor);
    return true;
  }

  // The field ids, columns and versions of the last data file read by the canonical road,
  // with the bytes they were read from. The fragments of a table mostly share them, so a
  // data file whose bytes there are the same takes them as they are. The values are what
  // the canonical steps make of those bytes alone: each step looks only at bytes inside
  // them while both records' ends lie past them, and what follows them in a record is
  // read as before, anything but its size field sending the record to the general road.
  struct LastIds {
    // At most this many bytes are remembered: two 16-byte compares.
    static constexpr size_t kMost = 32;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint64_t major = 0;
    uint64_t minor = 0;
    // Runs or inline values: copies hold no block of their own.
    FieldIds fields;
    FieldIds columns;

    // Whether the bytes at `q`, before `limit`, are the remembered ones. Reads kMost
    // bytes at `q` and at the remembered place: the caller's over-read room covers both,
    // the remembered place lying before an earlier record's end.
    [[gnu::always_inline]] bool matches(const uint8_t* q, const uint8_t* limit) const {
      if (length == 0 || length > static_cast<size_t>(limit - q)) return false;
#if defined(__SSE2__)
      const auto same = [&](size_t at) {
        return static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)))));
      };
      const uint64_t equal = same(0) | static_cast<uint64_t>(same(16)) << 16;
      const uint64_t wanted = (uint64_t{1} << length) - 1;
      return (equal & wanted) == wanted;
#else
      return std::memcmp(q, bytes, length) == 0;
#endif
    }
    [[gnu::always_inline]] void copy_to(FieldIds& out_fields, FieldIds& out_columns, uint64_t& out_major,
                                        uint64_t& out_minor) const {
      out_fields.assign_unowned(fields);
      out_columns.assign_unowned(columns);
      out_major = major;
      out_minor = minor;
    }
    void keep(const uint8_t* from, const uint8_t* to, const FieldIds& f, const FieldIds& c, uint64_t mj,
              uint64_t mn) {
      const size_t n = static_cast<size_t>(to - from);
      if (n == 0 || n > kMost || f.owns_heap() || c.owns_heap()) {
        length = 0;
        return;
      }
      bytes = from;
      length = n;
      fields = f;
      columns = c;
      major = mj;
      minor = mn;
    }
  };

  // A fragment as the engine writes it, read as the data file above, from its length on:
  // a length of one or two bytes, then its id, its data files, its deletion record of a
  // known type, its rows, each in that order and with a one-byte length. Anything else
  // returns false with the position where it was and `f` fresh again for the general
  // road, which reads the record from its start and gives the same record or the same
  // error. `f` is fresh; `budget` is the one the fragment's record is opened with.
  // Made part of the loop over the fragments: a call per fragment saved and restored six
  // registers, a fifteenth of the instructions of a load.
  [[gnu::always_inline]] bool canonical_fragment(int budget, Fragment& f) {
    // The fragment's fields are read one level down, its data file and deletion records
    // two levels down.
    if (budget <= 1) return false;
    const uint8_t* q = p_;
    size_t length = 0;
    if (end_ - q >= 1 && q[0] < 0x80) [[likely]] {
      length = q[0];
      q += 1;
    } else if (end_ - q >= 2 && q[1] < 0x80) {
      length = (q[0] & 0x7fu) | static_cast<size_t>(q[1]) << 7;
      q += 2;
    } else {
      return false;
    }
    if (length > static_cast<size_t>(end_ - q)) return false;
    const uint8_t* const limit = q + length;
    const auto open_short = [&](const uint8_t*& inner_limit) {
      if (limit - q < 2 || q[1] >= 0x80 || q[1] > limit - q - 2) return false;
      inner_limit = q + 2 + q[1];
      q += 2;
      return true;
    };
    bool ok = bounded_number(q, limit, 0x08, f.id);
    while (ok && q < limit && *q == 0x12) {
      const uint8_t* file_limit = nullptr;
      ok = open_short(file_limit) && canonical_data_file_from(q, file_limit, f.files.emplace_back_for_overwrite());
    }
    bool has_deletion = false;
    uint64_t type = 0;
    uint64_t read_version = 0;
    uint64_t deletion_id = 0;
    uint64_t deleted_rows = 0;
    if (ok && q < limit && *q == 0x1a) {
      const uint8_t* deletion_limit = nullptr;
      has_deletion = true;
      // A type past the two known ones is left to the general road, which tells it.
      ok = open_short(deletion_limit) && bounded_number(q, deletion_limit, 0x08, type) &&
           static_cast<uint32_t>(type) <= 1 && bounded_number(q, deletion_limit, 0x10, read_version) &&
           bounded_number(q, deletion_limit, 0x18, deletion_id) &&
           bounded_number(q, deletion_limit, 0x20, deleted_rows) && q == deletion_limit;
    }
    uint64_t rows = 0;
    ok = ok && bounded_number(q, limit, 0x20, rows) && q == limit;
    if (!ok) [[unlikely]] {
      f.id = 0;
      f.files.clear();
      return false;
    }
    if (has_deletion) {
      DeletionFile& d = f.deletion_file.emplace();
      d.read_version = read_version;
      d.id = deletion_id;
      d.file_type = static_cast<uint32_t>(type) == 1 ? DeletionFileType::Bitmap : DeletionFileType::Array;
      if (deleted_rows != 0) d.num_deleted_rows = deleted_rows;
    }
    if (rows != 0) f.physical_rows = rows;
    p_ = q;
    return true;
  }

  // The byte pattern of a fragment record the canonical road took: the bytes that must be
  // as they were (keys, lengths, the field ids, columns and versions, the deletion type),
  // those of which only the high bit must be as it was (a number's bytes, so that each
  // number keeps its length, and the path's, which stay ASCII), and where the numbers and
  // the path lie. A record that fits has the same fields at the same places and the same
  // lengths, so every test of the canonical road comes out as it did: its numbers and path
  // are taken from their places and the rest from the record the pattern was made from.
  // The fragments of a table mostly differ only there, in a few forms (with a deletion
  // record or not, a number a byte longer), so a few patterns take nearly all of them.
  struct FragmentPattern {
    static constexpr size_t kMost = 128;
    // A number's place: its offset in the record, and the mask of its bytes in an 8-byte
    // load there. A number the record does not hold has the mask 0 and reads as 0.
    struct Number {
      uint64_t bytes = 0;
      uint32_t offset = 0;
    };
    alignas(16) uint8_t expected[kMost] = {};
    alignas(16) uint8_t mask[kMost] = {};
    // Bytes the reads take from the record's start (kMost at least): every read of `fits`
    // and `fill` lies before that. The largest size when there is no pattern.
    size_t need = SIZE_MAX;
    uint32_t length = 0;
    Number id;
    Number size;
    Number rows;
    Number read_version;
    Number deletion_id;
    Number deleted_rows;
    uint32_t path_offset = 0;
    uint32_t path_length = 0;
    bool has_file = false;
    bool has_deletion = false;
    DeletionFileType deletion_type = DeletionFileType::Array;
    uint32_t major = 0;
    uint32_t minor = 0;
    // Runs or inline values: copies hold no block of their own.
    FieldIds fields;
    FieldIds columns;

    // Whether the record at `q` fits; `need` bytes from `q` may be read.
    [[gnu::always_inline]] bool fits(const uint8_t* q) const {
#if defined(__SSE2__)
      // Always the whole room, the bytes past the record masked out: a count of blocks
      // that changed from one record to the next would be a jump mispredicted.
      __m128i differ = _mm_setzero_si128();
      static_assert(kMost == 8 * 16);
#pragma GCC unroll 8
      for (uint32_t b = 0; b < 8; ++b) differ = block(q, b, differ);
      return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xffff;
#else
      uint64_t differ = 0;
      for (uint32_t i = 0; i < kMost; i += 8) {
        differ |= (rt::load_le<uint64_t>(q + i) ^ rt::load_le<uint64_t>(expected + i)) &
                  rt::load_le<uint64_t>(mask + i);
      }
      return differ == 0;
#endif
    }
#if defined(__SSE2__)
    // `differ` with the bits of block `b` of `q` that are not as the pattern wants.
    [[gnu::always_inline]] __m128i block(const uint8_t* q, uint32_t b, __m128i differ) const {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * b));
      const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(expected + 16 * b));
      const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask + 16 * b));
      return _mm_or_si128(differ, _mm_and_si128(_mm_xor_si128(v, e), m));
    }
#endif
    // The value of the number `n` of the record at `q`: its 7-bit groups gathered. Its
    // length is the same for every record the pattern takes, so the tests of it go the
    // same way each time.
    [[gnu::always_inline]] static uint64_t number_at(const uint8_t* q, Number n) {
      const uint8_t* at = q + n.offset;
      if (n.bytes <= 0xffff) [[likely]] {
        // The last byte of a number is below 0x80: one byte is its value.
        if (n.bytes == 0xff) return at[0];
        if (n.bytes == 0) return 0;
        const uint32_t v = rt::load_le<uint16_t>(at);
        return (v & 0x7fu) | ((v >> 1) & 0x3f80u);
      }
      if (n.bytes <= 0xffffffff) {
        uint32_t v = rt::load_le<uint32_t>(at) & static_cast<uint32_t>(n.bytes);
        v = (v & 0x007f007fu) | ((v >> 1) & 0x3f803f80u);
        return (v & 0x3fffu) | ((v >> 2) & 0x0fffc000u);
      }
      uint64_t v = rt::load_le<uint64_t>(at) & n.bytes;
      v = (v & 0x007f007f007f007full) | ((v >> 1) & 0x3f803f803f803f80ull);
      v = (v & 0x00003fff00003fffull) | ((v >> 2) & 0x0fffc0000fffc000ull);
      return (v & 0x000000000fffffffull) | ((v >> 4) & 0x00fffffff0000000ull);
    }
    // The record at `q`, which fits, into the fresh `f`. Everything is read before the
    // first byte is written: a byte written may be any object's, so the pattern's fields
    // would be read again after each.
    [[gnu::always_inline]] void fill(const uint8_t* q, Fragment& f) const {
      const uint64_t fragment_id = number_at(q, id);
      const uint64_t file_size = number_at(q, size);
      const uint64_t row_count = number_at(q, rows);
      const bool file = has_file;
      const bool deletion = has_deletion;
      const char* const path = reinterpret_cast<const char*>(q + path_offset);
      const uint32_t path_bytes = path_length;
      const uint32_t file_major = major;
      const uint32_t file_minor = minor;
      uint64_t deletion_read_version = 0;
      uint64_t deletion_file_id = 0;
      uint64_t deletion_rows = 0;
      const DeletionFileType type = deletion_type;
      if (deletion) {
        deletion_read_version = number_at(q, read_version);
        deletion_file_id = number_at(q, deletion_id);
        deletion_rows = number_at(q, deleted_rows);
      }
      f.id = fragment_id;
      if (file) {
        // The record is fresh: its one data file goes straight into the inline room, and
        // its path has nothing to give back. Without a path the room is read all the same
        // (it lies within `need`) and kept empty.
        DataFile& d = f.files.emplace_into_empty_for_overwrite();
        d.fields.assign_unowned(fields);
        d.column_indices.assign_unowned(columns);
        d.file_major_version = file_major;
        d.file_minor_version = file_minor;
        d.file_size_bytes = file_size;
        d.path.init_inline_from_padded(path, path_bytes);
      }
      if (deletion) {
        DeletionFile& d = f.deletion_file.emplace();
        d.read_version = deletion_read_version;
        d.id = deletion_file_id;
        d.file_type = type;
        if (deletion_rows != 0) d.num_deleted_rows = deletion_rows;
      }
      if (row_count != 0) f.physical_rows = row_count;
    }

    // Makes the pattern of the record from `q` to `record_end` (its length included), which
    // the canonical road read into `f`. Leaves no pattern for a form it does not cover: more
    // than one data file, a number of more than 8 bytes, a record past kMost bytes.
    void make(const uint8_t* q, const uint8_t* record_end, const Fragment& f) {
      need = SIZE_MAX;
      if (!make_from(q, static_cast<size_t>(record_end - q), f)) need = SIZE_MAX;
    }

   private:
    bool make_from(const uint8_t* q, size_t n, const Fragment& f) {
      if (n > kMost || f.files.size() > 1) return false;
      std::memset(expected, 0, sizeof(expected));
      std::memset(mask, 0, sizeof(mask));
      id = size = rows = read_version = deletion_id = deleted_rows = Number{};
      path_offset = path_length = 0;
      size_t at = 0;
      size_t most = 0;
      // `k` bytes as they are, within `end`.
      const auto same = [&](size_t k, size_t end) __attribute__((always_inline)) {
        if (k > end - at) return false;
        for (size_t i = 0; i < k; ++i, ++at) {
          mask[at] = 0xff;
          expected[at] = q[at];
        }
        return true;
      };
      // The bytes of a varint of at most `longest` bytes, within `end`; where the varint ends.
      const auto varint_end = [&](size_t end, size_t longest) __attribute__((always_inline)) -> size_t {
        for (size_t i = at; i < end && i - at < longest; ++i) {
          if (q[i] < 0x80) return i + 1;
        }
        return 0;
      };
      const auto number = [&](Number& out, size_t end) __attribute__((always_inline)) {
        const size_t stop = varint_end(end, 8);
        if (stop == 0) return false;
        const size_t k = stop - at;
        out.offset = static_cast<uint32_t>(at);
        out.bytes = k == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * k)) - 1;
        most = std::max(most, at + 8);
        for (; at < stop; ++at) {
          mask[at] = 0x80;
          expected[at] = q[at] & 0x80;
        }
        return true;
      };
      // A key byte `k` and a one-byte length; the end of what it holds.
      const auto open = [&](size_t end, size_t& inner_end) __attribute__((always_inline)) {
        if (!same(1, end) || at >= end || q[at] >= 0x80) return false;
        inner_end = at + 1 + q[at];
        return same(1, end) && inner_end <= end;
      };
      if (!same(n > 0 && q[0] < 0x80 ? 1 : 2, n)) return false;
      if (at < n && q[at] == 0x08 && !(same(1, n) && number(id, n))) return false;
      has_file = at < n && q[at] == 0x12;
      if (has_file) {
        size_t file_end = 0;
        if (!open(n, file_end)) return false;
        if (at < file_end && q[at] == 0x0a) {
          if (!same(1, file_end) || at >= file_end) return false;
          path_length = q[at];
          if (!same(1, file_end) || path_length > SmallString::inline_capacity || path_length > file_end - at) {
            return false;
          }
          path_offset = static_cast<uint32_t>(at);
          most = std::max(most, at + SmallString::inline_capacity);
          for (size_t i = 0; i < path_length; ++i, ++at) mask[at] = 0x80;
        }
        // The lists and versions, as they are.
        while (at < file_end && q[at] != 0x30) {
          if (q[at] == 0x12 || q[at] == 0x1a) {
            size_t list_end = 0;
            if (!open(file_end, list_end) || !same(list_end - at, file_end)) return false;
          } else if (q[at] == 0x20 || q[at] == 0x28) {
            ++at;
            const size_t stop = varint_end(file_end, 10);
            --at;
            if (stop == 0 || !same(stop - at, file_end)) return false;
          } else {
            return false;
          }
        }
        if (at < file_end && !(same(1, file_end) && number(size, file_end))) return false;
        if (at != file_end) return false;
        const DataFile& d = f.files[0];
        if (d.fields.owns_heap() || d.column_indices.owns_heap() || !d.path.is_inline()) return false;
        fields = d.fields;
        columns = d.column_indices;
        major = d.file_major_version;
        minor = d.file_minor_version;
      }
      has_deletion = at < n && q[at] == 0x1a;
      if (has_deletion) {
        size_t deletion_end = 0;
        if (!f.deletion_file || !open(n, deletion_end)) return false;
        if (at < deletion_end && q[at] == 0x08) {
          ++at;
          const size_t stop = varint_end(deletion_end, 10);
          --at;
          if (stop == 0 || !same(stop - at, deletion_end)) return false;
        }
        if (at < deletion_end && q[at] == 0x10 && !(same(1, deletion_end) && number(read_version, deletion_end))) {
          return false;
        }
        if (at < deletion_end && q[at] == 0x18 && !(same(1, deletion_end) && number(deletion_id, deletion_end))) {
          return false;
        }
        if (at < deletion_end && q[at] == 0x20 && !(same(1, deletion_end) && number(deleted_rows, deletion_end))) {
          return false;
        }
        if (at != deletion_end) return false;
        deletion_type = f.deletion_file->file_type;
      }
      if (at < n && q[at] == 0x20 && !(same(1, n) && number(rows, n))) return false;
      if (at != n) return false;
      length = static_cast<uint32_t>(n);
      need = std::max(most, kMost);
      return true;
    }
  };
  static constexpr size_t kPatterns = 4;

  // The fragment record at the position read by one of the patterns; false, with `f` as it
  // was, when none fits it.
  [[gnu::always_inline]] bool patterned_fragment(int budget, Fragment& f) {
    if (budget <= 1 || resting_ != 0) [[unlikely]] {
      if (resting_ != 0) --resting_;
      return false;
    }
    const size_t room = static_cast<size_t>(end_ - p_);
    if (room < FragmentPattern::kMost) return false;
    // The pattern last taken for a record whose first byte (its length's) is this one.
    if (const FragmentPattern* first = by_first_byte_[*p_]; first != nullptr && take_pattern(*first, room, f))
        [[likely]]
      return true;
    return other_patterns(room, f);
  }
  [[gnu::always_inline]] bool take_pattern(const FragmentPattern& pattern, size_t room, Fragment& f) {
    if (room < pattern.need || !pattern.fits(p_)) return false;
    pattern.fill(p_, f);
    p_ += pattern.length;
    ++taken_;
    return true;
  }
  [[gnu::noinline]] bool other_patterns(size_t room, Fragment& f) {
    for (size_t i = 0; i < kPatterns; ++i) {
      if (patterns_[i].expected[0] == *p_ && take_pattern(patterns_[i], room, f)) {
        by_first_byte_[*p_] = &patterns_[i];
        return true;
      }
    }
    return false;
  }
  // After the canonical road read the record from `start` to the position into `f`: its
  // pattern replaces the oldest, while there is credit for it (below).
  [[gnu::noinline]] void learn_pattern(const uint8_t* start, const Fragment& f) {
    if (resting_ != 0) return;
    if (++missed_ + taken_ >= kWindow) {
      // Patterns that took less than half of a window's records rest for a while.
      if (missed_ > taken_) resting_ = kRest;
      missed_ = taken_ = 0;
    }
    credit_ = std::min(credit_ + 1, kMostCredit);
    if (credit_ < kLearningCosts) return;
    credit_ -= kLearningCosts;
    FragmentPattern& pattern = patterns_[next_pattern_];
    pattern.make(start, p_, f);
    if (pattern.need != SIZE_MAX) by_first_byte_[*start] = &pattern;
    next_pattern_ = (next_pattern_ + 1) % kPatterns;
  }

  // The pieces of the canonical reads: each takes the position `q` and the end of the
  // record it reads in, and gives false for anything it does not take (the caller then
  // leaves the record to the general road). Fixed-size reads may pass `limit` by the
  // record's over-read room, never the bytes the caller gave.
  //
  // A one-byte length at `q + 1` of at most `most`, whose bytes lie before `limit`.
  [[gnu::always_inline]] static bool length_byte(const uint8_t*& q, const uint8_t* limit, size_t most, size_t& n) {
    if (limit - q < 2 || q[1] > most) return false;
    n = q[1];
    q += 2;
    return n <= static_cast<size_t>(limit - q);
  }
  // Whether the `n` (at most 48) bytes at `q` are all ASCII; reads 48 bytes.
  [[gnu::always_inline]] static bool ascii_bytes(const uint8_t* q, size_t n) {
#if defined(__SSE2__)
    const auto high = [&](size_t at) {
      return static_cast<uint64_t>(static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at)))));
    };
    const uint64_t bits = high(0) | high(16) << 16 | high(32) << 32;
    return (bits & ((uint64_t{1} << n) - 1)) == 0;
#else
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) high |= rt::load_le<uint64_t>(q + i);
    if (i < n) high |= rt::load_le<uint64_t>(q + i) & ((uint64_t{1} << (8 * (n - i))) - 1);
    return (high & 0x8080808080808080ull) == 0;
#endif
  }
  // The packed field with key `k`, when it is next: up to kMostIds one-byte values that
  // are two at most or a run of consecutive values, into the empty `out`. Other lists are
  // left to the general road.
  static constexpr size_t kMostIds = 16;
  [[gnu::always_inline]] static bool one_byte_ids(const uint8_t*& q, const uint8_t* limit, uint8_t k, FieldIds& out) {
    if (q >= limit || *q != k) return true;
    size_t n = 0;
    if (!length_byte(q, limit, kMostIds, n)) return false;
    // Reads kMostIds bytes at `q`; the bytes past `n` do not count.
    const uint32_t live = (uint32_t{1} << n) - 1;
#if defined(__SSE2__)
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // A byte with its high bit set continues a varint.
    if ((static_cast<uint32_t>(_mm_movemask_epi8(values)) & live) != 0) return false;
    if (n > FieldIds::inline_capacity) {
      const __m128i run = _mm_add_epi8(_mm_set1_epi8(static_cast<char>(q[0])),
                                       _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
      if ((static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(values, run))) & live) != live) return false;
    }
#else
    for (size_t i = 0; i < n; ++i) {
      if (q[i] >= 0x80) return false;
      if (n > FieldIds::inline_capacity && q[i] != q[0] + i) return false;
    }
#endif
    if (n > FieldIds::inline_capacity) {
      out.assign_run(q[0], n);
    } else {
      out.assign_inline(n > 0 ? q[0] : 0, n > 1 ? q[1] : 0, n);
    }
    (void)live;
    q += n;
    return true;
  }
  // The varint field with key `k`, when it is next, wholly before `limit`.
  [[gnu::always_inline]] static bool bounded_number(const uint8_t*& q, const uint8_t* limit, uint8_t k,
                                                    uint64_t& out) {
    if (q >= limit || *q != k) return true;
    const uint8_t* r = q + 1;
    if (r < limit && *r < 0x80) [[likely]] {
      out = *r;
      q = r + 1;
      return true;
    }
    // Two to four bytes, as ids, row counts and file sizes mostly take, without the loop.
    if (limit - r >= 2 && r[1] < 0x80) {
      out = (r[0] & 0x7fu) | static_cast<uint64_t>(r[1]) << 7;
      q = r + 2;
      return true;
    }
    if (limit - r >= 4 && r[1] >= 0x80) {
      const uint64_t low = (r[0] & 0x7fu) | static_cast<uint64_t>(r[1] & 0x7fu) << 7;
      if (r[2] < 0x80) {
        out = low | static_cast<uint64_t>(r[2]) << 14;
        q = r + 3;
        return true;
      }
      if (r[3] < 0x80) {
        out = low | static_cast<uint64_t>(r[2] & 0x7fu) << 14 | static_cast<uint64_t>(r[3]) << 21;
        q = r + 4;
        return true;
      }
    }
    uint64_t v = 0;
    for (size_t i = 0; i < 10 && r < limit; ++i) {
      const uint8_t b = *r++;
      if (i == 9 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        q = r;
        return true;
      }
    }
    return false;
  }

  // A nested record: its fields read by `body(number, wt, budget)` until its end. The
  // budget is the one its fields are read with.
  template <typename Body>
  bool nested(int wt, int budget, Body&& body) {
    if (!expect(wt, kLengthDelimited)) return false;
    if (budget <= 0) return fail("recursion limit reached");
    uint64_t len = 0;
    if (!length(len)) return false;
    return fields(p_ + len, budget - 1, body);
  }

  template <typename Body>
  bool fields(const uint8_t* limit, int budget, Body&& body) {
    while (p_ < limit) {
      uint32_t number = 0;
      int wt = 0;
      if (!key(number, wt)) return false;
      if (!body(number, wt, budget)) return false;
    }
    if (p_ > limit) return fail("delimited length exceeded");
    return true;
  }

  // A map entry (key 1, value 2; either may be missing): failures inside add no field.
  bool entry(int wt, int budget, std::string& key, std::string& value, bool value_is_text) {
    key.clear();
    value.clear();
    return nested(wt, budget, [&](uint32_t number, int w, int b) {
      if (number == 1) return text(w, key);
      if (number == 2) return value_is_text ? text(w, value) : bytes(w, value);
      return skip(w, number, b);
    });
  }

 private:
  void note_if_cut(uint64_t read, int32_t value) {
    if (read != static_cast<uint64_t>(static_cast<int64_t>(value))) [[unlikely]]
      ++cut_values_;
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t cut_values_ = 0;
  std::string description_;
  std::vector<std::pair<const char*, const char*>> path_;
  LastIds last_ids_;
  FragmentPattern patterns_[kPatterns];
  // The pattern to try first for a record by its first byte, its length's.
  const FragmentPattern* by_first_byte_[256] = {};
  size_t next_pattern_ = 0;
  // Records whose forms keep changing would pay for trying the patterns and making new
  // ones without gaining from them. A pattern is made from at most one canonical record in
  // kLearningCosts (the first patterns of a list at once), and when the patterns took
  // fewer than half of the last kWindow records they are not tried for the next kRest.
  static constexpr uint32_t kLearningCosts = 32;
  static constexpr uint32_t kMostCredit = 256;
  static constexpr uint32_t kWindow = 64;
  static constexpr uint32_t kRest = 1024;
  uint32_t credit_ = kLearningCosts * kPatterns;
  uint32_t taken_ = 0;
  uint32_t missed_ = 0;
  uint32_t resting_ = 0;
  // The values of a packed run read by the general road, before they join their list.
  std::vector<int32_t> ids_;
};

// The first conversion failure met; the decode goes on, since a decode failure anywhere
// in the record is what the record reports first.
struct Deferred {
  std::optional<VimraError> error;
  void note(VimraError e) {
    if (!error) error = std::move(e);
  }
};

[[gnu::always_inline]] inline bool data_file_field(Wire& in, uint32_t number, int w, int b, DataFile& f) {
  switch (number) {
    case 1: return in.text(w, f.path) || in.at("DataFile", "path");
    case 2: return in.int32s(w, f.fields) || in.at("DataFile", "fields");
    case 3: return in.int32s(w, f.column_indices) || in.at("DataFile", "column_indices");
    case 4: return in.u32(w, f.file_major_version) || in.at("DataFile", "file_major_version");
    case 5: return in.u32(w, f.file_minor_version) || in.at("DataFile", "file_minor_version");
    case 6: return in.u64(w, f.file_size_bytes) || in.at("DataFile", "file_size_bytes");
    default: return in.skip(w, number, b);
  }
}

// `in_order` is cleared when a field is left for the general loop.
bool decode_data_file(Wire& in, int wt, int budget, DataFile& f, bool& in_order) {
  const uint8_t* limit = nullptr;
  if (!in.open(wt, budget, limit)) return false;
  if (in.canonical_data_file(limit, f)) [[likely]]
    return true;
  if (in.next_is(limit, 0x0a) && !data_file_field(in, 1, kLengthDelimited, budget, f)) return false;
  if (in.next_is(limit, 0x12) && !data_file_field(in, 2, kLengthDelimited, budget, f)) return false;
  if (in.next_is(limit, 0x1a) && !data_file_field(in, 3, kLengthDelimited, budget, f)) return false;
  if (in.next_is(limit, 0x20) && !data_file_field(in, 4, kVarint, budget, f)) return false;
  if (in.next_is(limit, 0x28) && !data_file_field(in, 5, kVarint, budget, f)) return false;
  if (in.next_is(limit, 0x30) && !data_file_field(in, 6, kVarint, budget, f)) return false;
  if (in.here() != limit) in_order = false;
  return in.fields(limit, budget, [&](uint32_t number, int w, int b) { return data_file_field(in, number, w, b, f); });
}

bool decode_external_file(Wire& in, int wt, int budget, ExternalFile& f) {
  return in.nested(wt, budget, [&](uint32_t number, int w, int b) {
    switch (number) {
      case 1: return in.text(w, f.path) || in.at("ExternalFile", "path");
      case 2: return in.u64(w, f.offset) || in.at("ExternalFile", "offset");
      case 3: return in.u64(w, f.size) || in.at("ExternalFile", "size");
      default: return in.skip(w, number, b);
    }
  });
}


[[gnu::always_inline]] inline bool deletion_field(Wire& in, uint32_t n, int w, int b, FragmentParts& parts) {
  switch (n) {
    case 1: return in.i32(w, parts.deletion_type) || in.at("DeletionFile", "file_type");
    case 2: return in.u64(w, parts.read_version) || in.at("DeletionFile", "read_version");
    case 3: return in.u64(w, parts.deletion_id) || in.at("DeletionFile", "id");
    case 4: return in.u64(w, parts.deleted_rows) || in.at("DeletionFile", "num_deleted_rows");
    default: return in.skip(w, n, b);
  }
}

bool decode_deletion(Wire& in, int wt, int budget, FragmentParts& parts) {
  parts.has_deletion = true;
  const uint8_t* limit = nullptr;
  if (!in.open(wt, budget, limit)) return false;
  if (in.next_is(limit, 0x08) && !deletion_field(in, 1, kVarint, budget, parts)) return false;
  if (in.next_is(limit, 0x10) && !deletion_field(in, 2, kVarint, budget, parts)) return false;
  if (in.next_is(limit, 0x18) && !deletion_field(in, 3, kVarint, budget, parts)) return false;
  if (in.next_is(limit, 0x20) && !deletion_field(in, 4, kVarint, budget, parts)) return false;
  if (in.here() != limit) parts.in_order = false;
  return in.fields(limit, budget, [&](uint32_t n, int w, int b) { return deletion_field(in, n, w, b, parts); });
}

[[gnu::always_inline]] inline bool fragment_field(Wire& in, uint32_t number, int w, int b, Fragment& f,
                                                  FragmentParts& parts) {
  switch (number) {
    case 1: return in.u64(w, f.id) || in.at("DataFragment", "id");
    case 2:
      return decode_data_file(in, w, b, f.files.emplace_back_for_overwrite(), parts.in_order) ||
             in.at("DataFragment", "files");
    case 3: return decode_deletion(in, w, b, parts) || in.at("DataFragment", "deletion_file");
    case 4: return in.u64(w, parts.physical_rows) || in.at("DataFragment", "physical_rows");
    case 5: {
      std::string_view bytes;
      if (!in.bytes_view(w, bytes)) return in.at("DataFragment", "row_id_sequence");
      if (f.row_id_meta && f.row_id_meta->is_inline()) {
        std::get<std::string>(f.row_id_meta->value).assign(bytes);
      } else {
        f.row_id_meta = RowIdMeta::inline_bytes(std::string(bytes));
      }
      return true;
    }
    case 6: {
      if (!f.row_id_meta || f.row_id_meta->is_inline()) f.row_id_meta = RowIdMeta::external(ExternalFile{});
      return decode_external_file(in, w, b, std::get<ExternalFile>(f.row_id_meta->value)) ||
             in.at("DataFragment", "row_id_sequence");
    }
    default: return in.skip(w, number, b);
  }
}

// Any fragment, field by field. `owns_no_heap` is cleared when the record holds a heap
// block; `in_order` is set when the record and those in it hold their known fields in
// ascending order, each once, and nothing else, and no 32-bit value of them is read from
// a number it does not encode again as.
[[gnu::noinline]] bool decode_fragment_generally(Wire& in, int wt, int budget, Fragment& f, Deferred& deferred,
                                                 bool& owns_no_heap, bool& in_order) {
  const uint64_t cut_before = in.cut_values();
  FragmentParts parts;
  const uint8_t* limit = nullptr;
  if (!in.open(wt, budget, limit)) return false;
  if (in.next_is(limit, 0x08) && !fragment_field(in, 1, kVarint, budget, f, parts)) return false;
  while (in.next_is(limit, 0x12)) {
    if (!fragment_field(in, 2, kLengthDelimited, budget, f, parts)) return false;
  }
  if (in.next_is(limit, 0x1a) && !fragment_field(in, 3, kLengthDelimited, budget, f, parts)) return false;
  if (in.next_is(limit, 0x20) && !fragment_field(in, 4, kVarint, budget, f, parts)) return false;
  if (in.here() != limit) parts.in_order = false;
  if (!in.fields(limit, budget,
                 [&](uint32_t number, int w, int b) { return fragment_field(in, number, w, b, f, parts); })) {
    return false;
  }
  owns_no_heap = owns_no_heap && f.owns_no_heap();
  if (parts.has_deletion) {
    DeletionFile& d = f.deletion_file.emplace();
    if (auto type = deletion_file_type_of(parts.deletion_type)) {
      d.file_type = *type;
    } else {
      deferred.note(std::move(type).error());
    }
    d.read_version = parts.read_version;
    d.id = parts.deletion_id;
    if (parts.deleted_rows != 0) d.num_deleted_rows = parts.deleted_rows;
  }
  if (parts.physical_rows != 0) f.physical_rows = parts.physical_rows;
  in_order = parts.in_order && in.cut_values() == cut_before;
  return true;
}

// As above, the canonical road first: it keeps paths and id lists inline, so only its data
// file list can have grown out. A record the general road reads otherwise than in order
// (above) is noted in `read_generally` (the canonical road takes none such). Most records
// of a table whose data files name field ids that are no run (a vector column's item field
// has an id and no column) come that way, in order.
[[gnu::always_inline]] inline bool decode_fragment(Wire& in, int wt, int budget, Fragment& f, Deferred& deferred,
                                                   bool& owns_no_heap, std::vector<const Fragment*>& read_generally) {
  if (wt == kLengthDelimited) [[likely]] {
    // A pattern's records keep their one data file inline.
    if (in.patterned_fragment(budget, f)) [[likely]]
      return true;
    const uint8_t* const start = in.here();
    if (in.canonical_fragment(budget, f)) [[likely]] {
      in.learn_pattern(start, f);
      owns_no_heap = owns_no_heap && f.files.is_inline();
      return true;
    }
  }
  bool in_order = false;
  if (!decode_fragment_generally(in, wt, budget, f, deferred, owns_no_heap, in_order)) return false;
  if (!in_order) read_generally.push_back(&f);
  return true;
}

bool decode_metadata_entry(Wire& in, int wt, int budget, google::protobuf::Map<std::string, std::string>& into,
                           std::string& key, std::string& value) {
  if (!in.entry(wt, budget, key, value, false)) return false;
  into[key] = value;
  return true;
}

bool decode_field(Wire& in, int wt, int budget, vimra::file::Field& f, std::string& key, std::string& value) {
  return in.nested(wt, budget, [&](uint32_t number, int w, int b) {
    switch (number) {
      case 1: {
        // Always 0 when written and ignored when read; its wire form is still checked.
        int32_t ignored = 0;
        return in.i32(w, ignored) || in.at("Field", "type");
      }
      case 2: return in.text(w, *f.mutable_name()) || in.at("Field", "name");
      case 3: {
        int32_t v = 0;
        if (!in.i32(w, v)) return in.at("Field", "id");
        f.set_id(v);
        return true;
      }
      case 4: {
        int32_t v = 0;
        if (!in.i32(w, v)) return in.at("Field", "parent_id");
        f.set_parent_id(v);
        return true;
      }
      case 5: return in.text(w, *f.mutable_logical_type()) || in.at("Field", "logical_type");
      case 6: {
        bool v = false;
        if (!in.boolean(w, v)) return in.at("Field", "nullable");
        f.set_nullable(v);
        return true;
      }
      case 7: {
        int32_t v = 0;
        if (!in.i32(w, v)) return in.at("Field", "encoding");
        // Only the named encodings mean anything to the schema; any other reads as none.
        f.set_encoding(v >= 0 && v <= 4 ? static_cast<vimra::file::Field::Encoding>(v) : vimra::file::Field::Unset);
        return true;
      }
      case 8: {
        vimra::file::Dictionary& d = *f.mutable_dictionary();
        return in.nested(w, b, [&](uint32_t n, int w2, int b2) {
          uint64_t v = 0;
          switch (n) {
            case 1:
              if (!in.u64(w2, v)) return in.at("Dictionary", "offset");
              d.set_offset(v);
              return true;
            case 2:
              if (!in.u64(w2, v)) return in.at("Dictionary", "length");
              d.set_length(v);
              return true;
            default: return in.skip(w2, n, b2);
          }
        }) || in.at("Field", "dictionary");
      }
      case 9: return in.text(w, *f.mutable_extension_name()) || in.at("Field", "extension_name");
      case 10: return decode_metadata_entry(in, w, b, *f.mutable_metadata(), key, value) || in.at("Field", "metadata");
      case 11: return in.text(w, *f.mutable_storage_class()) || in.at("Field", "storage_class");
      case 12: {
        bool v = false;
        if (!in.boolean(w, v)) return in.at("Field", "unenforced_primary_key");
        f.set_unenforced_primary_key(v);
        return true;
      }
      default: return in.skip(w, number, b);
    }
  });
}

// The decoded records in chunks of kRecords, each made when the one before is full: the
// list's length is known only once its last record is read, and a walk ahead to count
// them followed a chain of lengths through the whole record. A chunk's records are made
// fresh when it is, in one pass, and handed out one by one. The last chunk keeps no room
// it does not use. Each chunk says for itself whether a record of it owns a heap block.
class DecodedChunks {
 public:
  static constexpr size_t kRecords = 256;

  // With `record`, the place of each chunk's first record in it is noted
  // (FragmentRecordsRead).
  explicit DecodedChunks(const uint8_t* record) : record_(record) {}

  // A fresh record at the end, whose length is at `at`; `rows` is the row total of every
  // record before it.
  [[gnu::always_inline]] Fragment& next(uint64_t rows, const uint8_t* at) {
    if (next_ == end_) [[unlikely]]
      open(rows, at);
    return *next_++;
  }
  // Cleared when the last record given by `next` owns a heap block.
  bool owns_no_heap = true;
  // The records of the open chunk the general road read.
  std::vector<const Fragment*> read_generally;

  // The chunks' places, after `finish`.
  std::vector<FragmentRecordsRead::Chunk> take_places() { return std::move(places_); }

  // The chunks as one list; `rows` is the row total of every record.
  FragmentSeq finish(uint64_t rows) && {
    if (chunk_ != nullptr) {
      // Before the records move to a block of their size.
      note_read_generally();
      chunk_->resize(static_cast<size_t>(next_ - chunk_->data()));
      if (chunk_->size() != chunk_->capacity()) chunk_->shrink_to_fit();
      close(rows);
    }
    return FragmentSeq(std::move(done_));
  }

 private:
  [[gnu::noinline]] void open(uint64_t rows, const uint8_t* at) {
    if (chunk_ != nullptr) close(rows);
    chunk_ = make_fill_once_chunk();
    chunk_->resize(kRecords);
    next_ = chunk_->data();
    end_ = next_ + kRecords;
    owns_no_heap = true;
    if (record_ != nullptr) {
      FragmentRecordsRead::Chunk& place = places_.emplace_back();
      place.chunk = chunk_.get();
      // A key byte 0x12 right before the length is the record's whole key: a longer form
      // of it ends in 0.
      if (at > record_ && at[-1] == 0x12) {
        place.found = true;
        place.begin = static_cast<size_t>(at - 1 - record_);
      }
    }
  }
  // The places in the open chunk of the records the general road read.
  void note_read_generally() {
    if (record_ != nullptr) {
      for (const Fragment* f : read_generally) {
        places_.back().read_otherwise.push_back(static_cast<uint32_t>(f - chunk_->data()));
      }
    }
    read_generally.clear();
  }
  void close(uint64_t rows) {
    if (owns_no_heap) mark_owns_no_heap(chunk_);
    note_read_generally();
    done_.emplace_back(std::move(chunk_), rows);
    chunk_ = nullptr;
  }

  const uint8_t* record_ = nullptr;
  std::vector<FragmentRecordsRead::Chunk> places_;
  std::shared_ptr<std::vector<Fragment>> chunk_;
  // The records of `chunk_` not handed out yet.
  Fragment* next_ = nullptr;
  Fragment* end_ = nullptr;
  std::vector<std::pair<FragmentSeq::ChunkPtr, uint64_t>> done_;
};

}  // namespace

Result<Manifest> Manifest::decode(std::span<const uint8_t> record) { return decode(record, nullptr); }

Result<Manifest> Manifest::decode(std::span<const uint8_t> record, std::shared_ptr<const objstore::Block> block) {
  // A block far larger than the record (a store's whole object, a writer's buffer) is not
  // kept for it: the memory it would hold is worth more than encoding the fragments again.
  constexpr size_t kSlackKept = 64 << 10;
  if (block != nullptr && block->capacity() > 2 * record.size() + kSlackKept) block = nullptr;
  Manifest out;
  DecodedChunks fragments(block != nullptr ? record.data() : nullptr);
  detail::RowOffsets row_offsets;
  std::optional<VimraError> rows_error;
  vimra::file::Schema schema_message;
  std::optional<DataStorageFormat> stored_format;
  bool has_timestamp = false;
  int64_t seconds = 0;
  int32_t nanos = 0;
  std::string tag;
  std::string transaction_file;
  uint64_t blob_dataset_version = 0;
  std::string key;
  std::string value;
  Deferred deferred;

  Wire in(record);
  const uint8_t* const end = record.data() + record.size();
  const bool ok = in.fields(end, io::kRecordDepthBudget, [&](uint32_t number, int w, int b) {
    switch (number) {
      case 1: return decode_field(in, w, b, *schema_message.add_fields(), key, value) || in.at("Manifest", "fields");
      case 2:
        // The fragments follow each other: all of them read here, without a jump per fragment.
        do {
          Fragment& f = fragments.next(row_offsets.total(), in.here());
          if (!decode_fragment(in, w, b, f, deferred, fragments.owns_no_heap, fragments.read_generally)) {
            return in.at("Manifest", "fragments");
          }
          // The totals while the record is at hand; the first fault is told after any decode
          // fault, as the conversion after the decode would.
          if (!rows_error) [[likely]] {
            if (auto added = row_offsets.add(f); !added) [[unlikely]]
              rows_error = std::move(added).error();
          }
          w = kLengthDelimited;
        } while (in.next_is(end, 0x12));
        return true;
      case 3: return in.u64(w, out.version) || in.at("Manifest", "version");
      case 4: return in.u64(w, out.version_aux_data) || in.at("Manifest", "version_aux_data");
      case 5:
        return decode_metadata_entry(in, w, b, *schema_message.mutable_metadata(), key, value) ||
               in.at("Manifest", "metadata");
      case 6: {
        uint64_t v = 0;
        if (!in.u64(w, v)) return in.at("Manifest", "index_section");
        out.index_section = v;
        return true;
      }
      case 7:
        has_timestamp = true;
        return in.nested(w, b, [&](uint32_t n, int w2, int b2) {
          uint64_t v = 0;
          switch (n) {
            case 1:
              if (!in.u64(w2, v)) return in.at("Timestamp", "seconds");
              seconds = static_cast<int64_t>(v);
              return true;
            case 2:
              if (!in.u64(w2, v)) return in.at("Timestamp", "nanos");
              nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
              return true;
            default: return in.skip(w2, n, b2);
          }
        }) || in.at("Manifest", "timestamp");
      case 8: return in.text(w, tag) || in.at("Manifest", "tag");
      case 9: return in.u64(w, out.reader_feature_flags) || in.at("Manifest", "reader_feature_flags");
      case 10: return in.u64(w, out.writer_feature_flags) || in.at("Manifest", "writer_feature_flags");
      case 11: {
        uint32_t v = 0;
        if (!in.u32(w, v)) return in.at("Manifest", "max_fragment_id");
        out.max_fragment_id = v;
        return true;
      }
      case 12: return in.text(w, transaction_file) || in.at("Manifest", "transaction_file");
      case 13: {
        if (!out.writer_version) out.writer_version.emplace();
        WriterVersion& v = *out.writer_version;
        return in.nested(w, b, [&](uint32_t n, int w2, int b2) {
          switch (n) {
            case 1: return in.text(w2, v.library) || in.at("WriterVersion", "library");
            case 2: return in.text(w2, v.version) || in.at("WriterVersion", "version");
            default: return in.skip(w2, n, b2);
          }
        }) || in.at("Manifest", "writer_version");
      }
      case 14: return in.u64(w, out.next_row_id) || in.at("Manifest", "next_row_id");
      case 15: {
        if (!stored_format) stored_format.emplace();
        DataStorageFormat& v = *stored_format;
        return in.nested(w, b, [&](uint32_t n, int w2, int b2) {
          switch (n) {
            case 1: return in.text(w2, v.file_format) || in.at("DataStorageFormat", "file_format");
            case 2: return in.text(w2, v.version) || in.at("DataStorageFormat", "version");
            default: return in.skip(w2, n, b2);
          }
        }) || in.at("Manifest", "data_format");
      }
      case 16:
        if (!in.entry(w, b, key, value, true)) return in.at("Manifest", "config");
        out.config.insert_or_assign(key, value);
        return true;
      case 17: return in.u64(w, blob_dataset_version) || in.at("Manifest", "blob_dataset_version");
      default: return in.skip(w, number, b);
    }
  });
  if (!ok) return std::unexpected(VimraError::from_decode_error(in.error()));
  if (record.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(VimraError::from_decode_error(DecodeError{"record too large"}));
  }
  if (deferred.error) return std::unexpected(std::move(*deferred.error));
  if (rows_error) return std::unexpected(std::move(*rows_error));

  if (has_timestamp) {
    __int128 ns = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
    out.timestamp_ns = static_cast<unsigned __int128>(ns);
  }
  if (!tag.empty()) out.tag = std::move(tag);
  if (!transaction_file.empty()) out.transaction_file = std::move(transaction_file);
  if (blob_dataset_version != 0) out.blob_dataset_version = blob_dataset_version;
  const uint64_t rows = row_offsets.total();
  FragmentSeq list = std::move(fragments).finish(rows);
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, detail::finish_manifest(std::move(out), std::move(list),
                                                                    std::move(stored_format), schema_message));
  if (block != nullptr) {
    auto records = std::make_shared<FragmentRecordsRead>();
    records->block = std::move(block);
    records->record = record;
    records->fragments = manifest.fragments;
    records->chunks = fragments.take_places();
    manifest.fragment_records = std::move(records);
  }
  return manifest;
}

}  // namespace vimra::table_format
