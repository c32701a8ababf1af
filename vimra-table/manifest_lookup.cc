#include "vimra-table/manifest_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/objstore/local.h"
#include "vimra-table/kept_versions.h"
#include "vimra-core/objstore_error.h"

namespace vimra::table_format {

namespace {

constexpr size_t kOrderedTail = 999;

struct ListingEntry {
  objstore::ObjectMeta meta;
  ManifestNamingScheme scheme;
};

std::optional<ManifestNamingScheme> scheme_of(const objstore::ObjectMeta& meta, std::string* name_out) {
  auto name = meta.location.filename();
  if (!name) return std::nullopt;
  auto scheme = ManifestNamingScheme::detect_scheme(*name);
  if (scheme && name_out != nullptr) *name_out = std::move(*name);
  return scheme;
}

ManifestLocation location_of(const objstore::ObjectMeta& meta, ManifestNamingScheme scheme, uint64_t version) {
  return ManifestLocation{version, meta.location, meta.size, scheme, meta.e_tag};
}

std::string sanitize_name(const char* raw) {
  // Invalid UTF-8 is replaced, as a lossy conversion of an OS name would.
  std::string out;
  std::string_view in(raw);
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string local_file_etag(int64_t mtime_micros, uint64_t size) {
  uint64_t micros = mtime_micros < 0 ? 0 : static_cast<uint64_t>(mtime_micros);
  return fmt::format("{:x}-{:x}-{:x}", 0, micros, size);
}

namespace {

// The location of the manifest `full` (a file of a local versions folder, `st` its status):
// its real path, its size and its tag.
std::expected<ManifestLocation, IoError> local_manifest_location(const std::string& full, const struct stat& st,
                                                                 uint64_t version, ManifestNamingScheme scheme) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(full.c_str(), nullptr), std::free);
  if (!real) return std::unexpected(IoError::wrapping(IoErrorKind::InvalidData, box_error(IoError::from_errno(errno))));
  const int64_t micros = int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000;
  const auto size = static_cast<uint64_t>(st.st_size);
  return ManifestLocation{version, Path::from(real.get()), size, scheme, local_file_etag(micros, size)};
}

}  // namespace

std::expected<std::optional<ManifestLocation>, IoError> latest_manifest_local(const Path& base) {
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child(kVersionsDir));
  if (!dir_path) {
    return std::unexpected(IoError::wrapping(IoErrorKind::InvalidInput, box_error(std::move(dir_path).error())));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path->c_str()), ::closedir);
  if (!dir) return std::unexpected(IoError::from_errno(errno));

  std::optional<ManifestNamingScheme> scheme;
  std::optional<std::pair<uint64_t, std::string>> best;  // version, raw file name
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      break;
    }
    auto name = sanitize_name(entry->d_name);
    auto this_scheme = ManifestNamingScheme::detect_scheme(name);
    if (!this_scheme) continue;
    if (!scheme) {
      scheme = this_scheme;
    } else if (*scheme != *this_scheme) {
      return std::unexpected(IoError::with_kind(
          IoErrorKind::InvalidData, fmt::format("Found multiple manifest naming schemes in the same directory: {} and {}",
                                                scheme->debug_string(), this_scheme->debug_string())));
    }
    auto version = this_scheme->parse_version(name);
    if (!version) continue;
    if (!best || *version > best->first) best.emplace(*version, entry->d_name);
  }
  if (!best) return std::optional<ManifestLocation>();

  // Only the chosen entry is looked at more closely.
  struct stat st{};
  if (::fstatat(::dirfd(dir.get()), best->second.c_str(), &st, 0) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return std::optional<ManifestLocation>(
      VIMRA_TRY(local_manifest_location(*dir_path + "/" + best->second, st, best->first, *scheme)));
}

namespace {

// The newest manifest of a local folder from its kept names, looked at as closely (size, tag)
// as the scan looks at its choice. Asked at an open, it starts keeping the folder: the read
// the scan would make, made once, so that the first commit after the open does not read the
// folder again to find the versions above its own. None when the folder is not kept, or its
// newest name is gone or unreadable by now: the scan decides, and reports.
std::optional<ManifestLocation> latest_manifest_kept(const Path& base) {
  if (!kept_versions_enabled()) return std::nullopt;
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child(kVersionsDir));
  if (!dir_path) return std::nullopt;
  auto kept = open_kept_versions(*dir_path);
  if (!kept) return std::nullopt;
  auto newest = kept->next();
  if (!newest) return std::nullopt;
  const std::string full = *dir_path + "/" + newest->name;
  struct stat st{};
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  auto location = local_manifest_location(full, st, newest->version, newest->scheme);
  if (!location) return std::nullopt;
  return *std::move(location);
}

}  // namespace

Result<ManifestLocation> latest_manifest_location(const Path& base, const io::ObjectStore& store) {
  if (store.scheme == "file") {
    if (auto kept = latest_manifest_kept(base)) return *std::move(kept);
    // A scan that found nothing, or failed on something the listing may see past (a name
    // that does not read, mixed schemes), is not final: the listing below decides. A folder
    // that cannot be read is: it must not be taken for a table without versions.
    auto local = latest_manifest_local(base);
    if (local && *local) return **local;
    if (!local && local.error().raw_os_error() && *local.error().raw_os_error() != ENOENT &&
        *local.error().raw_os_error() != ENOTDIR) {
      return std::unexpected(VimraError::from_io_error(std::move(local).error())
                                 .with_context(fmt::format("Unable to list the versions of {}", base.as_str())));
    }
  }
  auto dir = base.child(kVersionsDir);
  auto listing = store.list(dir);
  // Yields the next recognised object, none at the end.
  auto next_entry = [&]() -> Result<std::optional<ListingEntry>> {
    while (true) {
      auto item = VIMRA_TRY(listing.next());
      if (!item) return std::optional<ListingEntry>();
      if (auto scheme = scheme_of(*item, nullptr)) return std::optional<ListingEntry>(ListingEntry{std::move(*item), *scheme});
    }
  };
  auto version_of = [](const ListingEntry& e) { return e.scheme.parse_version(*e.meta.location.filename()); };

  std::optional<ListingEntry> first;
  std::optional<uint64_t> first_version;
  while (!first_version) {
    first = VIMRA_TRY(next_entry());
    if (!first) return std::unexpected(VimraError::not_found(dir.as_str()));
    first_version = version_of(*first);
  }

  if (store.list_is_lexically_ordered && first->scheme == ManifestNamingScheme::V2) {
    // The newest comes first; the rest of the first page is read only so that a failing
    // listing is not taken for a complete one.
    for (size_t i = 0; i < kOrderedTail; ++i) {
      auto more = VIMRA_TRY(next_entry());
      if (!more) break;
    }
    return location_of(first->meta, first->scheme, *first_version);
  }

  ListingEntry best = std::move(*first);
  uint64_t best_version = *first_version;
  const bool v1_dir = best.scheme == ManifestNamingScheme::V1;
  while (true) {
    auto entry = VIMRA_TRY(next_entry());
    if (!entry) break;
    if (v1_dir && entry->scheme == ManifestNamingScheme::V2) {
      return std::unexpected(VimraError::internal("Found V2 manifest in a V1 manifest directory"));
    }
    auto version = version_of(*entry);
    if (version && *version > best_version) {
      best_version = *version;
      best = std::move(*entry);
    }
  }
  return location_of(best.meta, best.scheme, best_version);
}

Result<ManifestLocation> default_resolve_version(const Path& base, uint64_t version, const io::ClientRef& client) {
  const ManifestNamingScheme v2 = ManifestNamingScheme::V2;
  if (is_detached_version(version)) {
    return ManifestLocation{version, v2.manifest_path(base, version), std::nullopt, v2, std::nullopt};
  }
  auto path = v2.manifest_path(base, version);
  auto head = client->head(path);
  if (!head && head.error().kind() == objstore::ErrorKind::NotFound) {
    const ManifestNamingScheme v1 = ManifestNamingScheme::V1;
    return ManifestLocation{version, v1.manifest_path(base, version), std::nullopt, v1, std::nullopt};
  }
  auto meta = VIMRA_TRY(std::move(head));
  return ManifestLocation{version, path, meta.size, v2, meta.e_tag};
}

ManifestLocationStream list_manifests(const Path& base, const io::ClientRef& client) {
  struct State {
    io::ClientRef client;
    Path dir;
    std::optional<objstore::ListStream> listing;  // opened on the first pull
  };
  auto st = std::make_shared<State>(State{client, base.child(kVersionsDir), std::nullopt});
  return ManifestLocationStream([st]() -> Result<std::optional<ManifestLocation>> {
    if (!st->listing) st->listing = st->client->list(st->dir);
    while (true) {
      auto item = VIMRA_TRY(st->listing->next());
      if (!item) return std::optional<ManifestLocation>();
      std::string name;
      auto scheme = scheme_of(*item, &name);
      if (!scheme) continue;
      auto version = scheme->parse_version(name);
      if (!version) continue;
      return std::optional<ManifestLocation>(location_of(*item, *scheme, *version));
    }
  });
}

Result<std::vector<ManifestLocation>> list_manifest_names(const Path& base, const io::ObjectStore& store) {
  // The filter is told every object's path before the store looks the object up, and keeps
  // none: the paths are all that is wanted. A listing that resumes tells some paths twice.
  auto paths = std::make_shared<std::vector<Path>>();
  objstore::ListFilter names_only;
  names_only.keep_object = [paths](const Path& p) {
    paths->push_back(p);
    return false;
  };
  auto listing = store.list_filtered(base.child(kVersionsDir), std::move(names_only));
  for (;;) {
    auto item = VIMRA_TRY(listing.next());
    if (!item) break;
  }
  std::sort(paths->begin(), paths->end(), [](const Path& a, const Path& b) { return a.as_str() < b.as_str(); });
  paths->erase(std::unique(paths->begin(), paths->end(),
                           [](const Path& a, const Path& b) { return a.as_str() == b.as_str(); }),
               paths->end());
  std::vector<ManifestLocation> out;
  out.reserve(paths->size());
  for (Path& path : *paths) {
    auto name = path.filename();
    if (!name) continue;
    auto scheme = ManifestNamingScheme::detect_scheme(*name);
    if (!scheme) continue;
    auto version = scheme->parse_version(*name);
    if (!version) continue;
    out.push_back(ManifestLocation{*version, std::move(path), std::nullopt, *scheme, std::nullopt});
  }
  return out;
}

void keep_local_versions(const Path& base, const io::ObjectStore& store) {
  if (store.scheme != "file" || !kept_versions_enabled()) return;
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child(kVersionsDir));
  if (!dir_path) return;
  (void)open_kept_versions(*dir_path);
}

std::optional<bool> kept_version_above(const Path& base, const io::ObjectStore& store, uint64_t floor) {
  if (store.scheme != "file" || !kept_versions_enabled()) return std::nullopt;
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child(kVersionsDir));
  if (!dir_path) return std::nullopt;
  auto kept = open_kept_versions(*dir_path);
  if (!kept) return std::nullopt;
  auto newest = kept->next();
  return newest && newest->version > floor;
}

namespace {

// The manifests of a local folder, newest first, from the folder's names alone: each is
// looked at (its size and tag) only when it is pulled, so a caller that wants the versions
// above its own reads nothing of the older ones. None when the folder holds anything the
// general listing would treat otherwise (a sub-folder, two naming schemes) or cannot be
// read: the general listing then decides, and reports.
// With `floor`, the stream ends at the first name at or below it, which is not looked at.
std::optional<ManifestLocationStream> newest_first_local(const Path& base, const io::ObjectStore& store,
                                                         std::optional<uint64_t> floor) {
  if (store.scheme != "file") return std::nullopt;
  const Path dir = base.child(kVersionsDir);
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", dir);
  if (!dir_path) return std::nullopt;
  // The folder's names kept since an earlier listing, as fresh as a read of it now.
  if (auto kept = open_kept_versions(*dir_path)) {
    struct KeptState {
      io::ClientRef client;
      Path dir;
      KeptVersionsCursor cursor;
      std::optional<uint64_t> floor;
    };
    auto st = std::make_shared<KeptState>(KeptState{store.inner, dir, *std::move(kept), floor});
    return ManifestLocationStream([st]() -> Result<std::optional<ManifestLocation>> {
      while (auto next = st->cursor.next()) {
        if (st->floor && next->version <= *st->floor) break;
        Path path = st->dir.child(next->name);
        auto head = st->client->head(path);
        // Gone since it was listed: not a manifest any more, as in a listing.
        if (!head && head.error().kind() == objstore::ErrorKind::NotFound) continue;
        auto meta = VIMRA_TRY(std::move(head));
        return std::optional<ManifestLocation>(location_of(meta, next->scheme, next->version));
      }
      return std::optional<ManifestLocation>();
    });
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_path->c_str()), ::closedir);
  if (!d) return std::nullopt;
  // The names are kept in one buffer: a folder of many versions costs no allocation per
  // name.
  struct Named {
    uint64_t version;
    uint32_t offset;
    uint32_t length;
    ManifestNamingScheme scheme;
  };
  std::vector<Named> found;
  std::string names;
  std::optional<ManifestNamingScheme> seen;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    if (entry->d_type != DT_REG) return std::nullopt;
    auto classified = classify_versions_entry(dir, raw);
    if (!classified) continue;
    const ManifestNamingScheme scheme = classified->scheme;
    if (seen && *seen != scheme) return std::nullopt;
    seen = scheme;
    if (!classified->version) continue;
    if (names.size() + raw.size() > UINT32_MAX) return std::nullopt;
    found.push_back(Named{*classified->version, static_cast<uint32_t>(names.size()), static_cast<uint32_t>(raw.size()), scheme});
    names.append(raw);
  }
  // Yielded from the back: the newest last.
  std::stable_sort(found.begin(), found.end(), [](const Named& a, const Named& b) { return a.version < b.version; });
  struct State {
    io::ClientRef client;
    Path dir;
    std::vector<Named> left;
    std::string names;
    std::optional<uint64_t> floor;
  };
  auto st = std::make_shared<State>(State{store.inner, dir, std::move(found), std::move(names), floor});
  return ManifestLocationStream([st]() -> Result<std::optional<ManifestLocation>> {
    while (!st->left.empty()) {
      Named next = st->left.back();
      if (st->floor && next.version <= *st->floor) break;
      st->left.pop_back();
      Path path = st->dir.child(std::string_view(st->names).substr(next.offset, next.length));
      auto head = st->client->head(path);
      // Gone since the folder was read: not a manifest any more, as in a listing.
      if (!head && head.error().kind() == objstore::ErrorKind::NotFound) continue;
      if (!head) st->left.clear();  // an error ends the listing
      auto meta = VIMRA_TRY(std::move(head));
      return std::optional<ManifestLocation>(location_of(meta, next.scheme, next.version));
    }
    return std::optional<ManifestLocation>();
  });
}

}  // namespace

ManifestLocationStream list_manifest_locations(const Path& base, const io::ObjectStore& store,
                                               bool sorted_descending) {
  if (!sorted_descending) return list_manifests(base, store.inner);
  if (auto local = newest_first_local(base, store, std::nullopt)) return std::move(*local);
  struct State {
    ManifestLocationStream inner;
    bool lexical;
    bool started = false;
    std::optional<Result<std::optional<ManifestLocation>>> peeked;
    std::vector<ManifestLocation> sorted;  // filled by the sorting road, yielded from the back
    bool sorting = false;
  };
  auto st = std::make_shared<State>();
  st->inner = list_manifests(base, store.inner);
  st->lexical = store.list_is_lexically_ordered;
  return ManifestLocationStream([st]() -> Result<std::optional<ManifestLocation>> {
    if (!st->started) {
      st->started = true;
      bool sort = true;
      if (st->lexical) {
        st->peeked = st->inner.next();
        const auto& p = *st->peeked;
        // V2 names already list highest version first.
        sort = p && *p && (*p)->naming_scheme == ManifestNamingScheme::V1;
      }
      if (sort) {
        std::vector<ManifestLocation> all;
        if (st->peeked) {
          auto p = std::move(*st->peeked);
          st->peeked.reset();
          auto first = VIMRA_TRY(std::move(p));
          if (first) all.push_back(std::move(*first));
        }
        auto rest = VIMRA_TRY(st->inner.collect());
        for (auto& l : rest) all.push_back(std::move(l));
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
        std::reverse(all.begin(), all.end());
        st->sorted = std::move(all);
        st->sorting = true;
      }
    }
    if (st->sorting) {
      if (st->sorted.empty()) return std::optional<ManifestLocation>();
      auto out = std::move(st->sorted.back());
      st->sorted.pop_back();
      return std::optional<ManifestLocation>(std::move(out));
    }
    if (st->peeked) {
      auto p = std::move(*st->peeked);
      st->peeked.reset();
      return p;
    }
    return st->inner.next();
  });
}

ManifestLocationStream list_manifest_locations_above(const Path& base, const io::ObjectStore& store, uint64_t floor) {
  if (auto local = newest_first_local(base, store, floor)) return std::move(*local);
  struct State {
    ManifestLocationStream inner;
    uint64_t floor;
    bool done = false;
  };
  auto st = std::make_shared<State>(State{list_manifest_locations(base, store, true), floor});
  return ManifestLocationStream([st]() -> Result<std::optional<ManifestLocation>> {
    if (st->done) return std::optional<ManifestLocation>();
    auto next = VIMRA_TRY(st->inner.next());
    if (!next || next->version <= st->floor) {
      st->done = true;
      return std::optional<ManifestLocation>();
    }
    return next;
  });
}

}  // namespace vimra::table_format
