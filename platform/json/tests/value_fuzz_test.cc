// Mutated model-server replies: the reader must answer every one with a value or an error,
// never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "platform/json/value.h"

namespace json {
namespace {

void decode_all(const Value& v, int depth = 0) {
  // The walk recurses once per level, so it stops at 200 to keep its own stack use bounded.
  if (depth > 200) return;
  (void)to_f32(v);
  (void)to_u64(v);
  (void)to_string(v);
  (void)to_record(v, "struct R", {"embedding", "choices"});
  for (const auto& i : v.items()) decode_all(i, depth + 1);
  for (const auto& m : v.members()) decode_all(*m.value, depth + 1);
}

TEST(JsonReaderFuzz, MutatedRepliesNeverCrash) {
  const std::string seeds[] = {
      R"([{"embedding":[[0.1,-2,3e-4]],"index":0},{"embedding":[[1,2]]}])",
      R"({"choices":[{"message":{"content":"h\u00e9llo \ud83d\ude00","role":"assistant"}}],"usage":{"n":1}})",
      R"([[[[0.25]]],"x",true,false,null,{"a":[{}]}])",
  };
  // Besides the bytes of JSON's syntax it holds letters of the literals and bytes at or above
  // 0x80, which alone or out of order are not valid UTF-8.
  const std::string alphabet = "[]{}\",:\\-+.eE0123456789 \n\tnulltruefalse\x80\xff\xc3\xa9u";
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[iter % 3];
    int edits = 1 + static_cast<int>(rng() % 6);
    // Cutting at position 0 can empty the text, and `rng() % s.size()` would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: s.erase(pos, 1 + rng() % 4); break;
        case 3: s = s.substr(0, pos); break;
      }
    }
    auto d = Document::parse(s);
    if (!d) {
      EXPECT_GE(d.error().line(), 1u) << s;
      continue;
    }
    decode_all(d->root());
    (void)d->finish();
  }
}

}  // namespace
}  // namespace json
