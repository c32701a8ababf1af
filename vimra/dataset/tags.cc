/*
 * Keeps each tag as one small JSON file holding a version number and the size of that version's
 * manifest. The methods that take a name check it first and build the path from it afterwards, so
 * a bad name fails before the store is touched. Creating and updating share one step that looks
 * the version up, and both write only after its manifest has been found. Listing takes its names
 * from the directory and does not check them.
 */
#include "vimra/dataset/tags.h"

#include <fmt/format.h>

#include "platform/json/value.h"
#include "platform/rt/window.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/json_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra {

namespace {

constexpr size_t kTagReadsInFlight = 10;

objstore::Path tags_dir(const objstore::Path& base) { return base.child("_refs").child("tags"); }

}  // namespace

objstore::Path tag_path(const objstore::Path& base, std::string_view name) {
  return tags_dir(base).child(std::string(name) + ".json");
}

// The character loop runs before the dot rules, so "a/..b" is reported for its slash and not for
// its dots. With "/" refused, a name cannot add a path segment of its own.
Status check_ref_name(std::string_view name) {
  auto invalid = [](std::string_view m) { return std::unexpected(VimraError::invalid_ref(std::string(m))); };
  if (name.empty()) return invalid("Ref cannot be empty");
  for (size_t i = 0; i < name.size();) {
    auto step = utf8::decode(name, i);
    // Letters and digits are judged by code point, so the test is not limited to ASCII. Malformed
    // UTF-8 gets the same error as a forbidden character.
    bool ok = step.valid && (index::is_alphanumeric(step.cp) || step.cp == '.' || step.cp == '-' || step.cp == '_');
    if (!ok) return invalid("Ref characters must be either alphanumeric, '.', '-' or '_'");
    i += step.len;
  }
  if (name.front() == '.') return invalid("Ref cannot begin with a dot");
  if (name.back() == '.') return invalid("Ref cannot end with a dot");
  if (name.ends_with(".lock")) return invalid("Ref cannot end with .lock");
  if (name.find("..") != std::string_view::npos) return invalid("Ref cannot have two consecutive dots");
  return {};
}

// The doubled braces are fmt's escape for literal ones. The two keys must stay the same as those
// parse_tag_file asks for.
std::string tag_file_text(const TagContents& c) {
  return fmt::format("{{\n  \"version\": {},\n  \"manifestSize\": {}\n}}", c.version, c.manifest_size);
}

Result<TagContents> parse_tag_file(std::string_view bytes) {
  // Checked before parsing so that the error can give the byte offset of the damage.
  if (!utf8::is_valid(bytes)) {
    return std::unexpected(VimraError::arrow(
        fmt::format("tag file is not UTF-8 (first bad byte at offset {})", utf8::error_position(bytes))));
  }
  auto doc = VIMRA_TRY(json::Document::parse(bytes));
  auto fields = VIMRA_TRY(json::to_record(doc.root(), "struct TagContents", {"version", "manifestSize"}));
  // The fields come in the order of the key list above: version first, then manifest size.
  auto version = VIMRA_TRY(json::to_u64(*fields[0]));
  auto size = VIMRA_TRY(json::to_u64(*fields[1]));
  VIMRA_TRY(doc.finish());
  return TagContents{version, size};
}

Result<TagContents> read_tag_file(const objstore::Path& path, const io::ObjectStore& store) {
  auto reader = VIMRA_TRY(store.open(path));
  auto size = VIMRA_TRY(reader->size());
  auto bytes = VIMRA_TRY(reader->get_range(0, size));
  return parse_tag_file(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::map<std::string, TagContents>> Tags::list() const {
  auto names = VIMRA_TRY(store_->read_dir(tags_dir(base_)));
  std::vector<rt::Work<std::pair<std::string, TagContents>, VimraError>> reads;
  for (const std::string& entry : names) {
    // Other entries of the directory are passed over. "v1.json" has 7 characters, and dropping the
    // last 5 leaves the tag name "v1".
    if (entry.size() < 5 || !entry.ends_with(".json")) continue;
    std::string name = entry.substr(0, entry.size() - 5);
    // Each read owns its path, its name and a share of the store, because it runs after this loop
    // has moved on.
    reads.push_back([store = store_, path = tag_path(base_, name), name]() -> Result<std::pair<std::string, TagContents>> {
      auto contents = VIMRA_TRY(read_tag_file(path, *store));
      return std::pair{name, contents};
    });
  }
  auto window = rt::unordered_window<std::pair<std::string, TagContents>, VimraError>(
      rt::stream_from_vector<rt::Work<std::pair<std::string, TagContents>, VimraError>, VimraError>(std::move(reads)),
      kTagReadsInFlight, join_error_map());
  // Reads may finish in any order; the map puts the tags in name order.
  std::map<std::string, TagContents> out;
  for (;;) {
    auto item = VIMRA_TRY(window->next());
    if (!item) break;
    out.insert(std::move(*item));
  }
  return out;
}

Result<uint64_t> Tags::get_version(std::string_view name) const {
  VIMRA_TRY(check_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  // Asked first so that a missing tag is reported as RefNotFound and not as the store's own error
  // for a missing file.
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  auto contents = VIMRA_TRY(read_tag_file(path, *store_));
  return contents.version;
}

// Builds the file text for a version, failing with VersionNotFound when the resolved manifest path
// holds nothing.
Result<std::string> Tags::tag_text_for(uint64_t version) const {
  auto location = VIMRA_TRY(handler_->resolve_version_location(base_, version, store_->inner));
  if (!VIMRA_TRY(store_->exists(location.path))) {
    return std::unexpected(VimraError::version_not_found(fmt::format("version {} does not exist", version)));
  }
  // The size is asked of the store only when resolving the location did not already give it.
  uint64_t size = location.size ? *location.size : VIMRA_TRY(store_->size(location.path));
  return tag_file_text({version, size});
}

Status Tags::create(std::string_view name, uint64_t version) const {
  VIMRA_TRY(check_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  // Answers the common conflict before the version is looked up. It does not decide a race; the
  // create-only put below does.
  if (VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_conflict(fmt::format("tag {} already exists", name)));
  }
  std::string text = VIMRA_TRY(tag_text_for(version));
  // Create-only: of two racing creates the later would silently repoint the first one's tag.
  auto put = store_->inner->put_opts(path, objstore::Bytes::copy_of(text), objstore::PutOptions{objstore::PutMode::create()});
  // Another create got in after the check above; the caller sees the same error either way.
  if (!put && put.error().kind() == objstore::ErrorKind::AlreadyExists) {
    return std::unexpected(VimraError::ref_conflict(fmt::format("tag {} already exists", name)));
  }
  if (!put && put.error().kind() == objstore::ErrorKind::NotSupported) {
    // A store that cannot create only if absent (S3 with aws_conditional_put off) gets the
    // check above and a plain put: the race between two creates stays open there.
    put = store_->inner->put(path, objstore::Bytes::copy_of(text));
  }
  // Holds the result of whichever put ran last, so a failure of the plain put is reported too.
  VIMRA_TRY(std::move(put));
  return {};
}

Status Tags::update(std::string_view name, uint64_t version) const {
  VIMRA_TRY(check_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  // Made before the write, so an unknown version leaves the existing tag as it was.
  std::string text = VIMRA_TRY(tag_text_for(version));
  VIMRA_TRY(store_->inner->put(path, objstore::Bytes::copy_of(text)));
  return {};
}

// Removes only the tag's file; the version it names is not touched.
Status Tags::delete_(std::string_view name) const {
  VIMRA_TRY(check_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  VIMRA_TRY(store_->inner->delete_object(path));
  return {};
}

}  // namespace vimra
