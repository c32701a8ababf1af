/*
 * Decodes a record in two passes over the same bytes: WireWalk checks keys, lengths and strings
 * against the descriptor without keeping values, then libprotobuf's parser fills the message.
 * decode_message runs both, and unpack_any_into calls it once for the Any and again for the
 * payload inside. The walk looks up field numbers in FieldTable, whose tables are built per thread
 * as record types are first met. A failing step stores one description and returns false, and the
 * message levels it passes through add their field names on the way out.
 */
#include "vimra-io/proto_decoder.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>

#include "platform/rt/byte_reader.h"
#include "platform/utf8/utf8.h"
#include "vimra-io/record_limits.h"

namespace vimra::io {
namespace {

namespace pb = google::protobuf;

// The numbers are those of the wire format: a key's low three bits are compared with them
// directly, so they cannot be renumbered.
enum WireType : int { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4,
                      kThirtyTwoBit = 5 };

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

// For a repeated number this is the type of one element; the packed form is dealt with in
// WireWalk::field.
int expected_wire_type(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
    // What remains is stored as varints: the plain and zigzag integers, bool and enum.
    default: return kVarint;
  }
}

class FieldTable;

// What the walk needs of a listed field, worked out once.
struct FieldInfo {
  // Null marks an unused slot of the direct table, which is how find() tells a gap from a listed
  // field.
  const pb::FieldDescriptor* f = nullptr;
  int expected_wt = 0;
  pb::FieldDescriptor::Type type{};
  bool packable = false;
  // The record type's table, for a message field; found on first use.
  mutable const FieldTable* child = nullptr;
};

// The listed fields of a record by number, built once per record type and thread: the
// walk asks for a field at every key, and a descriptor's own lookup is a hash search.
class FieldTable {
 public:
  explicit FieldTable(const pb::Descriptor& d) : d_(d) {
    int top = 0;
    for (int i = 0; i < d.field_count(); ++i) top = std::max(top, d.field(i)->number());
    // Either the vector or the hash map is filled, not both. A record whose highest number is 12
    // gets 13 slots, with slot 0 left empty; one number above the limit sends all of that record's
    // fields to the map.
    const bool direct = top <= kDirectLimit;
    if (direct) by_number_.assign(static_cast<size_t>(top) + 1, FieldInfo{});
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor* f = d.field(i);
      FieldInfo info{f, expected_wire_type(*f), f->type(), f->is_packable(), nullptr};
      if (direct) {
        by_number_[static_cast<size_t>(f->number())] = info;
      } else {
        sparse_.emplace(static_cast<uint32_t>(f->number()), info);
      }
    }
  }
  const FieldInfo* find(uint32_t number) const {
    // With a direct table, a number past its end falls through to the empty sparse_ and returns
    // null without hashing. With a sparse one by_number_ is empty, so this test fails for any
    // number.
    if (number < by_number_.size()) return by_number_[number].f != nullptr ? &by_number_[number] : nullptr;
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(number);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  const pb::Descriptor& descriptor() const { return d_; }
  static const FieldTable& of(const pb::Descriptor& d) {
    // Keyed by descriptor address, so a descriptor must outlive the thread's tables. Entries are
    // not removed, and each table sits behind its own pointer, so references handed out stay valid
    // when the map grows.
    thread_local std::unordered_map<const pb::Descriptor*, std::unique_ptr<FieldTable>> tables;
    auto& slot = tables[&d];
    if (!slot) slot = std::make_unique<FieldTable>(d);
    return *slot;
  }
  static const FieldTable& child_of(const FieldInfo& info) {
    // Resolved on first use rather than in the constructor, so a record type that contains itself
    // does not recurse while its table is built. The write through a const object needs no lock
    // because the table belongs to one thread.
    if (info.child == nullptr) info.child = &of(*info.f->message_type());
    return *info.child;
  }

 private:
  static constexpr int kDirectLimit = 4096;
  const pb::Descriptor& d_;
  std::vector<FieldInfo> by_number_;
  std::unordered_map<uint32_t, FieldInfo> sparse_;
};

// The name a record goes by in decode errors: its wire name. The legacy index record's C++
// class could not keep the name `Index`, which the engine's index interface holds.
std::string_view wire_name(const pb::Descriptor& d) {
  if (d.full_name() == "vimra.index.IndexProto") return "Index";
  return d.name();
}

// The walk stops at the first failure; the path grows as the failure travels outwards.
class WireWalk {
 public:
  // One object serves one walk: the position, description and path are not reset.
  explicit WireWalk(std::span<const uint8_t> bytes) : in_(bytes) {}

  // `limit` is an absolute position in the whole buffer, not a length. `budget` is how many
  // further levels may open below this one.
  bool message(const FieldTable& fields, size_t limit, int budget) {
    while (in_.position() < limit) {
      uint64_t key = 0;
      if (!key_of(key)) return false;
      // A key is the field number shifted left by three, plus the wire type: 0x12 is 18, so wire
      // type 2 and field 2. key_of has already held the key to 32 bits, so the casts lose nothing.
      int wt = static_cast<int>(key & 7);
      uint32_t number = static_cast<uint32_t>(key >> 3);
      const FieldInfo* f = fields.find(number);
      if (f == nullptr) {
        // A failure inside an unlisted field adds no path entry at this level, as there is no name
        // to give.
        if (!skip(wt, number, budget)) return false;
      } else if (!field(*f, wt, budget)) {
        // Map entries are the map field's own business: no pair of their own.
        const pb::Descriptor* d = &fields.descriptor();
        if (!d->options().map_entry()) {
          const pb::OneofDescriptor* o = f->f->real_containing_oneof();
          path_.emplace_back(wire_name(*d), o != nullptr ? o->name() : f->f->name());
        }
        return false;
      }
    }
    // Lengths are checked against the whole buffer, not the enclosing message, so a last field can
    // run past the limit. This catches it: a 3-byte message holding a 4-byte field ends one past
    // its limit.
    if (in_.position() > limit) return fail("delimited length exceeded");
    return true;
  }

  DecodeError error() const {
    std::string text;
    // Entries were added from the inside out, so a bad `id` in an Inner held by Outer reads
    // "Inner.id: Outer.inner: invalid varint".
    for (const auto& [m, f] : path_) text += fmt::format("{}.{}: ", m, f);
    return DecodeError{text + description_};
  }

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  // Reads ahead and moves the position only once the varint is complete. Bytes AC 02 give 44 + (2
  // << 7) = 300.
  bool varint(uint64_t& out) {
    const uint8_t* p = in_.data() + in_.position();
    // Caps the look-ahead at what the buffer still holds, so p[i] stays inside it.
    const size_t n = std::min<size_t>(in_.remaining(), 10);
    if (n > 0 && p[0] < 0x80) {
      out = p[0];
      in_.skip(1);
      return true;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = p[i];
      // Nine bytes carry 63 bits, so the tenth has room for one more. The test also refuses a
      // tenth byte with its continuation bit set.
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        in_.skip(i + 1);
        return true;
      }
    }
    // Reached when the buffer ends inside a varint, or before its first byte.
    return fail("invalid varint");
  }

  bool key_of(uint64_t& key) {
    if (!varint(key)) return false;
    if (key > UINT32_MAX) return fail(fmt::format("invalid key value: {}", key));
    if ((key & 7) > 5) return fail(fmt::format("invalid wire type value: {}", key & 7));
    if ((key >> 3) == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool step(uint64_t n) {
    if (!in_.skip(n)) return fail("buffer underflow");
    return true;
  }

  // On success `len` is at most what remains, so callers can add it to the position without
  // passing the end of the buffer.
  bool length(uint64_t& len) {
    if (!varint(len)) return false;
    if (len > in_.remaining()) return fail("buffer underflow");
    return true;
  }

  bool skip(int wt, uint32_t number, int budget) {
    // Tested before the wire type is looked at, so with no budget left even an unlisted varint is
    // refused.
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
      // Reads fields until the matching end key; group 5 opens with 0x2b and must close with 0x2c.
      // Nested fields get one level less, which bounds the recursion. If the bytes run out first,
      // key_of fails and ends the loop.
      case kStartGroup:
        for (;;) {
          uint64_t key = 0;
          if (!key_of(key)) return false;
          int inner_wt = static_cast<int>(key & 7);
          uint32_t inner_number = static_cast<uint32_t>(key >> 3);
          if (inner_wt == kEndGroup) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_number, budget - 1)) return false;
        }
      // key_of lets through only types 0 to 5, so what lands here is an end key with no open
      // group.
      default: return fail("unexpected end group tag");
    }
  }

  bool scalar(int wt) {
    uint64_t v;
    switch (wt) {
      case kVarint: return varint(v);
      case kSixtyFourBit: return step(8);
      default: return step(4);
    }
  }

  bool field(const FieldInfo& f, int wt, int budget) {
    int expected = f.expected_wt;
    if (wt != expected) {
      // Repeated numbers are accepted packed as well as one by one.
      if (wt == kLengthDelimited && f.packable) return packed(expected);
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt), wire_type_name(expected)));
    }
    switch (f.type) {
      case pb::FieldDescriptor::TYPE_STRING: {
        uint64_t len;
        if (!length(len)) return false;
        auto bytes = in_.take(len);
        if (!bytes) return fail("buffer underflow");
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!utf8::is_valid(text)) return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      }
      case pb::FieldDescriptor::TYPE_BYTES: {
        uint64_t len;
        return length(len) && step(len);
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        // The outermost record starts with 100, so the message 100 levels below it gets 0 and may
        // not open another.
        if (budget <= 0) return fail("recursion limit reached");
        uint64_t len;
        if (!length(len)) return false;
        return message(FieldTable::child_of(f), in_.position() + len, budget - 1);
      }
      case pb::FieldDescriptor::TYPE_GROUP:
        // No record of ours declares a group; walk it as an unknown one.
        return skip(wt, static_cast<uint32_t>(f.f->number()), budget);
      default: return scalar(wt);
    }
  }

  // Whether `len` bytes at the position are whole, well-formed varints and nothing else.
  bool plain_varints(size_t len) const {
    // Needs `len` bytes to be there, which packed() has made sure of through length(). The
    // position does not move, so after a false answer the element walk starts at the same place.
    const uint8_t* p = in_.data() + in_.position();
    int run = 0;  // continuation bytes so far in the current varint
    for (size_t i = 0; i < len; ++i) {
      const uint8_t b = p[i];
      if (b & 0x80) {
        if (++run == 10) return false;
      } else {
        if (run == 9 && b > 1) return false;
        run = 0;
      }
    }
    // A run still open here means the last varint was cut off by the end of the field.
    return run == 0;
  }

  bool packed(int element_wt) {
    uint64_t len;
    if (!length(len)) return false;
    size_t limit = in_.position() + len;
    // The common case in one pass over the bytes; anything else takes the element walk,
    // which describes what is wrong.
    if (element_wt == kVarint && plain_varints(len)) return step(len);
    while (in_.position() < limit) {
      if (!scalar(element_wt)) return false;
    }
    // Elements need not fill the length exactly: a fixed32 list of 6 bytes takes two steps of 4
    // and ends 2 past the limit.
    if (in_.position() > limit) return fail("delimited length exceeded");
    return true;
  }

  rt::ByteReader in_;
  std::string description_;
  std::vector<std::pair<std::string, std::string>> path_;
};

}  // namespace

std::expected<void, DecodeError> decode_message(std::span<const uint8_t> bytes, google::protobuf::Message& out) {
  out.Clear();
  WireWalk walk(bytes);
  if (!walk.message(FieldTable::of(*out.GetDescriptor()), bytes.size(), kRecordDepthBudget)) return std::unexpected(walk.error());
  // Comes after the walk, so a malformed record of this size reports what is malformed, and before
  // the size is narrowed to int for the stream.
  if (bytes.size() > kMaxRecordBytes) {
    return std::unexpected(DecodeError{"record too large"});
  }
  pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  // The walk has bounded the depth already; the parser must not refuse what it allowed.
  in.SetRecursionLimit(kRecordDepthBudget + 16);
  // The partial form does not fail on missing required fields. The parser can also stop early on a
  // stray tag and still return true, hence the second test. Whatever it had filled in by then is
  // cleared.
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    return std::unexpected(DecodeError{"record does not parse"});
  }
  return {};
}

google::protobuf::Any pack_any(const google::protobuf::Message& message, std::string_view full_name) {
  google::protobuf::Any any;
  std::string* url = any.mutable_type_url();
  url->reserve(full_name.size() + 1);
  url->push_back('/');
  url->append(full_name);
  message.SerializeToString(any.mutable_value());
  return any;
}

google::protobuf::Any pack_any(const google::protobuf::Message& message) {
  return pack_any(message, message.GetDescriptor()->full_name());
}

std::string encode_any(const google::protobuf::Message& message, std::string_view full_name) {
  return pack_any(message, full_name).SerializeAsString();
}

std::string encode_any(const google::protobuf::Message& message) {
  return encode_any(message, message.GetDescriptor()->full_name());
}

bool any_names(std::string_view type_url, std::string_view full_name) {
  // Only the text after the last slash counts: "x/y/a.B" names "a.B", whatever comes before it.
  size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view name = type_url.substr(slash + 1);
  if (name.empty() || name.front() == '.') return false;
  return name == full_name;
}

std::expected<void, DecodeError> unpack_any_into(std::span<const uint8_t> any_bytes, google::protobuf::Message& out) {
  out.Clear();
  google::protobuf::Any any;
  // Empty input decodes to an Any with an empty URL, so it passes here and fails at the name
  // check.
  if (auto r = decode_message(any_bytes, any); !r) return r;
  const std::string& expected = out.GetDescriptor()->full_name();
  // Checked before the payload is touched, so on a mismatch `out` stays empty.
  if (!any_names(any.type_url(), expected)) {
    return std::unexpected(DecodeError{
        fmt::format("expected type URL: \"/{}\" (got: \"{}\")", expected, any.type_url())});
  }
  const std::string& value = any.value();
  // The payload gets a walk of its own with the full depth budget, and its error path starts at
  // the payload's record, without mention of the Any.
  return decode_message({reinterpret_cast<const uint8_t*>(value.data()), value.size()}, out);
}

}  // namespace vimra::io
