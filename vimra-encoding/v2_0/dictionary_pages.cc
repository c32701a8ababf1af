// Dictionary pages: per-row indices and the page's items. The items are loaded whole and
// decoded once by a spawned step as soon as their bytes are in.
#include <fmt/format.h>

#include "platform/arrow/buffer.h"
#include "platform/rt/byte_reader.h"
#include "platform/rt/pool.h"
#include "vimra-encoding/v2_0/page_scheduler_internal.h"

namespace vimra::encoding {

namespace {

// The items of a page as end positions over their bytes, and which of them are null.
struct DecodedItems {
  VimraBuffer data;
  std::vector<uint64_t> ends;  // item k spans [ends[k], ends[k + 1])
  // Absent when the items came without a null wrapper, in which case every item counts as valid.
  std::optional<VimraBuffer> validity;  // bit k clear: item k is null
  // Bits run from the lowest up: item 10 is bit 2 of byte 1. The caller must keep k below the item
  // count, as nothing is checked here.
  bool item_valid(uint64_t k) const { return !validity || ((validity->data()[k / 8] >> (k % 8)) & 1); }
};

// Strips an optional null wrapper, then checks the offsets and widens them to 64 bits. The decoder
// indexes the result without further bounds checks, so every rule on the offsets has to be
// enforced here.
Result<DecodedItems> items_of(DataBlock block, uint64_t count, const FileOrigin& origin) {
  std::optional<VimraBuffer> validity;
  if (auto* n = block.get_if<NullableDataBlock>()) {
    if (n->nulls.size() * 8 < count)
      return std::unexpected(origin.corrupt("the item validity of a dictionary page is short"));
    validity = std::move(n->nulls);
    // The inner block is owned by the block being assigned to, so it is moved out to a local
    // first; a direct assignment could destroy its own source.
    DataBlock inner = std::move(*n->data);
    block = std::move(inner);
  }
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr || vw->num_values != count)
    return std::unexpected(origin.corrupt("the items of a dictionary page are not variable-width values"));
  const uint64_t w = vw->bits_per_offset / 8;
  // count items need count + 1 offsets: 3 items at 4 bytes need 16 bytes, since 16 / 4 = 4 exceeds
  // 3, while 12 bytes are refused. The width is tested first, so a width of 0 never reaches the
  // division.
  if ((w != 4 && w != 8) || count >= vw->offsets.size() / w)
    return std::unexpected(origin.corrupt("the item offsets of a dictionary page are short"));
  DecodedItems out;
  out.ends.resize(count + 1);
  // Both readers cover the same bytes; only the one that matches w is read from.
  const rt::LeValues<int32_t> offsets32(vw->offsets.bytes());
  const rt::LeValues<int64_t> offsets64(vw->offsets.bytes());
  for (uint64_t i = 0; i <= count; ++i) {
    const int64_t o = w == 4 ? offsets32[i] : offsets64[i];
    // The sign is tested before the casts, since a negative offset would turn into a huge unsigned
    // one. Offsets may repeat, which gives an empty item, but may not fall, so ends[k + 1] -
    // ends[k] cannot wrap.
    if (o < 0 || static_cast<uint64_t>(o) > vw->data.size() || (i > 0 && static_cast<uint64_t>(o) < out.ends[i - 1]))
      return std::unexpected(origin.corrupt("the item offsets of a dictionary page are out of order"));
    out.ends[i] = static_cast<uint64_t>(o);
  }
  out.data = std::move(vw->data);
  out.validity = std::move(validity);
  return out;
}

// Resolves the 8-bit indices of a window into strings: 0 is a null row, k is item k - 1.
class DictionaryPageDecoder final : public PrimitivePageDecoder {
 public:
  DictionaryPageDecoder(std::shared_ptr<const DecodedItems> items, PageDecoderPtr indices, bool large,
                        FileOrigin origin)
      : items_(std::move(items)), indices_(std::move(indices)), large_(large), origin_(std::move(origin)) {}

  // Works in two passes over the keys. The first validates them and adds up the output size, the
  // second copies the strings. With items "ab" and "cde", keys 2, 0, 1 give the data "cdeab", the
  // offsets 0, 3, 3, 5 and validity bits 0 and 2.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_ASSIGN_OR_RETURN(auto block, indices_->decode(rows_to_skip, num_rows));
    const uint8_t* validity = nullptr;
    VimraBuffer validity_holder;
    if (auto* n = block.get_if<NullableDataBlock>()) {
      validity_holder = std::move(n->nulls);
      validity = validity_holder.data();
      DataBlock inner = std::move(*n->data);
      block = std::move(inner);
    }
    // With no keys to look up, the window is null throughout and the items are not touched.
    if (block.is<AllNullDataBlock>()) return DataBlock(AllNullDataBlock{num_rows});
    auto* fw = block.get_if<FixedWidthDataBlock>();
    // The exact size lets both passes read keys[i] unchecked, and the validity must hold at least
    // one bit per row.
    if (fw == nullptr || fw->bits_per_value != 8 || fw->data.size() != num_rows ||
        (validity != nullptr && validity_holder.size() * 8 < num_rows))
      return std::unexpected(origin_.corrupt("the indices of a dictionary page are not one byte per row"));
    const uint8_t* keys = fw->data.data();
    const uint64_t num_items = items_->ends.size() - 1;
    uint64_t total = 0;
    bool has_nulls = false;
    for (uint64_t i = 0; i < num_rows; ++i) {
      // A row is null if its key is 0 or if the index page's own validity says so; either is
      // enough.
      const bool valid = keys[i] != 0 && (validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1));
      if (!valid) {
        has_nulls = true;
        continue;
      }
      // Key 1 is item 0, so the largest 8-bit key, 255, reaches item 254.
      const uint64_t k = keys[i] - 1u;
      // The second pass does not repeat this test, so each key that it looks up must have passed
      // here.
      if (k >= num_items)
        return std::unexpected(origin_.corrupt(fmt::format(
            "a dictionary page's index {} points past its {} items", static_cast<unsigned>(keys[i]), num_items)));
      // A key of a null item is a null row.
      if (!items_->item_valid(k)) {
        has_nulls = true;
        continue;
      }
      total += items_->ends[k + 1] - items_->ends[k];
    }
    // Offsets are signed, so a 32-bit batch ends at 2147483647 bytes. The test comes before the
    // output is allocated, and the last offset equals total, so passing it covers all the casts in
    // put.
    if (!large_ && total > static_cast<uint64_t>(INT32_MAX))
      return std::unexpected(VimraError::not_supported(
          fmt::format("{} bytes of strings in one batch do not fit 32-bit offsets; read fewer rows at a time", total)));
    std::vector<uint8_t> data;
    data.reserve(total);
    std::vector<uint8_t> offsets((num_rows + 1) * (large_ ? 8 : 4));
    // Starts with every row null; the second pass sets the bits of valid rows. It stays empty when
    // the first pass met no null, and no null wrapper is added then.
    std::vector<uint8_t> nulls(has_nulls ? (num_rows + 7) / 8 : 0);
    // Writes offset i at the output width. The buffer is made of plain bytes, so memcpy is used
    // instead of a pointer cast.
    auto put = [&](uint64_t i, uint64_t v) {
      if (large_) {
        const int64_t o = static_cast<int64_t>(v);
        std::memcpy(offsets.data() + i * 8, &o, 8);
      } else {
        const int32_t o = static_cast<int32_t>(v);
        std::memcpy(offsets.data() + i * 4, &o, 4);
      }
    };
    put(0, 0);
    const uint8_t* bytes = items_->data.data();
    for (uint64_t i = 0; i < num_rows; ++i) {
      // The test for key 0 must come first: it keeps keys[i] - 1u from wrapping and being used as
      // an item number.
      const bool valid = keys[i] != 0 && (validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1)) &&
                         items_->item_valid(keys[i] - 1u);
      if (valid) {
        const uint64_t k = keys[i] - 1u;
        data.insert(data.end(), bytes + items_->ends[k], bytes + items_->ends[k + 1]);
        if (has_nulls) nulls[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      // Written for null rows too. They repeat the previous end and so have length zero, which
      // keeps the offsets at one per row plus the leading 0.
      put(i + 1, data.size());
    }
    DataBlock values(VariableWidthBlock{VimraBuffer::owned(std::move(data)), VimraBuffer::owned(std::move(offsets)),
                                        static_cast<uint8_t>(large_ ? 64 : 32), num_rows, BlockInfo::create()});
    if (!has_nulls) return values;
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)),
                                       VimraBuffer::owned(std::move(nulls)), BlockInfo::create()});
  }

 private:
  std::shared_ptr<const DecodedItems> items_;
  PageDecoderPtr indices_;
  bool large_;
  FileOrigin origin_;
};

// Keeps an Arrow dictionary column dictionary-encoded: the keys as stored, over the items,
// which are decoded once and shared by every decode.
class DirectDictionaryPageDecoder final : public PrimitivePageDecoder {
 public:
  DirectDictionaryPageDecoder(DataBlock items, PageDecoderPtr indices, FileOrigin origin)
      : items_(std::move(items)), indices_(std::move(indices)), origin_(std::move(origin)) {}
  // Returns the keys of the window unresolved, together with the whole item block, however few
  // items the window uses.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    VIMRA_ASSIGN_OR_RETURN(auto keys, indices_->decode(rows_to_skip, num_rows));
    auto* fw = keys.get_if<FixedWidthDataBlock>();
    if (fw == nullptr) return std::unexpected(origin_.corrupt("the keys of a dictionary page carry nulls of their own"));
    // Every buffer of the items is shared: the copy is of handles only. The keys are checked
    // against the items when the block becomes Arrow data.
    VIMRA_ASSIGN_OR_RETURN(DataBlock items, items_.try_clone());
    return DataBlock(DictionaryDataBlock{std::move(*fw), std::make_unique<DataBlock>(std::move(items))});
  }

 private:
  DataBlock items_;  // every buffer borrowed
  PageDecoderPtr indices_;
  FileOrigin origin_;
};

// Schedules the indices of the wanted rows and all items of the page, then joins them into one of
// the two decoders above, chosen by decode_dict_.
class DictionaryPageScheduler final : public PageScheduler {
 public:
  DictionaryPageScheduler(PageSchedulerRef indices, PageSchedulerRef items, uint32_t num_items, bool decode_dict,
                          bool large, FileOrigin origin)
      : indices_(std::move(indices)),
        items_(std::move(items)),
        num_items_(num_items),
        decode_dict_(decode_dict),
        large_(large),
        origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format(
        "DictionaryPageScheduler {{ indices_scheduler: {}, items_scheduler: {}, num_dictionary_items: {}, "
        "should_decode_dict: {} }}",
        indices_->debug_string(), items_->debug_string(), num_items_, decode_dict_);
  }

  // Both reads are scheduled at once and at the same priority, so the items do not wait for the
  // indices. The pending decoders sit behind shared pointers because callbacks that outlive this
  // call take them over.
  PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                     uint64_t priority) const override {
    auto indices = std::make_shared<PendingPageDecoder>(indices_->schedule_ranges(ranges, io, priority));
    // A key may point to any item, so the items are read whole whatever the row ranges are.
    const std::vector<RowRange> all = {{0, num_items_}};
    auto items = std::make_shared<PendingPageDecoder>(items_->schedule_ranges(all, io, priority));
    if (!decode_dict_) {
      std::vector<PendingPageDecoder> both;
      // The order matters: the callback takes d[0] as the items and d[1] as the indices.
      both.push_back(std::move(*items));
      both.push_back(std::move(*indices));
      return PendingPageDecoder::from_lazies<PageDecoderPtr>(
          std::move(both), [n = num_items_, origin = origin_](std::vector<PageDecoderPtr> d) -> Result<PageDecoderPtr> {
            VIMRA_ASSIGN_OR_RETURN(auto items, d[0]->decode(0, n));
            // The decoder keeps this clone, so the items are decoded here once and not again by
            // each decode call.
            DataBlock shared = items.borrow_and_clone();
            return std::make_unique<DirectDictionaryPageDecoder>(std::move(shared), std::move(d[1]), origin);
          });
    }
    // The items are decoded once, by a spawned step, as soon as their bytes are in.
    auto promise = std::make_shared<rt::Promise<Result<std::shared_ptr<const DecodedItems>>>>();
    auto step = promise->future();
    // The callback holds its own reference to items, which keeps the pending decoder alive until
    // the step has run.
    items->on_ready(after_read(*io, [items, promise, n = num_items_, origin = origin_] {
      // Wrapped in a lambda so that each early error return becomes the promise's value; returning
      // from the callback itself would leave the promise unset.
      auto run = [&]() -> Result<std::shared_ptr<const DecodedItems>> {
        VIMRA_ASSIGN_OR_RETURN(auto decoder, items->get());
        VIMRA_ASSIGN_OR_RETURN(auto block, decoder->decode(0, n));
        VIMRA_ASSIGN_OR_RETURN(auto decoded, items_of(std::move(block), n, origin));
        return std::make_shared<const DecodedItems>(std::move(decoded));
      };
      promise->set_value(run());
    }));
    // Joins the decoded items with the indices. If the items failed, their error becomes the
    // page's result and the indices are not consulted.
    return PendingPageDecoder::then<std::shared_ptr<const DecodedItems>>(
        std::move(step), join_error_map(),
        [indices, large = large_,
         origin = origin_](Result<std::shared_ptr<const DecodedItems>> decoded) mutable -> PendingPageDecoder {
          if (!decoded.has_value()) return PendingPageDecoder::ready(std::unexpected(std::move(decoded).error()));
          std::vector<PendingPageDecoder> one;
          // Moves the indices out of the shared holder, so this continuation is good for a single
          // run.
          one.push_back(std::move(*indices));
          return PendingPageDecoder::from_lazies<PageDecoderPtr>(
              std::move(one),
              [d = std::move(*decoded), large, origin](std::vector<PageDecoderPtr> v) -> Result<PageDecoderPtr> {
                return std::make_unique<DictionaryPageDecoder>(d, std::move(v[0]), large, origin);
              });
        });
  }

 private:
  PageSchedulerRef indices_;
  PageSchedulerRef items_;
  uint32_t num_items_;
  bool decode_dict_;
  // Used only when strings are resolved, to choose 64-bit over 32-bit output offsets.
  bool large_;
  FileOrigin origin_;
};

}  // namespace

// The column type decides the form of the output. A Dictionary column stays encoded and its items
// are read as the dictionary's value type; a plain string column has its keys resolved into values
// of its own type.
Result<PageSchedulerRef> create_dictionary_page_scheduler(const ::vimra::encodings::Dictionary& dict,
                                                          const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                          const PageBuffers& buffers) {
  if (!dict.has_indices() || !dict.has_items())
    return std::unexpected(buffers.origin.corrupt("a dictionary page encoding lacks its indices or items"));
  const bool is_dict = data_type->id() == arrow::TypeId::Dictionary;
  // The indices are read as the column's own type: their page's nodes state their width.
  VIMRA_ASSIGN_OR_RETURN(auto indices, create_primitive_page_scheduler(dict.indices(), data_type, num_values, buffers));
  auto value_type = is_dict ? data_type->dictionary_value() : data_type;
  // The items have their own count from the encoding, unrelated to the page's row count
  // num_values.
  VIMRA_ASSIGN_OR_RETURN(auto items,
                         create_primitive_page_scheduler(dict.items(), value_type, dict.num_dictionary_items(), buffers));
  const auto id = value_type->id();
  // Taken from the value type, so that the offsets written match the width the Arrow type expects.
  const bool large = id == arrow::TypeId::LargeUtf8 || id == arrow::TypeId::LargeBinary;
  return std::make_shared<DictionaryPageScheduler>(std::move(indices), std::move(items), dict.num_dictionary_items(),
                                                   !is_dict, large, buffers.origin);
}

}  // namespace vimra::encoding
