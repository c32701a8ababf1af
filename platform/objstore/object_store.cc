/*
 * Holds the range and condition rules that stores can share, and default versions of the
 * operations a store need not write itself. The defaults are built from the store's own virtual
 * calls: ranged reads and head go through get_opts, the filtered listings wrap list, and renames
 * are a copy followed by a delete. The stream defaults work lazily, doing their work as the caller
 * pulls items.
 */
#include "platform/objstore/object_store.h"

#include <fmt/format.h>

#include "platform/rt/try.h"

namespace objstore {

// A bounded end is cut to the size: 5 to 20 of a 10-byte object gives 5 to 10. An empty object
// fails bounded and offset ranges, as no start lies inside it, but a suffix gives 0 to 0.
Result<std::pair<uint64_t, uint64_t>> GetRange::resolve(uint64_t size) const {
  switch (kind) {
    case Kind::Bounded:
      if (start >= end) {
        return std::unexpected(Error::generic("N/A", fmt::format("Range started at {} and ended at {}", start, end)));
      }
      if (start >= size) {
        return std::unexpected(
            Error::generic("N/A", fmt::format("Wanted range starting at {}, but object was only {} bytes long", start, size)));
      }
      return std::pair{start, std::min(end, size)};
    case Kind::Offset:
      if (start >= size) {
        return std::unexpected(
            Error::generic("N/A", fmt::format("Wanted range starting at {}, but object was only {} bytes long", start, size)));
      }
      return std::pair{start, size};
    case Kind::Suffix:
      // For a suffix, `start` holds the byte count. Capping it at the size keeps the unsigned
      // subtraction from wrapping: the last 20 of 10 bytes gives 0 to 10.
      return std::pair{size - std::min(start, size), size};
  }
  return std::pair{uint64_t{0}, size};
}

Result<void> GetOptions::check(const ObjectMeta& meta) const {
  const std::string& path = meta.location.as_str();
  // A missing e-tag compares as empty text, while "*" in if_match passes whatever the tag.
  std::string etag = meta.e_tag.value_or("");
  if (if_match && *if_match != "*" && *if_match != etag) {
    return std::unexpected(Error::precondition(path, fmt::format("{} does not match {}", etag, *if_match)));
  }
  if (if_unmodified_since && meta.last_modified > *if_unmodified_since) {
    return std::unexpected(Error::precondition(path, "modified since the given time"));
  }
  if (if_none_match && (*if_none_match == "*" || *if_none_match == etag)) {
    return std::unexpected(Error::not_modified(path, fmt::format("{} matches {}", etag, *if_none_match)));
  }
  // An equal time counts as not modified here, and passes if_unmodified_since above.
  if (if_modified_since && meta.last_modified <= *if_modified_since) {
    return std::unexpected(Error::not_modified(path, "not modified since the given time"));
  }
  if (version && meta.version != version) {
    return std::unexpected(Error::not_found(path, fmt::format("version {} not found", *version)));
  }
  return {};
}

Result<Bytes> ObjectStore::get_range(const Path& location, uint64_t start, uint64_t end) {
  GetOptions opts;
  opts.range = GetRange::bounded(start, end);
  auto r = VIMRA_TRY(get_opts(location, opts));
  return r.bytes();
}

// Reads the ranges one after another; the first failure ends the call and drops the parts already
// read.
Result<std::vector<Bytes>> ObjectStore::get_ranges(const Path& location,
                                                   std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (auto [s, e] : ranges) {
    auto b = VIMRA_TRY(get_range(location, s, e));
    out.push_back(std::move(b));
  }
  return out;
}

Result<ObjectMeta> ObjectStore::head(const Path& location) {
  GetOptions opts;
  opts.head = true;
  auto r = VIMRA_TRY(get_opts(location, opts));
  return r.meta();
}

// Each pull deletes one object, so paths that are never pulled stay in place. The stream keeps a
// bare `this`, so the store must outlive it.
Stream<Path> ObjectStore::delete_stream(Stream<Path> locations) {
  auto input = std::make_shared<Stream<Path>>(std::move(locations));
  return Stream<Path>([this, input]() -> Result<std::optional<Path>> {
    auto item = VIMRA_TRY(input->next());
    if (!item) return std::optional<Path>();
    VIMRA_TRY(delete_object(*item));
    return item;
  });
}

ListStream ObjectStore::list_with_offset(const std::optional<Path>& prefix, const Path& offset) {
  auto inner = std::make_shared<ListStream>(list(prefix));
  return ListStream([inner, offset]() -> Result<std::optional<ObjectMeta>> {
    while (true) {
      auto item = inner->next();
      // The end and errors pass straight through; only real items are compared with the offset.
      if (!item || !*item) return item;
      if ((*item)->location.as_str() > offset.as_str()) return item;
    }
  });
}

ListStream ObjectStore::list_filtered(const std::optional<Path>& prefix, ListFilter filter) {
  auto inner = std::make_shared<ListStream>(list(prefix));
  return ListStream([inner, keep = std::move(filter.keep_object)]() -> Result<std::optional<ObjectMeta>> {
    while (true) {
      auto item = inner->next();
      // An unset keep_object keeps everything. enter_folder is not consulted, so it saves no work
      // in this default.
      if (!item || !*item || !keep || keep((*item)->location)) return item;
    }
  });
}

Result<void> ObjectStore::rename(const Path& from, const Path& to) {
  // The source is deleted only after the copy has succeeded, so a failed copy leaves it in place.
  if (auto r = copy(from, to); !r) return r;
  return delete_object(from);
}

Result<void> ObjectStore::rename_if_not_exists(const Path& from, const Path& to) {
  if (auto r = copy_if_not_exists(from, to); !r) return r;
  return delete_object(from);
}

}  // namespace objstore
