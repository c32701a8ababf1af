/*
 * Builds eleven rows of each kind and passes them through one lambda that keeps the middle eight,
 * so code that ignores an array's offset reads the wrong rows. Simple kinds come from literal
 * lists, nested and dictionary kinds from builders or child arrays. The nested samples place nulls
 * differently: in the parent, in a child, or in a parent whose child still holds values.
 */
#pragma once
// Test arrays that start at a non-zero offset inside larger buffers, with nulls, for
// every array kind the kernels handle.

#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"

namespace arrow::testing {

struct NamedArray {
  std::string name;
  ArrayRef array;
};

// Eight rows of each kind, each at a non-zero offset, most with nulls.
inline std::vector<NamedArray> sample_arrays() {
  std::vector<NamedArray> out;
  // Keeps rows 2 to 9, dropping two in front and one behind. Every source needs at least ten rows.
  auto add = [&](std::string n, ArrayRef big) { out.push_back({std::move(n), big->slice(2, 8)}); };
  add("int32", Int32Array::from_optional({9, 9, 1, std::nullopt, 3, -4, 5, std::nullopt, 7, 8, 9}));
  add("float64", Float64Array::from_optional({0, 0, 1.5, -0.0, std::nullopt, 2.5, 1e300, -1, 0.25, 3, 0}));
  add("bool", BooleanArray::from_optional({true, true, false, true, std::nullopt, true, false, false, true, std::nullopt, true}));
  add("utf8", StringArray::from_optional({"junk", "x", "a", "", std::nullopt, "héllo", "b", "cc", "d", "e", "z"}));
  add("large_binary", LargeBinaryArray::from_optional({"q", "q", "\x01", std::nullopt, "\x02\x03", "", "x", "y", "z", "w", "q"}));
  add("fixed_binary", *FixedSizeBinaryArray::from_optional(2, {"qq", "qq", "ab", "cd", std::nullopt, "ef", "gh", "ij", "kl", "mn", "op"}));
  add("date32", Date32Array::from_optional({0, 0, 1, 2, 3, std::nullopt, 5, 6, 7, 8, 9}));
  add("decimal128", Decimal128Array::from_optional({0, 0, 1, -2, 3, std::nullopt, 5, 6, 7, 8, 9}, decimal128(10, 2)));
  {
    ListBuilder<Int32Builder> b{Int32Builder()};
    for (int r = 0; r < 11; ++r) {
      if (r == 4) {
        // This null row adds no children, so it spans an empty range.
        b.append(false);
        continue;
      }
      for (int k = 0; k < r % 3; ++k) {
        // Children go in first and the append below closes the row. Row 3 is empty but valid, and
        // row 5 holds a null followed by 51.
        if ((r + k) % 5 == 0) b.values().append_null(); else b.values().append_value(r * 10 + k);
      }
      b.append(true);
    }
    add("list", b.finish());
  }
  {
    LargeListBuilder<StringBuilder> b{StringBuilder()};
    for (int r = 0; r < 11; ++r) {
      for (int k = 0; k < (r + 1) % 3; ++k) b.values().append_value(std::to_string(r) + "/" + std::to_string(k));
      // Row 6 is null but has already received the child "6/0", so a null list here covers a real
      // value.
      b.append(r != 6);
    }
    add("large_list", b.finish());
  }
  {
    FixedSizeListBuilder<Float32Builder> b{Float32Builder(), 2};
    for (int r = 0; r < 11; ++r) {
      if (r == 5) {
        b.append_null();
        continue;
      }
      b.values().append_value(static_cast<float>(r));
      // Row 3 becomes a valid list holding 3 and a null, unlike row 5, which is null as a whole.
      if (r == 3) b.values().append_null(); else b.values().append_value(static_cast<float>(-r));
      b.append(true);
    }
    add("fixed_list", b.finish());
  }
  {
    // Fixed-width values without nulls (vectors, codes) under a list with a null row.
    FixedSizeListBuilder<UInt8Builder> b{UInt8Builder(), 3};
    for (int r = 0; r < 11; ++r) {
      for (int k = 0; k < 3; ++k) b.values().append_value(static_cast<uint8_t>(r * 3 + k));
      // The null row 6 still has 18, 19 and 20 beneath it, and the child array itself has no
      // nulls.
      b.append(r != 6);
    }
    add("fixed_list_dense", b.finish());
  }
  {
    auto a = Int32Array::from_optional({0, 1, 2, 3, std::nullopt, 5, 6, 7, 8, 9, 10});
    auto s = StringArray::from_optional({"a", "b", "c", std::nullopt, "e", "f", "g", "h", "i", "j", "k"});
    // Row 5 is null only at struct level, while its children hold 5 and "f". The children's own
    // nulls sit in rows 4 and 3, so the sources of null can be told apart.
    std::vector<bool> valid = {true, true, true, true, true, false, true, true, true, true, true};
    BooleanBufferBuilder vb;
    for (bool v : valid) vb.append(v);
    auto st2 = StructArray::try_new({field("a", int32()), field("s", utf8())}, {a, s}, NullBuffer(vb.finish()));
    add("struct", *st2);
  }
  {
    StringDictionaryBuilder<Int8Type> b;
    const char* vals[] = {"x", "y", nullptr, "x", "z", "y", nullptr, "x", "z", "z", "y"};
    for (const char* v : vals) {
      // Three distinct strings fit easily in Int8 keys, so the result of append_value is dropped.
      if (v) (void)b.append_value(v); else b.append_null();
    }
    add("dictionary", b.finish());
  }
  add("null", new_null_array(null(), 11));
  return out;
}

}  // namespace arrow::testing
