/*
 * Turns a set of row addresses into one delete operation and commits it; apart from that, it reads
 * the switch for automatic migration. The fragments are worked on concurrently and their outcomes
 * gathered into a single operation. A failure in one fragment returns before the commit is
 * attempted.
 */
#include "vimra/delete.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/utf8/utf8.h"
#include "vimra-core/tasks.h"
#include "vimra/fragment.h"

namespace vimra {

namespace {

// What one fragment's delete came to: a new record, or its id when no row is left.
struct FragmentOutcome {
  std::optional<Fragment> updated;
  std::optional<uint64_t> removed;
};

}  // namespace

Result<op::Delete> delete_fragment_rows(const Dataset& dataset, const RoaringBitmap64& addresses,
                                        std::string predicate) {
  // Shared by the generator and each work, which keeps the map alive for the pointers into it that
  // the works hold.
  auto by_fragment = std::make_shared<const RoaringBitmap64::Map>(addresses.bitmaps());
  std::vector<FileFragment> fragments = dataset.get_fragments();
  uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*dataset.object_store));
  auto works = rt::stream_from_fn<Work<FragmentOutcome>, VimraError>(
      [fragments = std::move(fragments), by_fragment,
       i = size_t{0}]() mutable -> Result<std::optional<Work<FragmentOutcome>>> {
        for (; i < fragments.size(); ++i) {
          // Addresses carry the fragment id's lower 32 bits.
          auto entry = by_fragment->find(static_cast<uint32_t>(fragments[i].id()));
          // A fragment without addresses is skipped and appears in neither list of the result.
          if (entry == by_fragment->end()) continue;
          Work<FragmentOutcome> work = [fragment = std::move(fragments[i]), by_fragment,
                                        offsets = &entry->second]() mutable -> Result<FragmentOutcome> {
            uint64_t id = fragment.id();
            auto changed = VIMRA_TRY(std::move(fragment).delete_row_offsets(*offsets));
            if (!changed) return FragmentOutcome{std::nullopt, id};
            return FragmentOutcome{changed->metadata(), std::nullopt};
          };
          // Steps past the fragment just moved from, so the next call resumes after it.
          ++i;
          return std::optional<Work<FragmentOutcome>>(std::move(work));
        }
        return std::optional<Work<FragmentOutcome>>();
      });
  // Outcomes arrive as they finish, so the order of both lists can differ between runs. The window
  // is kept at 1 or more.
  auto outcomes = unordered_window<FragmentOutcome>(std::move(works), std::max<uint64_t>(parallelism, 1));
  op::Delete del;
  del.predicate = std::move(predicate);
  for (;;) {
    auto o = VIMRA_TRY(outcomes->next());
    if (!o) break;
    if (o->updated) del.updated_fragments.push_back(std::move(*o->updated));
    if (o->removed) del.deleted_fragment_ids.push_back(*o->removed);
  }
  return del;
}

Status delete_row_addresses(Dataset& dataset, const RoaringBitmap64& addresses, std::string predicate) {
  auto del = VIMRA_TRY(delete_fragment_rows(dataset, addresses, std::move(predicate)));
  return dataset.apply_commit(Transaction::create(dataset.version(), std::move(del)));
}

// Unset or malformed UTF-8 text means on. Otherwise only the listed words do, in either case:
// "YES" gives true, "0" and the empty string give false.
bool auto_migration_from_value(const std::optional<std::string>& value) {
  if (!value || !utf8::is_valid(*value)) return true;
  std::string lowered = *value;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return lowered == "1" || lowered == "y" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// The first call's lookup settles the answer for the process; later calls do not consult their
// env.
bool auto_migration_enabled(const io::EnvLookup& env) {
  static std::once_flag once;
  static bool enabled = true;
  std::call_once(once, [&] { enabled = auto_migration_from_value(env("VIMRA_AUTO_MIGRATION")); });
  return enabled;
}

}  // namespace vimra
