#pragma once
// The client interface of an object store, and the records it speaks in.
//
// Calls are synchronous: they block the calling thread until the store has answered.
// Engine code runs them on blocking threads of its runtime. Every implementation is safe
// to call from many threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/objstore/bytes.h"
#include "platform/objstore/error.h"
#include "platform/objstore/path.h"
#include "platform/rt/try.h"

namespace objstore {

using Timestamp = std::chrono::system_clock::time_point;

struct ObjectMeta {
  Path location;
  Timestamp last_modified;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// A pulled stream: next() gives an item, nothing at the end, or an error. A stream may
// go on after an error.
template <typename T>
class Stream {
 public:
  using NextFn = std::function<Result<std::optional<T>>()>;
  Stream() = default;
  explicit Stream(NextFn next) : next_(std::move(next)) {}
  static Stream from_vector(std::vector<Result<T>> items) {
    auto state = std::make_shared<std::pair<std::vector<Result<T>>, size_t>>(std::move(items), 0);
    return Stream([state]() -> Result<std::optional<T>> {
      if (state->second >= state->first.size()) return std::optional<T>();
      return std::optional<T>(VIMRA_TRY(std::move(state->first[state->second++])));
    });
  }
  // The items in order, or the one error that stopped them from being gathered.
  static Stream from_result(Result<std::vector<T>> items) {
    if (!items) return from_vector({std::unexpected(std::move(items).error())});
    std::vector<Result<T>> out;
    out.reserve(items->size());
    for (auto& item : *items) out.emplace_back(std::move(item));
    return from_vector(std::move(out));
  }
  Result<std::optional<T>> next() {
    if (!next_) return std::optional<T>();
    return next_();
  }
  // Drains the stream, stopping at the first error.
  Result<std::vector<T>> collect() {
    std::vector<T> out;
    while (true) {
      auto item = VIMRA_TRY(next());
      if (!item) return out;
      out.push_back(std::move(*item));
    }
  }

 private:
  NextFn next_;
};

using ListStream = Stream<ObjectMeta>;

struct ListResult {
  std::vector<Path> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// A byte range of a get: [start, end), from start to the end, or the last n bytes.
struct GetRange {
  enum class Kind { Bounded, Offset, Suffix };
  Kind kind = Kind::Bounded;
  uint64_t start = 0;
  uint64_t end = 0;
  static GetRange bounded(uint64_t start, uint64_t end) { return {Kind::Bounded, start, end}; }
  static GetRange offset(uint64_t start) { return {Kind::Offset, start, 0}; }
  static GetRange suffix(uint64_t n) { return {Kind::Suffix, n, 0}; }
  // The absolute range for an object of `size` bytes, or the reason it cannot be served.
  Result<std::pair<uint64_t, uint64_t>> resolve(uint64_t size) const;
};

struct GetOptions {
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  std::optional<Timestamp> if_modified_since;
  std::optional<Timestamp> if_unmodified_since;
  std::optional<GetRange> range;
  std::optional<std::string> version;
  bool head = false;
  // Checks the conditions against an object's metadata.
  Result<void> check(const ObjectMeta& meta) const;
};

// The answer to a get. The body is read by bytes(), which may fail on its own (a
// connection that drops while the body streams): callers that retry treat that apart
// from a failed request.
class GetResult {
 public:
  using BodyFn = std::function<Result<Bytes>()>;
  GetResult(ObjectMeta meta, uint64_t range_start, uint64_t range_end, BodyFn body)
      : meta_(std::move(meta)), range_start_(range_start), range_end_(range_end), body_(std::move(body)) {}
  GetResult(ObjectMeta meta, uint64_t range_start, Bytes bytes)
      : meta_(std::move(meta)), range_start_(range_start), range_end_(range_start + bytes.size()),
        body_([b = std::move(bytes)]() -> Result<Bytes> { return b; }) {}

  const ObjectMeta& meta() const { return meta_; }
  uint64_t range_start() const { return range_start_; }
  uint64_t range_end() const { return range_end_; }
  Result<Bytes> bytes() const { return body_(); }

 private:
  ObjectMeta meta_;
  uint64_t range_start_;
  uint64_t range_end_;
  BodyFn body_;
};

struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// Overwrite replaces; Create fails with AlreadyExists when the object exists; Update
// fails with Precondition unless the object exists with the given e-tag / version.
struct PutMode {
  enum class Kind { Overwrite, Create, Update };
  Kind kind = Kind::Overwrite;
  UpdateVersion update;
  static PutMode overwrite() { return {}; }
  static PutMode create() { return {Kind::Create, {}}; }
  static PutMode update_of(UpdateVersion v) { return {Kind::Update, std::move(v)}; }
};

struct PutOptions {
  PutMode mode;
  // Whether a store that syncs its puts also syncs the folder that gains the new name. Off
  // only for an object that is renamed before anyone may rely on it, where the rename's
  // own folder sync makes it durable under its final name.
  bool sync_folder = true;
  // Whether a store that syncs its puts syncs the object's bytes before it gains its name.
  // Off only for an object whose bytes the caller makes durable itself, through the
  // store's sync_contents, before anyone may rely on it.
  bool sync_contents = true;
  // Whether a store that writes a put under a staging name and then renames it writes it
  // under its own name directly (the bytes synced when sync_contents says so, before the
  // put returns), and looks up no e-tag. Only for a name that nobody reads before the put
  // returns (a fresh name that is renamed, or named by a file written after it): a failed
  // or interrupted put may leave the name with part of the bytes.
  bool in_place = false;
};

// How a rename-if-not-exists makes the new name durable.
struct RenameOptions {
  // Whether a store that syncs its folders syncs the folders of both names before the
  // rename returns. Off only for a caller that syncs the destination's folder itself
  // (sync_folder) before anyone may rely on the new name, and whose source lies in that
  // same folder.
  bool sync_folder = true;
};

struct PutMultipartOptions {
  // As PutOptions::sync_folder and sync_contents, for the object the completed upload makes.
  bool sync_folder = true;
  bool sync_contents = true;
};

// Which objects a filtered listing yields, decided by their paths alone.
struct ListFilter {
  // Whether the object at this path is listed. A store that learns each object's metadata
  // by a request of its own (the local store's stat) makes it only for the paths kept.
  std::function<bool(const Path&)> keep_object;
  // Whether anything under this folder may be kept; false only where keep_object keeps
  // nothing below it, so a store may skip the folder. Unset: every folder may hold some.
  std::function<bool(const Path&)> enter_folder;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// A multipart upload. put_part fixes the part's position at once (parts are assembled
// in the order of the put_part calls) and returns the transfer, which the caller runs
// when and where it likes, also on another thread and concurrently with other parts.
class MultipartUpload {
 public:
  using PartUpload = std::function<Result<void>()>;
  virtual ~MultipartUpload() = default;
  virtual std::string debug_string() const = 0;
  virtual PartUpload put_part(Bytes data) = 0;
  // Assembles the parts whose transfers have finished, in put_part order.
  virtual Result<PutResult> complete() = 0;
  virtual Result<void> abort() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Display text ("InMemory", "LocalFileSystem(file:///)").
  virtual std::string display() const = 0;
  virtual std::string debug_string() const { return display(); }

  Result<PutResult> put(const Path& location, Bytes payload) {
    return put_opts(location, std::move(payload), PutOptions{});
  }
  virtual Result<PutResult> put_opts(const Path& location, Bytes payload, const PutOptions& opts) = 0;

  Result<std::unique_ptr<MultipartUpload>> put_multipart(const Path& location) {
    return put_multipart_opts(location, PutMultipartOptions{});
  }
  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                                      const PutMultipartOptions& opts) = 0;

  // Makes the names that puts without their folder sync (sync_folder = false) gave the
  // folder durable. A store whose puts are durable when they return has nothing to do; a
  // store that passes puts on to another passes this on too.
  virtual Result<void> sync_folder(const Path& folder) {
    (void)folder;
    return {};
  }
  // Makes the bytes of an object that a put without its contents sync (sync_contents =
  // false) stored durable; an object that is not there has nothing to sync. Passed on as
  // sync_folder is.
  virtual Result<void> sync_contents(const Path& location) {
    (void)location;
    return {};
  }

  Result<GetResult> get(const Path& location) { return get_opts(location, GetOptions{}); }
  virtual Result<GetResult> get_opts(const Path& location, const GetOptions& opts) = 0;
  // The bytes [start, end); an end past the object's end is cut to it.
  virtual Result<Bytes> get_range(const Path& location, uint64_t start, uint64_t end);
  virtual Result<std::vector<Bytes>> get_ranges(const Path& location,
                                                std::span<const std::pair<uint64_t, uint64_t>> ranges);
  virtual Result<ObjectMeta> head(const Path& location);

  virtual Result<void> delete_object(const Path& location) = 0;
  // Deletes every path the input yields and yields each deleted path; errors of the
  // input and of the deletes pass through as items.
  virtual Stream<Path> delete_stream(Stream<Path> locations);

  // Every object under the prefix (segment-wise), all objects without one.
  virtual ListStream list(const std::optional<Path>& prefix) = 0;
  // As list, keeping only paths that sort after `offset`.
  virtual ListStream list_with_offset(const std::optional<Path>& prefix, const Path& offset);
  // As list, keeping only the objects the filter keeps (in the same order).
  virtual ListStream list_filtered(const std::optional<Path>& prefix, ListFilter filter);
  // The objects directly under the prefix and the "folders" below it.
  virtual Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) = 0;

  virtual Result<void> copy(const Path& from, const Path& to) = 0;
  virtual Result<void> rename(const Path& from, const Path& to);
  virtual Result<void> copy_if_not_exists(const Path& from, const Path& to) = 0;
  virtual Result<void> rename_if_not_exists(const Path& from, const Path& to);
  // As rename_if_not_exists; a store that makes no folder durable of its own ignores the
  // options.
  virtual Result<void> rename_if_not_exists_opts(const Path& from, const Path& to, const RenameOptions& opts) {
    (void)opts;
    return rename_if_not_exists(from, to);
  }
};

using ObjectStoreRef = std::shared_ptr<ObjectStore>;

}  // namespace objstore
