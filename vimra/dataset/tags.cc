#include "vimra/dataset/tags.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <iterator>
#include <locale.h>
#include <utility>

#include <fmt/format.h>

#include "platform/json/value.h"
#include "platform/rt/window.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/json_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/tasks.h"

namespace vimra {

namespace {

constexpr size_t kTagReadsInFlight = 10;

// Unicode's "other numbers" (general category No: superscripts, fractions, circled and
// script-specific numbers), which the C library's alphanumeric class leaves out. Unicode 14.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x9F4, 0x9F9}, {0xB72, 0xB77}, {0xBF0, 0xBF2},
    {0xC78, 0xC7E}, {0xD58, 0xD5E}, {0xD70, 0xD78}, {0xF2A, 0xF33}, {0x1369, 0x137C}, {0x17F0, 0x17F9},
    {0x19DA, 0x19DA}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x215F},
    {0x2189, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD},
    {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289},
    {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF},
    {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F},
    {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4}, {0x1173A, 0x1173B},
    {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF},
    {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

bool is_other_number(char32_t c) {
  auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  return it != std::begin(kOtherNumbers) && c <= std::prev(it)->second;
}

// Letters and numbers of every script: the C library's Unicode tables give the letters, the
// decimal digits and the letter numbers; the other numbers come from the table above.
bool is_alphanumeric(char32_t c) {
  if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (is_other_number(c)) return true;
  static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (unicode == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(c), unicode) != 0;
}

objstore::Path tags_dir(const objstore::Path& base) { return base.child("_refs").child("tags"); }

}  // namespace

objstore::Path tag_path(const objstore::Path& base, std::string_view name) {
  return tags_dir(base).child(std::string(name) + ".json");
}

Status validate_ref_name(std::string_view name) {
  auto invalid = [](std::string_view m) { return std::unexpected(VimraError::invalid_ref(std::string(m))); };
  if (name.empty()) return invalid("Ref cannot be empty");
  for (size_t i = 0; i < name.size();) {
    auto step = utf8::decode(name, i);
    bool ok = step.valid && (is_alphanumeric(step.cp) || step.cp == '.' || step.cp == '-' || step.cp == '_');
    if (!ok) return invalid("Ref characters must be either alphanumeric, '.', '-' or '_'");
    i += step.len;
  }
  if (name.front() == '.') return invalid("Ref cannot begin with a dot");
  if (name.back() == '.') return invalid("Ref cannot end with a dot");
  if (name.ends_with(".lock")) return invalid("Ref cannot end with .lock");
  if (name.find("..") != std::string_view::npos) return invalid("Ref cannot have two consecutive dots");
  return {};
}

std::string tag_file_text(const TagContents& c) {
  return fmt::format("{{\n  \"version\": {},\n  \"manifestSize\": {}\n}}", c.version, c.manifest_size);
}

Result<TagContents> parse_tag_file(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) {
    return std::unexpected(VimraError::arrow(
        fmt::format("tag file is not UTF-8 (first bad byte at offset {})", utf8::error_position(bytes))));
  }
  auto doc = VIMRA_TRY(json::Document::parse(bytes));
  auto fields = VIMRA_TRY(json::to_record(doc.root(), "struct TagContents", {"version", "manifestSize"}));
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
    if (entry.size() < 5 || !entry.ends_with(".json")) continue;
    std::string name = entry.substr(0, entry.size() - 5);
    reads.push_back([store = store_, path = tag_path(base_, name), name]() -> Result<std::pair<std::string, TagContents>> {
      auto contents = VIMRA_TRY(read_tag_file(path, *store));
      return std::pair{name, contents};
    });
  }
  auto window = rt::unordered_window<std::pair<std::string, TagContents>, VimraError>(
      rt::stream_from_vector<rt::Work<std::pair<std::string, TagContents>, VimraError>, VimraError>(std::move(reads)),
      kTagReadsInFlight, join_error_map());
  std::map<std::string, TagContents> out;
  for (;;) {
    auto item = VIMRA_TRY(window->next());
    if (!item) break;
    out.insert(std::move(*item));
  }
  return out;
}

Result<uint64_t> Tags::get_version(std::string_view name) const {
  VIMRA_TRY(validate_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  auto contents = VIMRA_TRY(read_tag_file(path, *store_));
  return contents.version;
}

Result<std::string> Tags::tag_text_for(uint64_t version) const {
  auto location = VIMRA_TRY(handler_->resolve_version_location(base_, version, store_->inner));
  if (!VIMRA_TRY(store_->exists(location.path))) {
    return std::unexpected(VimraError::version_not_found(fmt::format("version {} does not exist", version)));
  }
  uint64_t size = location.size ? *location.size : VIMRA_TRY(store_->size(location.path));
  return tag_file_text({version, size});
}

Status Tags::create(std::string_view name, uint64_t version) const {
  VIMRA_TRY(validate_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_conflict(fmt::format("tag {} already exists", name)));
  }
  std::string text = VIMRA_TRY(tag_text_for(version));
  // The existence test above only spares the manifest lookup: the create-only put is what
  // decides between two racing creates.
  auto put = store_->inner->put_opts(path, objstore::Bytes::copy_of(text), objstore::PutOptions{objstore::PutMode::create()});
  if (!put && put.error().kind() == objstore::ErrorKind::AlreadyExists) {
    return std::unexpected(VimraError::ref_conflict(fmt::format("tag {} already exists", name)));
  }
  VIMRA_TRY(std::move(put));
  return {};
}

Status Tags::update(std::string_view name, uint64_t version) const {
  VIMRA_TRY(validate_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  std::string text = VIMRA_TRY(tag_text_for(version));
  VIMRA_TRY(store_->inner->put(path, objstore::Bytes::copy_of(text)));
  return {};
}

Status Tags::delete_(std::string_view name) const {
  VIMRA_TRY(validate_ref_name(name));
  objstore::Path path = tag_path(base_, name);
  if (!VIMRA_TRY(store_->exists(path))) {
    return std::unexpected(VimraError::ref_not_found(fmt::format("tag {} does not exist", name)));
  }
  VIMRA_TRY(store_->inner->delete_object(path));
  return {};
}

}  // namespace vimra
