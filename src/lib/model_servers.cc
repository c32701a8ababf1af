#include "src/lib/model_servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "platform/rt/os_error.h"

namespace sorvi {
namespace {

std::string resolve(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

ServerLaunch launch(const std::string& folder, const char* model, uint16_t port, const char* what,
                    std::vector<std::string> (*args_for)(const std::string&), std::ostream& out) {
  // A server that is not started says which file it missed and where: otherwise the only
  // sign is every question failing later on port 0.
  std::string model_path = resolve(folder, model);
  std::string server_path = resolve(folder, kServerExecutable);
  struct stat st;
  if (::stat(model_path.c_str(), &st) != 0) {
    std::string line = std::string(what) + " not started: no model file at " + model_path;
    if (::stat(server_path.c_str(), &st) != 0) line += " and no model server at " + server_path;
    out << line << std::endl;
    return {};
  }
  auto child = os::spawn_process(server_path, args_for(model_path));
  if (!child) {
    out << what << " not started: cannot run the model server " << server_path << ": "
        << rt::os_error_text(child.error()) << std::endl;
    return {};
  }
  return {port, std::move(*child)};
}

}  // namespace

std::vector<std::string> embedding_server_args(const std::string& model_path) {
  return {"-m", model_path, "--port", "6436", "--embedding", "-c", "8192", "-b", "2048",
          "-ub", "1024", "-np", "8", "--cont-batching", "-fa", "on", "-ngl", "99"};
}

std::vector<std::string> chat_server_args(const std::string& model_path) {
  return {"-m", model_path, "--port", "6437", "--ctx-size", "8192", "-b", "4096",
          "-ub", "1024", "-fa", "on", "-ngl", "999"};
}

std::string resource_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == 0 ? "/" : exe.substr(0, slash);
}

ServerLaunch start_embedding_server(const std::string& resource_folder, std::ostream& out) {
  return launch(resource_folder, kEmbeddingModel, kEmbeddingPort, "Embedding server", embedding_server_args, out);
}

ServerLaunch start_chat_server(const std::string& resource_folder, std::ostream& out) {
  return launch(resource_folder, kChatModel, kChatPort, "Chat server", chat_server_args, out);
}

}  // namespace sorvi
