#include "vimradb/mirror.h"

#include <filesystem>

#include "platform/objstore/local.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/uuid.h"

namespace vimradb {

using namespace objstore;

bool is_primary_only(const Path& path) {
  const std::string& s = path.as_str();
  if (s.empty()) return false;
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
  return last == "_latest.manifest";
}

namespace {

class MirroringUpload final : public MultipartUpload {
 public:
  MirroringUpload(std::unique_ptr<MultipartUpload> primary, std::unique_ptr<MultipartUpload> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  std::string debug_string() const override {
    return vimra::debug::Struct("MirroringUpload")
        .field_text("primary", primary_->debug_string())
        .field_text("secondary", secondary_->debug_string())
        .finish();
  }
  PartUpload put_part(Bytes data) override {
    // Both parts take their place now; the transfer waits for the secondary first.
    PartUpload p = primary_->put_part(data);
    PartUpload s = secondary_->put_part(std::move(data));
    return [p = std::move(p), s = std::move(s)]() -> objstore::Result<void> {
      if (auto r = s(); !r) return r;
      return p();
    };
  }
  objstore::Result<PutResult> complete() override {
    VIMRA_TRY(secondary_->complete());
    return primary_->complete();
  }
  objstore::Result<void> abort() override {
    if (auto r = secondary_->abort(); !r) return r;
    return primary_->abort();
  }

 private:
  std::unique_ptr<MultipartUpload> primary_;
  std::unique_ptr<MultipartUpload> secondary_;
};

}  // namespace

std::string MirroringObjectStore::display() const {
  // The spelling of the display text is part of the interface.
  return "MirrowingObjectStore\nprimary:\n" + primary_->display() + "secondary:\n" + secondary_->display();
}

std::string MirroringObjectStore::debug_string() const {
  return vimra::debug::Struct("MirroringObjectStore")
      .field_text("primary", primary_->debug_string())
      .field_text("secondary", secondary_->debug_string())
      .finish();
}

namespace {

// A name of the secondary's own beside `target`, for a copy that is moved onto the target
// once the primary has taken it. Short, as a local store's own staging names are: a file
// name has at most 255 bytes.
Path side_name(const Path& target) {
  std::string id = vimra::random_uuid_v4();
  std::erase(id, '-');
  return Path::from(target.as_str() + "#" + id.substr(0, 16) + ".m");
}

// Moves the secondary's side copy onto `target` once the primary holds the object there. A
// failed move is tried again as a copy of the side object; when that fails too, the failure
// is the answer, where dropping it would leave the mirror without an object the primary
// holds and nobody told.
objstore::Result<void> settle_side_copy(ObjectStore& secondary, const Path& side, const Path& target) {
  auto moved = secondary.rename(side, target);
  if (moved) return {};
  auto copied = secondary.copy(side, target);
  // The side object is of no use now; one left behind by a failed delete holds no name.
  (void)secondary.delete_object(side);
  if (copied) return {};
  return moved;
}

}  // namespace

objstore::Result<PutResult> MirroringObjectStore::put_opts(const Path& location, Bytes payload, const PutOptions& opts) {
  if (is_primary_only(location)) return primary_->put_opts(location, std::move(payload), opts);
  if (opts.mode.kind == objstore::PutMode::Kind::Create) {
    // A put that only creates is decided by the primary, as a conditional copy is (below):
    // the secondary would refuse the name for a leftover of an earlier failed put and so
    // stop every later writer of that name.
    const Path side = side_name(location);
    PutOptions side_opts = opts;
    side_opts.mode = objstore::PutMode::overwrite();
    side_opts.in_place = true;
    if (auto r = secondary_->put_opts(side, payload, side_opts); !r) return r;
    auto put = primary_->put_opts(location, std::move(payload), opts);
    if (!put) {
      (void)secondary_->delete_object(side);
      return put;
    }
    VIMRA_TRY(settle_side_copy(*secondary_, side, location));
    return put;
  }
  if (auto r = secondary_->put_opts(location, payload, opts); !r) return r;
  return primary_->put_opts(location, std::move(payload), opts);
}

objstore::Result<std::unique_ptr<MultipartUpload>> MirroringObjectStore::put_multipart_opts(const Path& location,
                                                                                 const PutMultipartOptions& opts) {
  if (is_primary_only(location)) return primary_->put_multipart_opts(location, opts);
  auto secondary = secondary_->put_multipart_opts(location, opts);
  if (!secondary) return secondary;
  auto primary = primary_->put_multipart_opts(location, opts);
  if (!primary) return primary;
  return std::unique_ptr<MultipartUpload>(std::make_unique<MirroringUpload>(std::move(*primary), std::move(*secondary)));
}

objstore::Result<GetResult> MirroringObjectStore::get_opts(const Path& location, const GetOptions& opts) {
  return primary_->get_opts(location, opts);
}

objstore::Result<ObjectMeta> MirroringObjectStore::head(const Path& location) { return primary_->head(location); }

objstore::Result<void> MirroringObjectStore::delete_object(const Path& location) {
  if (!is_primary_only(location)) {
    // Objects written before the mirror existed are missing there: that is no failure.
    auto r = secondary_->delete_object(location);
    if (!r && r.error().kind() != objstore::ErrorKind::NotFound) return r;
  }
  return primary_->delete_object(location);
}

ListStream MirroringObjectStore::list(const std::optional<Path>& prefix) { return primary_->list(prefix); }

ListStream MirroringObjectStore::list_filtered(const std::optional<Path>& prefix, objstore::ListFilter filter) {
  return primary_->list_filtered(prefix, std::move(filter));
}

ListStream MirroringObjectStore::list_with_offset(const std::optional<Path>& prefix, const Path& offset) {
  return primary_->list_with_offset(prefix, offset);
}

objstore::Result<ListResult> MirroringObjectStore::list_with_delimiter(const std::optional<Path>& prefix) {
  return primary_->list_with_delimiter(prefix);
}

objstore::Result<void> MirroringObjectStore::copy(const Path& from, const Path& to) {
  if (!is_primary_only(to)) {
    if (auto r = secondary_->copy(from, to); !r) return r;
  }
  return primary_->copy(from, to);
}

objstore::Result<void> MirroringObjectStore::copy_if_not_exists(const Path& from, const Path& to) {
  if (is_primary_only(to)) return primary_->copy_if_not_exists(from, to);
  // Only the primary decides who takes the name. A writer that loses there must leave the
  // secondary's object alone: copied straight onto the target, it would replace the
  // winner's object (a commit's manifest) with its own. So the secondary takes the copy
  // under a name of its own first, and moves it onto the target once the primary's copy
  // has landed.
  const Path side = side_name(to);
  if (auto r = secondary_->copy(from, side); !r) return r;
  if (auto r = primary_->copy_if_not_exists(from, to); !r) {
    (void)secondary_->delete_object(side);
    return r;
  }
  // The name is taken on the primary; the mirror must hold the object too, or say it does not.
  return settle_side_copy(*secondary_, side, to);
}

objstore::Result<void> MirroringObjectStore::rename(const Path& from, const Path& to) {
  if (auto r = copy(from, to); !r) return r;
  return delete_object(from);
}

objstore::Result<void> MirroringObjectStore::rename_if_not_exists(const Path& from, const Path& to) {
  if (auto r = copy_if_not_exists(from, to); !r) return r;
  return delete_object(from);
}

std::string MirroringObjectStoreWrapper::debug_string() const {
  return vimra::debug::Struct("MirroringObjectStoreWrapper").field_text("secondary", secondary_->debug_string()).finish();
}

vimra::io::ClientRef MirroringObjectStoreWrapper::wrap(vimra::io::ClientRef primary) {
  return std::make_shared<MirroringObjectStore>(std::move(primary), secondary_);
}

vimradb::Result<vimra::io::ObjectStoreParams> patch_with_store_wrapper(
    std::optional<vimra::io::ObjectStoreParams> params, std::shared_ptr<vimra::io::StoreWrapper> wrapper) {
  vimra::io::ObjectStoreParams p = params ? std::move(*params) : vimra::io::ObjectStoreParams{};
  if (p.store_wrapper) return std::unexpected(VimraDBError::other("can not patch param because object store is already set"));
  p.store_wrapper = std::move(wrapper);
  return p;
}

vimradb::Result<std::shared_ptr<vimra::io::StoreWrapper>> mirroring_wrapper_for_dir(const std::string& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) {
    return std::unexpected(VimraDBError::object_store(
        Error::generic_with_source("LocalFileSystem", "Unable to canonicalize path " + dir + ": " + ec.message(), ec)));
  }
  auto secondary = std::make_shared<LocalFileSystem>(canonical.string());
  return std::shared_ptr<vimra::io::StoreWrapper>(std::make_shared<MirroringObjectStoreWrapper>(std::move(secondary)));
}

}  // namespace vimradb
