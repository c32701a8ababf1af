/*
 * Keeps objects in one ordered map from path text to entry, read and changed under a single mutex.
 * Conditional writes test and store under the same lock, so a racing writer cannot slip in
 * between. A multipart upload gathers its parts outside the map, under its own mutex, and reaches
 * the store through an ordinary put when completed. Gets and listings work on entries or metadata
 * copied out under the lock, so their results do not follow later changes.
 */
#include "platform/objstore/memory.h"

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/rt/try.h"

namespace objstore {
namespace {

class InMemoryUpload final : public MultipartUpload {
 public:
  InMemoryUpload(std::shared_ptr<InMemory> store, Path location)
      : store_(std::move(store)), location_(std::move(location)) {}

  std::string debug_string() const override { return fmt::format("InMemoryUpload {{ location: {} }}", location_.as_str()); }

  // Reserves the slot now and fills it when the returned transfer runs. With A put before B, A
  // owns slot 0 and B slot 1, even if B's transfer finishes first. The transfer shares ownership
  // of the state, so it may outlive this upload object.
  PartUpload put_part(Bytes data) override {
    size_t idx;
    {
      std::lock_guard lock(state_->mu);
      idx = state_->parts.size();
      state_->parts.emplace_back();
    }
    return [state = state_, idx, data = std::move(data)]() -> Result<void> {
      std::lock_guard lock(state->mu);
      state->parts[idx] = data;
      return {};
    };
  }

  // Joins the parts under the upload's lock and releases it before calling the store, so the two
  // mutexes are not held together. With no parts it stores an empty object.
  Result<PutResult> complete() override {
    std::vector<uint8_t> all;
    {
      std::lock_guard lock(state_->mu);
      size_t total = 0;
      for (const auto& p : state_->parts) {
        // A slot stays unset until its transfer has run; completing before then fails and stores
        // nothing.
        if (!p) return std::unexpected(Error::generic("InMemory", "Missing part in multipart upload"));
        total += p->size();
      }
      all.reserve(total);
      for (const auto& p : state_->parts) all.insert(all.end(), p->begin(), p->end());
    }
    return store_->put(location_, Bytes::from_vector(std::move(all)));
  }

  // Nothing enters the store before complete(), so there is nothing to take back there.
  Result<void> abort() override { return {}; }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::optional<Bytes>> parts;
  };
  std::shared_ptr<InMemory> store_;
  Path location_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

ObjectMeta InMemory::meta_of(const std::string& key, const Entry& e) const {
  return ObjectMeta{Path::parse(key).value(), e.last_modified, e.data.size(), std::to_string(e.e_tag), std::nullopt};
}

// Returns a copy of the entry, because a reference into the map could be changed or erased once
// the lock is gone. It locks mu_ itself, so a caller must not already hold that non-recursive
// mutex.
Result<InMemory::Entry> InMemory::entry(const Path& location) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(location.as_str());
  if (it == objects_.end()) return std::unexpected(Error::not_found(location.as_str(), "No data in memory found"));
  return it->second;
}

Result<PutResult> InMemory::put_opts(const Path& location, Bytes payload, const PutOptions& opts) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(location.as_str());
  switch (opts.mode.kind) {
    case PutMode::Kind::Overwrite:
      break;
    case PutMode::Kind::Create:
      if (it != objects_.end()) return std::unexpected(Error::already_exists(location.as_str(), "Object already exists"));
      break;
    case PutMode::Kind::Update: {
      if (it == objects_.end()) {
        return std::unexpected(Error::precondition(location.as_str(), "Object not found"));
      }
      const auto& want = opts.mode.update.e_tag;
      // An update that names no e-tag counts as a mismatch. With a stored tag of 4 and a wanted
      // "3", the put fails and the object stays as it was.
      if (!want || *want != std::to_string(it->second.e_tag)) {
        return std::unexpected(Error::precondition(
            location.as_str(), fmt::format("{} does not match {}", it->second.e_tag, want.value_or("None"))));
      }
      break;
    }
  }
  // Tags come from one counter for the whole store, so an object deleted and put again does not
  // get its old tag back. The tag is drawn after the checks, so a refused put uses none.
  uint64_t tag = next_e_tag_++;
  objects_[location.as_str()] = Entry{std::move(payload), std::chrono::system_clock::now(), tag};
  return PutResult{std::to_string(tag), std::nullopt};
}

Result<std::unique_ptr<MultipartUpload>> InMemory::put_multipart_opts(const Path& location,
                                                                      const PutMultipartOptions&) {
  // The upload shares ownership of the store and keeps it alive until the upload is gone.
  // shared_from_this() needs a store already owned by a shared_ptr, which the private constructor
  // and make() see to.
  return std::unique_ptr<MultipartUpload>(new InMemoryUpload(shared_from_this(), location));
}

Result<GetResult> InMemory::get_opts(const Path& location, const GetOptions& opts) {
  auto e = VIMRA_TRY(entry(location));
  ObjectMeta meta = meta_of(location.as_str(), e);
  // Conditions are tested before the range, so a failed condition is what the caller hears of when
  // both are bad.
  VIMRA_TRY(opts.check(meta));
  uint64_t start = 0, end = e.data.size();
  if (opts.range) {
    auto r = opts.range->resolve(e.data.size());
    if (!r) return std::unexpected(Error::generic("InMemory", r.error().source_text()));
    std::tie(start, end) = *r;
  }
  // A head request still reports the resolved range, but its body is empty.
  if (opts.head) return GetResult(std::move(meta), start, end, []() -> Result<Bytes> { return Bytes(); });
  return GetResult(std::move(meta), start, e.data.slice(start, end));
}

Result<ObjectMeta> InMemory::head(const Path& location) {
  auto e = VIMRA_TRY(entry(location));
  return meta_of(location.as_str(), e);
}

Result<void> InMemory::delete_object(const Path& location) {
  std::lock_guard lock(mu_);
  // Erasing an absent key does nothing, so deleting a missing object succeeds.
  objects_.erase(location.as_str());
  return {};
}

// Gathers metadata in key order, starting at the prefix or just past `after`, whichever sorts
// later. It stops once keys no longer begin with the prefix text.
std::vector<ObjectMeta> InMemory::snapshot(const std::optional<Path>& prefix, const std::string* after) const {
  std::vector<ObjectMeta> out;
  std::lock_guard lock(mu_);
  std::string start = prefix && !prefix->empty() ? prefix->as_str() : "";
  auto it = after && *after > start ? objects_.upper_bound(*after) : objects_.lower_bound(start);
  for (; it != objects_.end(); ++it) {
    if (!start.empty() && it->first.compare(0, start.size(), start) != 0) break;
    Path p = Path::parse(it->first).value();
    // The text test above is looser than the segment test. Under prefix "a/b", the key "a/b-x"
    // sorts before "a/b/c", so a mismatch here must skip the key and not end the walk.
    if (prefix && !p.starts_with(*prefix)) continue;
    // An object exactly at the prefix is not under it.
    if (prefix && !prefix->empty() && p == *prefix) continue;
    out.push_back(meta_of(it->first, it->second));
  }
  return out;
}

ListStream InMemory::list(const std::optional<Path>& prefix) {
  std::vector<Result<ObjectMeta>> items;
  for (auto& m : snapshot(prefix, nullptr)) items.emplace_back(std::move(m));
  return ListStream::from_vector(std::move(items));
}

ListStream InMemory::list_with_offset(const std::optional<Path>& prefix, const Path& offset) {
  std::vector<Result<ObjectMeta>> items;
  for (auto& m : snapshot(prefix, &offset.as_str())) items.emplace_back(std::move(m));
  return ListStream::from_vector(std::move(items));
}

// Splits what lies under the base by depth. For base "a", "a/x" has one segment left and is listed
// as an object, while "a/b/c" and "a/b/d" both give the folder "a/b", which the set keeps once and
// in order.
Result<ListResult> InMemory::list_with_delimiter(const std::optional<Path>& prefix) {
  ListResult out;
  std::set<std::string> dirs;
  Path base = prefix.value_or(Path());
  for (auto& m : snapshot(prefix, nullptr)) {
    auto rest = m.location.prefix_match(base);
    if (!rest || rest->empty()) continue;
    if (rest->size() == 1) {
      out.objects.push_back(std::move(m));
    } else {
      dirs.insert(base.child((*rest)[0]).as_str());
    }
  }
  for (const auto& d : dirs) out.common_prefixes.push_back(Path::parse(d).value());
  return out;
}

Result<void> InMemory::copy(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from.as_str());
  if (it == objects_.end()) return std::unexpected(Error::not_found(from.as_str(), "No data in memory found"));
  Entry e = it->second;
  // The copy counts as a new write, with its own tag and time; a rename carries both over
  // unchanged.
  e.e_tag = next_e_tag_++;
  e.last_modified = std::chrono::system_clock::now();
  objects_[to.as_str()] = std::move(e);
  return {};
}

Result<void> InMemory::rename(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from.as_str());
  if (it == objects_.end()) return std::unexpected(Error::not_found(from.as_str(), "No data in memory found"));
  Entry e = std::move(it->second);
  // The entry is moved out first, since erasing ends the iterator's validity. Erasing before the
  // insert also lets a rename onto the same path keep its object.
  objects_.erase(it);
  objects_[to.as_str()] = std::move(e);
  return {};
}

Result<void> InMemory::copy_if_not_exists(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from.as_str());
  if (it == objects_.end()) return std::unexpected(Error::not_found(from.as_str(), "No data in memory found"));
  // The check and the insert share one lock, so of several racing copies to one name only the
  // first succeeds.
  if (objects_.contains(to.as_str())) return std::unexpected(Error::already_exists(to.as_str(), "Object already exists"));
  Entry e = it->second;
  e.e_tag = next_e_tag_++;
  e.last_modified = std::chrono::system_clock::now();
  objects_[to.as_str()] = std::move(e);
  return {};
}

Result<void> InMemory::rename_if_not_exists(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from.as_str());
  if (it == objects_.end()) return std::unexpected(Error::not_found(from.as_str(), "No data in memory found"));
  // Tested before the source is touched, so a refused rename leaves both objects as they were.
  if (objects_.contains(to.as_str())) return std::unexpected(Error::already_exists(to.as_str(), "Object already exists"));
  Entry e = std::move(it->second);
  objects_.erase(it);
  objects_[to.as_str()] = std::move(e);
  return {};
}

}  // namespace objstore
