/*
 * Checks an FSST string codec by round trips and by hand-written codes whose decoded text is known
 * beforehand. Strings are laid out as one byte array plus offsets, where n strings need n + 1
 * offsets, and many tests start the offsets above 0 so that leading junk bytes must be skipped.
 * Output vectors are handed over with a guessed size and are expected back at exactly the used
 * length, so the comparisons after a call depend on their size too. The random inputs come from
 * fixed seeds, which makes a failure repeat.
 */
#include "fsst/fsst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vimra::fsst {
namespace {

// A real English text: the licence texts that every Debian system carries.
std::string english_corpus() {
  // The directory must exist, since the iterator throws otherwise. Its order is unspecified, so a
  // test may rely on the amount of text but not on which text comes first.
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

// String i lies between offsets[i] and offsets[i + 1]. For {"abc", "", "de"} with lead 4 the bytes
// are JJJJabcde and the offsets 4, 7, 7, 9; the empty string shows as two equal offsets.
template <typename Off>
struct Strings {
  std::vector<uint8_t> bytes;
  std::vector<Off> offsets;
  std::vector<std::string> values;

  // `lead` junk bytes before the first string make the offsets start above 0.
  explicit Strings(const std::vector<std::string>& vals, std::size_t lead = 0) : values(vals) {
    bytes.assign(lead, 'J');
    offsets.push_back(Off(lead));
    for (const auto& v : vals) {
      bytes.insert(bytes.end(), v.begin(), v.end());
      offsets.push_back(Off(bytes.size()));
    }
  }
};

// The table starts as zeros at full size, the size that the codec demands. The bytes are kept
// without their offsets, so a test that wants to decode them again has to compress for itself.
struct Compressed {
  std::vector<uint8_t> table = std::vector<uint8_t>(FSST_SYMBOL_TABLE_SIZE, 0);
  std::vector<uint8_t> bytes;
};

// Returns the strings as they come back, for the caller to compare. Failures are recorded with
// EXPECT because the ASSERT macros need a function that returns void.
template <typename Off>
std::vector<std::string> round_trip(const Strings<Off>& in, Compressed* keep = nullptr) {
  Compressed c;
  // Twice the input covers the worst case, in which each byte becomes an escape code followed by
  // the literal.
  std::vector<uint8_t> out(2 * in.bytes.size());
  std::vector<Off> out_offsets(2 * in.offsets.size());
  auto r = fsst_compress(c.table, in.bytes, std::span<const Off>(in.offsets), out, out_offsets);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  EXPECT_EQ(out_offsets.size(), in.offsets.size());
  // One code stands for at most 8 bytes, the width of a symbol slot. The extra 8 leave some room
  // when there are no codes.
  std::vector<uint8_t> dec(8 * out.size() + 8);
  std::vector<Off> dec_offsets(out_offsets.size());
  auto d = fsst_decompress(c.table, out, std::span<const Off>(out_offsets), dec, dec_offsets);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message);
  std::vector<std::string> back;
  // Starts at 1 because each string needs the offset before it as well as its own end.
  for (std::size_t i = 1; i < dec_offsets.size(); ++i) {
    back.emplace_back(dec.begin() + dec_offsets[i - 1], dec.begin() + dec_offsets[i]);
  }
  c.bytes = out;
  if (keep) *keep = c;
  return back;
}

// Copies the bytes instead of casting the pointer, which avoids an unaligned or aliased read. The
// value is in host byte order, so the masks in the tests expect a little-endian machine.
uint64_t header_of(const std::vector<uint8_t>& table) {
  uint64_t h;
  std::memcpy(&h, table.data(), 8);
  return h;
}

// Stops after the line that brings the sum to min_bytes, and returns less when the corpus runs
// out. Line ends are dropped and not counted.
std::vector<std::string> corpus_lines(std::size_t min_bytes) {
  std::string text = english_corpus();
  std::vector<std::string> lines;
  std::size_t total = 0;
  std::istringstream in(text);
  for (std::string line; total < min_bytes && std::getline(in, line);) {
    total += line.size();
    lines.push_back(line);
  }
  return lines;
}

TEST(Fsst, RoundTripsEnglishTextWithAwkwardStrings) {
  auto vals = corpus_lines(200000);
  ASSERT_GT(vals.size(), 1000u);
  // Escape byte inside and at the end, empty strings, a string longer than 511 bytes, and the
  // bytes no symbol will cover.
  vals.insert(vals.begin() + 3, std::string("caf\xff\xff" "end\xff", 8));
  vals.insert(vals.begin() + 7, "");
  vals.push_back("");
  std::string longer;
  // Each round adds 36 characters and the number, 1510 bytes in all, well over the 511 that the
  // next check asks for.
  for (int i = 0; i < 40; ++i) longer += "a long line of license text, number " + std::to_string(i);
  ASSERT_GT(longer.size(), 511u);
  vals.insert(vals.begin() + 11, longer);
  std::string binary;
  // Includes 255, which is also the escape code, and 0, which would cut the string short if
  // lengths were taken from a terminator.
  for (int b = 0; b < 256; ++b) binary.push_back(char(b));
  vals.push_back(binary);

  Compressed c32;
  Strings<int32_t> s32(vals, 17);
  EXPECT_EQ(round_trip(s32, &c32), vals);
  uint64_t h = header_of(c32.table);
  // The other header bits carry the symbol count and the flag, so the magic is compared under its
  // own mask.
  EXPECT_EQ(h & FSST_MAGIC, FSST_MAGIC);
  // Bit 24 is set when the bytes are encoded and clear when they are merely stored.
  EXPECT_TRUE((h >> 24) & 1);
  // The low byte holds the number of symbols.
  const std::size_t n = h & 0xFF;
  EXPECT_GE(n, 1u);
  // The header takes 8 bytes, each symbol 8 more and each length 1, so n symbols end at 8 + 9 * n.
  // With 3 symbols that is byte 35, and the rest up to 2312 must be zero.
  for (std::size_t i = 8 + 9 * n; i < FSST_SYMBOL_TABLE_SIZE; ++i) ASSERT_EQ(c32.table[i], 0);
  EXPECT_LT(c32.bytes.size(), s32.bytes.size() * 2 / 3);

  Strings<int64_t> s64(vals, 5);
  EXPECT_EQ(round_trip(s64), vals);
}

TEST(Fsst, SmallInputsAreStoredAndTheBoundaryIsCompressed) {
  for (std::size_t size : {std::size_t{32767}, std::size_t{32768}}) {
    std::vector<std::string> vals;
    std::size_t total = 0;
    for (int i = 0; total < size; ++i) {
      std::string v = "value number " + std::to_string(i) + " ";
      // Cuts the last string so that the total hits the size exactly: with 32760 bytes so far and
      // a goal of 32767, just 7 characters are kept. One byte more or less would test the wrong
      // side of the boundary.
      v = v.substr(0, std::min(v.size(), size - total));
      total += v.size();
      vals.push_back(v);
    }
    Strings<int32_t> s(vals, 0);
    ASSERT_EQ(s.bytes.size(), size);
    Compressed c;
    EXPECT_EQ(round_trip(s, &c), vals);
    uint64_t h = header_of(c.table);
    if (size == 32767) {
      // A stored input has the bare magic as its header, with no flag and no symbol count.
      EXPECT_EQ(h, FSST_MAGIC);
      EXPECT_EQ(c.bytes, s.bytes);
    } else {
      EXPECT_TRUE((h >> 24) & 1);
    }
  }
  // Stored strings keep their offsets as given, also when they start above 0.
  Strings<int32_t> s({"abc", "", "de"}, 4);
  Compressed c;
  std::vector<uint8_t> out(64);
  std::vector<int32_t> offs(8);
  ASSERT_TRUE(fsst_compress(c.table, s.bytes, std::span<const int32_t>(s.offsets), out, offs));
  EXPECT_EQ(offs, s.offsets);
  std::vector<uint8_t> dec(64);
  std::vector<int32_t> dec_offs(8);
  ASSERT_TRUE(fsst_decompress(c.table, out, std::span<const int32_t>(offs), dec, dec_offs));
  EXPECT_EQ(dec, s.bytes);
  EXPECT_EQ(dec_offs, s.offsets);
}

TEST(Fsst, SingleHugeStringAndDataWithoutASafeTerminator) {
  // 40000 bytes in one string: the sample is that string once.
  std::string text;
  auto lines = corpus_lines(50000);
  for (const auto& l : lines) text += l + "\n";
  // Cuts the text to one size above the 32768 limit, so that it is compressed and not just stored.
  text.resize(40000);
  EXPECT_EQ(round_trip(Strings<int32_t>({text})), std::vector<std::string>{text});

  // Every byte value at least 32768 times in the sample leaves no terminator byte; matches
  // must still stop at the end of each piece.
  std::string all;
  all.reserve(256 * 33000);
  for (int rep = 0; rep < 33000; ++rep) {
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
  }
  // The second string begins at byte value 5, so it is out of step with the first one and has
  // neighbours of its own.
  std::vector<std::string> vals = {all, all.substr(5, 700)};
  EXPECT_EQ(round_trip(Strings<int64_t>(vals)), vals);
}

// A hand-made table: code 0 "ab", code 1 "xyz", code 2 "12345678"; codes 3..254 are unused.
std::vector<uint8_t> hand_table() {
  // The zeros matter: they pad symbols shorter than 8 bytes and fill the table after the last
  // length.
  std::vector<uint8_t> t(FSST_SYMBOL_TABLE_SIZE, 0);
  // Magic, the flag for encoded data, and a symbol count of 3.
  uint64_t header = FSST_MAGIC | (uint64_t{1} << 24) | 3;
  std::memcpy(t.data(), &header, 8);
  const char* syms[] = {"ab", "xyz", "12345678"};
  for (int c = 0; c < 3; ++c) {
    // Every symbol has a slot of 8 bytes, whatever its length. The lengths follow straight after
    // the last used slot, here at 8 + 3 * 8 = 32, so their place moves with the symbol count.
    std::memcpy(t.data() + 8 + 8 * c, syms[c], std::strlen(syms[c]));
    t[8 + 24 + c] = uint8_t(std::strlen(syms[c]));
  }
  return t;
}

// A code below 255 picks a table entry, while 255 makes the byte after it a literal.
struct CodeCase {
  std::vector<uint8_t> codes;
  std::string want;
};

// Code strings for the hand table, each with what it decodes to.
std::vector<CodeCase> code_loop_cases() {
  // The literal after an escape can itself be 255, as in {0, 255, 0xFF, 1}: the second 255 is
  // output and does not start another escape. A decoder that looks at single bytes without their
  // predecessor gets this case wrong.
  return {
      {{0}, "ab"},
      {{255, 'Q'}, "Q"},
      {{1, 0, 7}, "xyzab"},  // 7 is unused: nothing
      {{255, 'Q', 0}, "Qab"},
      {{0, 255, 'Q'}, "abQ"},
      {{0, 1, 0, 2}, "abxyzab12345678"},
      {{0, 255, 0xFF, 1}, "ab\xffxyz"},
      {{255, 'a', 255, 'b', 2}, "ab12345678"},
      {{0, 1, 2, 255, 'z'}, "abxyz12345678z"},
      {{2, 2, 2, 255}, "123456781234567812345678"},  // a lone trailing escape is dropped
      {{}, ""},
      {{0, 1, 0, 1, 0, 1, 0, 1, 2}, "abxyzabxyzabxyzabxyz12345678"},
      {{0, 0, 0, 0, 0, 255, 'Q', 1, 0, 255}, "ababababab" "Qxyzab"},
      {{1, 1, 1, 1, 1, 1, 1, 255}, "xyzxyzxyzxyzxyzxyzxyz"},
  };
}

TEST(Fsst, DecodesEveryPathOfTheCodeLoop) {
  auto table = hand_table();
  const auto cases = code_loop_cases();
  for (const auto& c : cases) {
    // The codes start at 3, behind three junk bytes, but the decoded offsets must start at 0.
    std::vector<int64_t> offs = {3, 3 + int64_t(c.codes.size())};
    std::vector<uint8_t> in = {0xEE, 0xEE, 0xEE};
    for (uint8_t b : c.codes) in.push_back(b);
    // This size is no bound on the result: {2, 2, 2, 255} makes 7 input bytes and so 21 here,
    // while 24 bytes are expected back.
    std::vector<uint8_t> out(3 * in.size());
    std::vector<int64_t> out_offs(2);
    auto r = fsst_decompress(table, in, std::span<const int64_t>(offs), out, out_offs);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    EXPECT_EQ(out_offs, (std::vector<int64_t>{0, int64_t(c.want.size())}));
  }
}

// Many strings decode as runs of strings at once; each must still come out as it does
// alone: escapes and unused codes at every place in a word, strings that end where a
// run or a word ends, and (in the second input) a lone trailing escape, which sends the
// whole input down the string-by-string path.
TEST(Fsst, ManyStringsDecodeAsEachDoesAlone) {
  auto table = hand_table();
  const auto cases = code_loop_cases();
  std::mt19937 rng(5);
  for (bool with_lone_escape : {false, true}) {
    std::vector<uint8_t> in = {0xEE};
    std::vector<int32_t> offs = {1};
    std::string want;
    std::vector<int32_t> want_offs = {0};
    for (int k = 0; k < 3000; ++k) {
      const auto& c = cases[rng() % cases.size()];
      bool lone = false;
      // Walks code by code because a final 255 may be the literal of an escape. Escapes advance by
      // 2, so a 255 met in the last place has no literal and is a lone one, as in {2, 2, 2, 255}.
      for (size_t i = 0; i < c.codes.size(); i += c.codes[i] == 255 ? 2 : 1) lone = c.codes[i] == 255 && i + 1 == c.codes.size();
      // Skipped before anything is appended, so codes, offsets and expected text stay in step.
      if (lone && !with_lone_escape) continue;
      in.insert(in.end(), c.codes.begin(), c.codes.end());
      offs.push_back(int32_t(in.size()));
      want += c.want;
      want_offs.push_back(int32_t(want.size()));
    }
    std::vector<uint8_t> out(3 * in.size());
    std::vector<int32_t> out_offs(offs.size());
    auto r = fsst_decompress(table, in, std::span<const int32_t>(offs), out, out_offs);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(std::string(out.begin(), out.end()), want) << with_lone_escape;
    EXPECT_EQ(out_offs, want_offs) << with_lone_escape;
  }
}

// Strings longer than a vector of codes, with escapes at every place in and across
// 64-byte blocks: escaped 255s (two escape bytes side by side), an escape whose literal lies
// in the next block, and (in the second input) strings ending in a lone escape. Each must
// decode as a plain walk over its codes says.
TEST(Fsst, LongStringsWithEscapesAcrossBlocks) {
  auto table = hand_table();
  const std::string syms[] = {"ab", "xyz", "12345678"};
  std::mt19937 rng(11);
  for (bool with_lone_escape : {false, true}) {
    std::vector<uint8_t> in = {0xEE, 0xEE};
    std::vector<int64_t> offs = {2};
    std::string want;
    std::vector<int64_t> want_offs = {0};
    for (int k = 0; k < 1500; ++k) {
      // This counts steps and not bytes: an escape adds two bytes, so a string can reach 600 bytes
      // plus a trailing escape.
      const int len = 1 + int(rng() % 300);
      // Drawn for each string from 2 to 91, which gives strings dense with escapes as well as
      // strings with long runs free of them.
      const int escape_every = 2 + int(rng() % 90);
      for (int j = 0; j < len; ++j) {
        if (rng() % escape_every == 0) {
          // Literals of 255 are made frequent on purpose, since they put two escape bytes side by
          // side.
          const uint8_t lit = rng() % 3 == 0 ? 0xFF : uint8_t(rng());
          in.push_back(255);
          in.push_back(lit);
          want.push_back(char(lit));
        } else {
          // Code 7 is not in the table and must add nothing to the output, so the expected text
          // grows just for codes below 3.
          const uint8_t c = uint8_t(rng() % 4 == 3 ? 7 : rng() % 3);
          in.push_back(c);
          if (c < 3) want += syms[c];
        }
      }
      // The expected text stays as it is, because a lone trailing escape decodes to nothing.
      if (with_lone_escape && rng() % 5 == 0) in.push_back(255);
      offs.push_back(int64_t(in.size()));
      want_offs.push_back(int64_t(want.size()));
    }
    std::vector<uint8_t> out(3 * in.size());
    std::vector<int64_t> out_offs(offs.size());
    auto r = fsst_decompress(table, in, std::span<const int64_t>(offs), out, out_offs);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(out_offs, want_offs) << with_lone_escape;
    // Compared inside EXPECT_TRUE so that a failure does not print the two very long strings.
    EXPECT_TRUE(std::string(out.begin(), out.end()) == want) << with_lone_escape;
    // The same into memory the caller gives, asked for once at the exact length.
    std::vector<uint8_t> room;
    std::vector<int64_t> into_offs(offs.size());
    int calls = 0;
    r = fsst_decompress_into(
        table, in, std::span<const int64_t>(offs),
        [&](std::size_t n) {
          ++calls;
          // The filler makes bytes that the decoder leaves unwritten show up in the comparison,
          // and a length that is too large shows up in the size of room.
          room.assign(n, 0xCD);
          return room.data();
        },
        std::span<int64_t>(into_offs));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(into_offs, want_offs);
    EXPECT_TRUE(std::string(room.begin(), room.end()) == want) << with_lone_escape;
    // A decoder made once from the table gives the same for every call.
    auto decoder = FsstDecoder::from_table(table);
    ASSERT_TRUE(decoder.has_value());
    // The second round would reveal state left behind in the decoder by the first.
    for (int round = 0; round < 2; ++round) {
      std::vector<int64_t> again(offs.size());
      ASSERT_TRUE(decoder->decompress_into(in, std::span<const int64_t>(offs),
                                           [&](std::size_t n) {
                                             room.assign(n, 0xCD);
                                             return room.data();
                                           },
                                           std::span<int64_t>(again)));
      EXPECT_EQ(again, want_offs);
      EXPECT_TRUE(std::string(room.begin(), room.end()) == want);
    }
  }
  auto bad = table;
  bad[7] = 0;
  auto refused = FsstDecoder::from_table(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("not a valid FSST"), std::string::npos);
}

TEST(Fsst, RefusesBadTablesBuffersAndOffsets) {
  auto table = hand_table();
  std::vector<uint8_t> in = {0, 1};
  std::vector<int64_t> offs = {0, 2};
  std::vector<uint8_t> out(16, 0x11);
  std::vector<int64_t> out_offs(2, 9);
  // Runs one refused call and checks kind, message and that the output buffer is unchanged in size
  // and content. A failed ASSERT leaves just this lambda, and the test goes on with the next case.
  auto expect_error = [&](std::span<const uint8_t> t, std::vector<int64_t> o,
                          std::vector<uint8_t>& ob, std::size_t n_out_offs, FsstErrorKind kind,
                          const std::string& text) {
    std::vector<int64_t> oo(n_out_offs, 9);
    std::vector<uint8_t> before = ob;
    auto r = fsst_decompress(t, in, std::span<const int64_t>(o), ob, oo);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_NE(r.error().message.find(text), std::string::npos) << r.error().message;
    EXPECT_EQ(ob, before);
  };
  auto bad_magic = table;
  bad_magic[7] = 0;
  expect_error(bad_magic, offs, out, 2, FsstErrorKind::InvalidData, "not a valid FSST");
  auto short_table = std::vector<uint8_t>(table.begin(), table.begin() + 100);
  expect_error(short_table, offs, out, 2, FsstErrorKind::InvalidInput, "must have size 2312");
  // Four bytes are fewer than the header, so the size has to be checked before the header is read.
  expect_error(std::span<const uint8_t>(table.data(), 4), offs, out, 2,
               FsstErrorKind::InvalidInput, "must have size 2312");
  // The codes {0, 1} decode to abxyz, which is exactly 5 bytes, and still this buffer must be
  // refused: the check goes by a bound taken from the input, not by the decoded length.
  std::vector<uint8_t> small(5);
  expect_error(table, offs, small, 2, FsstErrorKind::InvalidInput, "output buffer too small");
  expect_error(table, offs, out, 1, FsstErrorKind::InvalidInput,
               "output offsets buffer (1) too small for FSST decoder (need at least 2)");
  // The end lies one past the two code bytes.
  expect_error(table, {0, 3}, out, 2, FsstErrorKind::InvalidData, "outside");
  // Both offsets lie within the input, but they run backwards.
  expect_error(table, {2, 1}, out, 2, FsstErrorKind::InvalidData, "outside");
  auto long_len = table;
  // This is the length byte of code 1. A length of 9 would reach beyond its 8-byte slot.
  long_len[8 + 24 + 1] = 9;
  expect_error(long_len, offs, out, 2, FsstErrorKind::InvalidData, "length 9");

  // The compressor's own refusals.
  std::vector<uint8_t> big(40000, 'x');
  std::vector<int32_t> big_offs = {0, 40000};
  std::vector<uint8_t> t(FSST_SYMBOL_TABLE_SIZE), ob(39999);
  std::vector<int32_t> oo(2);
  auto r = fsst_compress(t, big, std::span<const int32_t>(big_offs), ob, oo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "output buffer (39999) too small for FSST encoder (need at least 40000)");
  ob.resize(40000);
  oo.resize(1);
  r = fsst_compress(t, big, std::span<const int32_t>(big_offs), ob, oo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "output offsets buffer (1) too small for FSST encoder (need at least 2)");
  oo.resize(2);
  // Ends one byte past the data.
  std::vector<int32_t> beyond = {0, 40001};
  EXPECT_FALSE(fsst_compress(t, big, std::span<const int32_t>(beyond), ob, oo).has_value());
}

// Damaged tables, codes and offsets must give an error or some output, never a bad access
// (run under the address sanitizer to make that visible).
TEST(Fsst, CorruptionNeverCrashes) {
  auto vals = corpus_lines(60000);
  Strings<int32_t> s(vals);
  Compressed c;
  ASSERT_EQ(round_trip(s, &c), vals);
  // round_trip does not hand out the compressed offsets, so the same input is compressed again to
  // get bytes and offsets that belong together.
  std::vector<int32_t> offs(s.offsets.size());
  {
    std::vector<uint8_t> out(2 * s.bytes.size());
    std::vector<int32_t> o(2 * s.offsets.size());
    ASSERT_TRUE(fsst_compress(c.table, s.bytes, std::span<const int32_t>(s.offsets), out, o));
    c.bytes = out;
    offs = o;
  }
  std::mt19937 rng(42);
  for (int iter = 0; iter < 3000; ++iter) {
    // Fresh copies each time, so damage does not pile up over the iterations.
    auto table = c.table;
    auto bytes = c.bytes;
    auto o = offs;
    int flips = 1 + int(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      switch (rng() % 3) {
        // Reaches the header, the symbols and the lengths, including table bytes that this table
        // may not use.
        case 0: table[rng() % (8 + 9 * 255)] = uint8_t(rng()); break;
        case 1: bytes[rng() % bytes.size()] = uint8_t(rng()); break;
        // Gives values from -10 up to 39 past the end, so offsets turn up that are negative, too
        // large or out of order.
        case 2: o[rng() % o.size()] = int32_t(rng() % (bytes.size() + 50)) - 10; break;
      }
    }
    std::vector<uint8_t> out(3 * bytes.size());
    std::vector<int32_t> out_offs(o.size());
    auto r = fsst_decompress(table, bytes, std::span<const int32_t>(o), out, out_offs);
    // Success is allowed, since damaged codes can still be decodable. The last offset must then
    // match the size of the output.
    if (r) {
      ASSERT_EQ(out_offs.back(), int32_t(out.size()));
    }
  }
}

}  // namespace
}  // namespace vimra::fsst
