/*
 * Routes an interface call by name through a table to a body that decodes its arguments, runs the
 * operation and settles the responder with JSON text. Decoding is done by a small reader that
 * remembers its first failure and hands out placeholders afterwards, so a body must check for an
 * error before it acts. Short operations run on the caller's thread; the others are spawned as
 * tasks owning their own copy of the call and context. The JSON helpers at the end build the
 * replies and turn the raw argument text into the object being decoded.
 */
#include "src/lib/commands.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/utf8/utf8.h"
#include "src/files/file_commands.h"
#include "platform/utf8/path_escape.h"
#include "src/icons/icon_service.h"

namespace sorvi {
namespace {

using json = nlohmann::json;

// Words the "found" half of an argument error, with the value for scalars. Signed and unsigned
// integers are read separately so that values above the int64 range print correctly.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + json_string(v.get<std::string>());
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Decodes arguments by key, remembering the first failure in table order.
class Args {
 public:
  // Keeps references to the call's name and arguments, so the reader must not outlive the call.
  Args(const Call& call) : command_(call.name), args_(call.args), escaped_(call.escaped_bytes) {}

  // The getters return empty or zero values on failure, so their results count only while this is
  // empty.
  std::optional<std::string> error() const { return error_; }

  // Text: escaped bytes read as U+FFFD.
  std::string string(const char* key) { return text(raw_string(key)); }
  std::vector<std::string> strings(const char* key) {
    auto v = raw_strings(key);
    for (auto& s : v) s = text(s);
    return v;
  }
  // A path: escaped bytes are given back, so the path names the file that was listed.
  std::string path(const char* key) { return bytes(raw_string(key)); }
  std::vector<std::string> paths(const char* key) {
    auto v = raw_strings(key);
    for (auto& s : v) s = bytes(s);
    return v;
  }

  // Accepts non-negative integers, however the JSON library stores them. -3 gives "invalid value:
  // integer `-3`, expected u64", while 5.0 is rejected as a wrong type even though it is whole.
  uint64_t u64(const char* key) {
    const json* v = member(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    if (v->is_number_integer())
      return fail(key, "invalid value: " + type_name(*v) + ", expected u64"), 0;
    return fail_type(key, *v, "u64"), 0;
  }

  // Integers are accepted as well as floating-point numbers.
  float f32(const char* key) {
    const json* v = member(key);
    if (!v) return 0;
    if (!v->is_number()) return fail_type(key, *v, "f32"), 0.0f;
    double d = v->get<double>();
    // A number beyond f32's range converts to an infinity, as rounding to nearest gives it
    // (the cast itself would be undefined); the chat request then sends it as null.
    if (std::fabs(d) >= 0x1.ffffffp127) return d < 0 ? -HUGE_VALF : HUGE_VALF;
    // Doubles between FLT_MAX and the halfway point tested above round down to FLT_MAX; the clamp
    // does that and keeps the cast in range.
    return static_cast<float>(std::clamp(d, -double(FLT_MAX), double(FLT_MAX)));
  }

  // Takes the variant as a plain string, "Passage", or as an object with one null member,
  // {"Passage": null}. The Query returned on failure is a placeholder, told apart from a real one
  // by error().
  EmbeddingInputType input_type(const char* key) {
    const json* v = member(key);
    if (!v) return EmbeddingInputType::Query;
    auto variant = [&](const std::string& s) -> std::optional<EmbeddingInputType> {
      if (s == "Query") return EmbeddingInputType::Query;
      if (s == "Passage") return EmbeddingInputType::Passage;
      fail(key, "unknown variant `" + s + "`, expected `Query` or `Passage`");
      return std::nullopt;
    };
    if (v->is_string()) return variant(v->get<std::string>()).value_or(EmbeddingInputType::Query);
    if (v->is_object() && v->size() == 1 && v->begin().value().is_null())
      return variant(v->begin().key()).value_or(EmbeddingInputType::Query);
    fail_type(key, *v, "enum EmbeddingInputType");
    return EmbeddingInputType::Query;
  }

 private:
  std::string raw_string(const char* key) {
    const json* v = member(key);
    if (!v) return {};
    if (!v->is_string()) return fail_type(key, *v, "a string"), std::string();
    return v->get<std::string>();
  }
  // One element that is not a string fails the whole list, and the error describes that element:
  // ["a", 3] reports integer `3`, not the sequence.
  std::vector<std::string> raw_strings(const char* key) {
    const json* v = member(key);
    if (!v) return {};
    if (!v->is_array()) return fail_type(key, *v, "a sequence"), std::vector<std::string>();
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail_type(key, e, "a string"), std::vector<std::string>();
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::string bytes(const std::string& s) const { return escaped_ ? utf8::unescape_path_bytes(s) : s; }
  // Unescaping must come first: it restores the original bytes, and the lossy pass then replaces
  // those that are not valid UTF-8.
  std::string text(const std::string& s) const { return escaped_ ? utf8::lossy(utf8::unescape_path_bytes(s)) : s; }

  // Returns null once any argument has failed, which turns the remaining getters into no-ops. The
  // presence check also guards the lookup below, because operator[] on a const object is undefined
  // for a missing key.
  const json* member(const char* key) {
    if (error_) return nullptr;
    if (!args_.is_object() || !args_.contains(key)) {
      fail(key, "command " + command_ + " missing required key " + key);
      return nullptr;
    }
    return &args_[key];
  }
  void fail_type(const char* key, const json& v, const std::string& expected) {
    fail(key, "invalid type: " + type_name(v) + ", expected " + expected);
  }
  // The first problem is kept, so the order in which a body calls the getters decides which error
  // the interface sees.
  void fail(const char* key, const std::string& problem) {
    if (!error_) error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + problem;
  }

  const std::string& command_;
  const json& args_;
  bool escaped_;
  std::optional<std::string> error_;
};

// For commands without a result: success resolves with JSON null, failure rejects with the error
// as a JSON string.
void reply_unit(const Responder& r, const CommandResult& res) {
  if (res) r.resolve("null");
  else r.reject(json_string(res.error()));
}

// Inline bodies finish before dispatch_command returns and so hold up its caller; Task bodies go
// through the context's spawn.
enum class Mode { Inline, Task };

struct Entry {
  std::string_view name;
  Mode mode;
  void (*run)(const Call&, const CommandContext&);
};

// Returns from the enclosing body, so it belongs after the last getter and before the first side
// effect. Otherwise a placeholder such as an empty path would reach the file operation.
#define DECODE_OR_REJECT(a, call)              \
  if (auto e = (a).error()) {                  \
    (call).responder.reject(json_string(*e));  \
    return;                                    \
  }

// Bodies capture nothing, which lets them be stored as plain function pointers. Each path through
// a body must settle the responder once, or the interface's promise stays pending.
const Entry kCommands[] = {
    {"read_dir", Mode::Task,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto path = a.path("path");
       DECODE_OR_REJECT(a, c);
       auto r = read_dir(path);
       if (r) c.responder.resolve(file_entries_json(*r));
       else c.responder.reject(json_string(r.error()));
     }},
    {"get_icon", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto path = a.path("path");
       DECODE_OR_REJECT(a, c);
       c.responder.resolve(json_string(lookup_icon(path)));
     }},
    {"get_icons", Mode::Task,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto paths = a.paths("paths");
       DECODE_OR_REJECT(a, c);
       c.responder.resolve(get_icons_json(paths));
     }},
    {"get_home_dir", Mode::Inline,
     // The page lists this folder first: it gets the path's every byte, like read_dir's.
     [](const Call& c, const CommandContext&) { c.responder.resolve(utf8::json_path_string(get_home_dir())); }},
    {"move_file_to_folder", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto file_path = a.path("filePath");
       auto target = a.path("targetFolder");
       DECODE_OR_REJECT(a, c);
       reply_unit(c.responder, move_file_to_folder(file_path, target));
     }},
    {"create_new_file", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto path = a.path("path");
       // The folder is decoded as a path and keeps its exact bytes, but the new name is text, so
       // escaped bytes in it become U+FFFD.
       auto name = a.string("fileName");
       DECODE_OR_REJECT(a, c);
       reply_unit(c.responder, create_new_file(path, name));
     }},
    {"create_new_folder", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto path = a.path("path");
       auto name = a.string("folderName");
       DECODE_OR_REJECT(a, c);
       reply_unit(c.responder, create_new_folder(path, name));
     }},
    {"rename_file_or_folder", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto old_path = a.path("oldPath");
       auto new_name = a.string("newName");
       DECODE_OR_REJECT(a, c);
       reply_unit(c.responder, rename_file_or_folder(old_path, new_name));
     }},
    {"delete_file_or_folder", Mode::Inline,
     [](const Call& c, const CommandContext&) {
       Args a(c);
       auto path = a.path("path");
       DECODE_OR_REJECT(a, c);
       reply_unit(c.responder, delete_file_or_folder(path));
     }},
    {"embed_sentences", Mode::Task,
     [](const Call& c, const CommandContext& ctx) {
       Args a(c);
       auto sentences = a.strings("sentences");
       auto type = a.input_type("inputType");
       DECODE_OR_REJECT(a, c);
       // Covers both an unset accessor and a state not yet registered. The shared pointer is held
       // until the body ends, keeping the state alive during the model call.
       auto state = ctx.state ? ctx.state() : nullptr;
       if (!state) {
         c.responder.reject(json_string("state not managed for field `appState` on command `embed_sentences`. "
                                        "You must call `.manage()` before using this command"));
         return;
       }
       if (!ctx.embed_texts) {
         c.responder.reject(json_string("Embedding is not available in this build"));
         return;
       }
       auto r = ctx.embed_texts(sentences, type, *state);
       if (r) c.responder.resolve(embeddings_json(*r));
       else c.responder.reject(json_string(r.error()));
     }},
    {"answer_query_with_context", Mode::Task,
     [](const Call& c, const CommandContext& ctx) {
       Args a(c);
       auto query = a.string("query");
       auto top_k = a.u64("topK");
       auto max_tokens = a.u64("maxTokens");
       auto temperature = a.f32("temperature");
       DECODE_OR_REJECT(a, c);
       // State and handler are checked after decoding, so a malformed call reports its argument
       // error even before start-up has registered the state.
       auto state = ctx.state ? ctx.state() : nullptr;
       if (!state) {
         c.responder.reject(json_string("state not managed"));
         return;
       }
       if (!ctx.answer_query) {
         c.responder.reject(json_string("Question answering is not available in this build"));
         return;
       }
       auto r = ctx.answer_query(*state, query, top_k, max_tokens, temperature);
       if (r) c.responder.resolve(json_string(*r));
       else c.responder.reject(json_string(r.error()));
     }},
};

}  // namespace

// Parsing runs with exceptions off, and text that is not JSON becomes an empty object, so a
// command needing arguments then reports its first key as missing. Valid JSON that is not an
// object is returned as it is and meets the same error in Args.
nlohmann::json parse_command_args(std::string_view text, bool& escaped_bytes) {
  std::string escaped = utf8::escape_lone_surrogates(text, escaped_bytes);
  json args = json::parse(escaped, nullptr, false);
  if (args.is_discarded()) {
    escaped_bytes = false;
    return json::object();
  }
  return args;
}

// The replace handler matters: by default dump throws on invalid UTF-8, which error texts and file
// names may contain.
std::string json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes nested arrays by hand: one vector holding 0.5 and NaN gives [[0.5,null]], and an empty
// list gives [].
std::string embeddings_json(const std::vector<std::vector<float>>& embeddings) {
  std::string out = "[";
  for (size_t i = 0; i < embeddings.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (size_t j = 0; j < embeddings[i].size(); ++j) {
      if (j) out += ',';
      float f = embeddings[i][j];
      if (!std::isfinite(f)) {
        out += "null";
        continue;
      }
      char buf[64];
      // to_chars ignores the locale, so the decimal separator is a point as JSON requires. It
      // writes no terminator, hence the append up to res.ptr.
      auto res = std::to_chars(buf, buf + sizeof buf, f);  // shortest round-trip form
      out.append(buf, res.ptr);
    }
    out += ']';
  }
  out += ']';
  return out;
}

// An unknown name returns false with the responder untouched, leaving the caller free to handle
// the call.
bool dispatch_command(Call call, const CommandContext& ctx) {
  for (const auto& entry : kCommands) {
    if (entry.name != call.name) continue;
    if (entry.mode == Mode::Inline) {
      entry.run(call, ctx);
    } else {
      // The task may run after this function has returned, so it takes the call by move and the
      // context by copy instead of referring to either.
      auto run = entry.run;
      ctx.spawn([run, call = std::move(call), ctx]() { run(call, ctx); });
    }
    return true;
  }
  return false;
}

}  // namespace sorvi
