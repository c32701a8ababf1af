// Stand-in for the llama.cpp model server, for tests: the real server and its models cannot
// run here. It takes the same command lines as the real one, checks that the -m file exists,
// and speaks the same HTTP protocol:
//   POST /embedding             {"content": [...]} -> [{"index": i, "embedding": [[768 floats]]}, ...]
//   POST /v1/chat/completions   -> {"choices": [{"message": {"content": "..."}}], ...}
// Embeddings are deterministic hashed bags of words, so similar texts get near vectors; the
// chat answer is built from the question and the "File: " lines of the context.
//
// Environment:
//   SORVI_STANDIN_LOG     file that receives every raw request (see tests/support/standin.h)
//   SORVI_STANDIN_CONFIG  initial failure settings, JSON as for POST /standin/config
// POST /standin/config replaces the settings: {"embedding": {...}, "chat": {...}} with
//   status, content_type, body (a raw reply), dim, dims (length per text), vectors (at most
//   this many), per_item (vectors per item), break_body (cut the reply after the headers),
//   choices (chat: how many), null_content (chat), endless_body (a chunked body that never
//   ends), stall (send the headers and the start of a body, then nothing), body_hex (a raw
//   reply given as hex digits, for bytes that are not UTF-8).

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

constexpr int kDefaultDim = 768;

std::mutex g_mu;
json g_config = json::object();
std::string g_log_path;

json section(const char* name) {
  std::lock_guard lock(g_mu);
  if (g_config.is_object() && g_config.contains(name) && g_config[name].is_object()) return g_config[name];
  return json::object();
}

void log_request(const httplib::Request& req) {
  if (g_log_path.empty()) return;
  std::lock_guard lock(g_mu);
  std::ofstream out(g_log_path, std::ios::app | std::ios::binary);
  out << "REQUEST " << req.method << ' ' << req.path << ' ' << req.body.size() << '\n';
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    out << k << ": " << v << '\n';
  }
  out << '\n' << req.body << '\n';
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Hashed bag of words over lower-cased runs of letters and digits (bytes above 0x7F count as
// letters), L2-normalised. The model's task prefixes are not words of the text.
std::vector<float> embed(std::string text, int dim) {
  for (const char* prefix : {"search_query: ", "search_document: "}) {
    if (text.rfind(prefix, 0) == 0) {
      text.erase(0, std::strlen(prefix));
      break;
    }
  }
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  if (dim == 0) return v;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    uint64_t h = fnv1a(word);
    v[h % static_cast<uint64_t>(dim)] += (h >> 63) ? -1.0f : 1.0f;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) word += static_cast<char>(std::tolower(c));
    else flush();
  }
  flush();
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  if (norm > 0) {
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return v;
}

// Applies the settings that all endpoints share. Returns true when the reply is complete.
bool apply_common(const json& cfg, httplib::Response& res) {
  res.status = cfg.contains("status") ? cfg["status"].get<int>() : 200;
  if (cfg.value("endless_body", false)) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string head = "[{\"embedding\":[[";
      static const std::string more(1 << 16, ' ');  // blanks: valid JSON as far as it goes
      if (!sink.write(head.data(), head.size())) return false;
      while (sink.write(more.data(), more.size())) {
      }
      return false;  // the client went away
    });
    return true;
  }
  if (cfg.value("stall", false)) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.write("[{\"embedding\":[[0.1,", 19);
      for (int i = 0; i < 600 && sink.is_writable(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
      return false;
    });
    return true;
  }
  if (cfg.value("break_body", false)) {
    res.set_content_provider(100000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("[{\"embedding\":[[0.1,", 20);
      return false;
    });
    return true;
  }
  if (cfg.contains("body")) {
    res.set_content(cfg["body"].get<std::string>(), cfg.value("content_type", std::string("application/json")));
    return true;
  }
  if (cfg.contains("body_hex")) {
    std::string hex = cfg["body_hex"].get<std::string>(), raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    res.set_content(raw, cfg.value("content_type", std::string("application/json")));
    return true;
  }
  if (res.status < 200 || res.status > 299) {
    res.set_content("{\"error\":{\"code\":" + std::to_string(res.status) + ",\"message\":\"stand-in failure\"}}",
                    cfg.value("content_type", std::string("application/json")));
    return true;
  }
  return false;
}

void handle_embedding(const httplib::Request& req, httplib::Response& res) {
  log_request(req);
  json cfg = section("embedding");
  if (apply_common(cfg, res)) return;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("content") || !body["content"].is_array()) {
    res.status = 400;
    res.set_content("{\"error\":{\"code\":400,\"message\":\"\\\"content\\\" must be provided\"}}", "application/json");
    return;
  }
  const json& content = body["content"];
  size_t count = content.size();
  if (cfg.contains("vectors")) count = std::min(count, cfg["vectors"].get<size_t>());
  int per_item = cfg.value("per_item", 1);
  json reply = json::array();
  for (size_t i = 0; i < count; ++i) {
    int dim = cfg.value("dim", kDefaultDim);
    if (cfg.contains("dims") && i < cfg["dims"].size()) dim = cfg["dims"][i].get<int>();
    std::string text = content[i].is_string() ? content[i].get<std::string>() : content[i].dump();
    json vectors = json::array();
    for (int k = 0; k < per_item; ++k) vectors.push_back(embed(text, dim));
    reply.push_back({{"index", i}, {"embedding", vectors}});
  }
  res.set_content(reply.dump(), "application/json; charset=utf-8");
}

std::string build_answer(const json& messages) {
  std::string system, question;
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
      if (m.value("role", "") == "system") system = m["content"].get<std::string>();
      if (m.value("role", "") == "user") question = m["content"].get<std::string>();
    }
  }
  std::string context;
  size_t at = system.find("CONTEXT:\n");
  if (at != std::string::npos) context = system.substr(at + 9);
  std::vector<std::string> files;
  std::set<std::string> seen;
  size_t pos = 0;
  while ((pos = context.find("File: ", pos)) != std::string::npos) {
    if (pos == 0 || context[pos - 1] == '\n') {
      size_t eol = context.find('\n', pos);
      std::string f = context.substr(pos + 6, eol == std::string::npos ? std::string::npos : eol - pos - 6);
      if (seen.insert(f).second) files.push_back(f);
    }
    pos += 6;
  }
  if (files.empty()) return "The context holds nothing about: " + question;
  std::string answer = "Answer to: " + question + "\nSources:";
  for (const auto& f : files) answer += "\n- " + f;
  return answer;
}

void handle_chat(const httplib::Request& req, httplib::Response& res) {
  log_request(req);
  json cfg = section("chat");
  if (apply_common(cfg, res)) return;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) {
    res.status = 400;
    res.set_content("{\"error\":{\"code\":400,\"message\":\"'messages' is required\"}}", "application/json");
    return;
  }
  int choices = cfg.value("choices", 1);
  std::string answer = build_answer(body["messages"]);
  json list = json::array();
  for (int i = 0; i < choices; ++i) {
    json content = i + 1 == choices ? json(answer) : json("draft " + std::to_string(i));
    if (cfg.value("null_content", false)) content = nullptr;
    list.push_back({{"finish_reason", "stop"},
                    {"index", i},
                    {"message", {{"role", "assistant"}, {"content", content}}}});
  }
  json reply = {{"choices", list},
                {"created", 0},
                {"model", "stand-in"},
                {"object", "chat.completion"},
                {"usage", {{"completion_tokens", 1}, {"prompt_tokens", 1}, {"total_tokens", 2}}}};
  res.set_content(reply.dump(), "application/json; charset=utf-8");
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "llama-server stand-in: " << why << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies abnormally must not leave its server running (and holding its output).
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;
  std::string model;
  int port = -1;
  // The flags the program passes; any other argument is a mistake in its command line.
  const std::set<std::string> with_value = {"-m", "--port", "-c", "--ctx-size", "-b", "-ub", "-np", "-fa", "-ngl"};
  const std::set<std::string> bare = {"--embedding", "--cont-batching"};
  json args = json::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    if (bare.count(a)) continue;
    if (!with_value.count(a)) usage("unknown argument: " + a);
    if (i + 1 >= argc) usage("missing value after " + a);
    std::string v = argv[++i];
    args.push_back(v);
    if (a == "-m") model = v;
    if (a == "--port") port = std::atoi(v.c_str());
  }
  if (model.empty()) usage("no model given (-m)");
  struct stat st;
  if (stat(model.c_str(), &st) != 0) usage("failed to load model '" + model + "'");
  if (port < 0 || port > 65535) usage("no port given (--port)");

  if (const char* p = std::getenv("SORVI_STANDIN_LOG")) {
    g_log_path = p;
    std::ofstream out(g_log_path, std::ios::app | std::ios::binary);
    out << "ARGV " << args.dump() << '\n';
  }
  if (const char* c = std::getenv("SORVI_STANDIN_CONFIG")) {
    g_config = json::parse(c, nullptr, false);
    if (g_config.is_discarded()) usage("SORVI_STANDIN_CONFIG is not JSON");
  }

  httplib::Server server;
  server.Post("/embedding", handle_embedding);
  server.Post("/v1/chat/completions", handle_chat);
  server.Post("/standin/config", [](const httplib::Request& req, httplib::Response& res) {
    json c = json::parse(req.body, nullptr, false);
    if (c.is_discarded()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(g_mu);
    g_config = c;
    res.set_content("{}", "application/json");
  });
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", port)) usage("couldn't bind to 127.0.0.1:" + std::to_string(port));
  std::cout << "stand-in listening on 127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
