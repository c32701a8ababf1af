#include "src/lib/model_servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace sorvi {
namespace {

std::string resolve(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

ServerLaunch launch(const std::string& folder, const char* model, uint16_t port,
                    std::vector<std::string> (*args_for)(const std::string&)) {
  std::string model_path = resolve(folder, model);
  struct stat st;
  if (::stat(model_path.c_str(), &st) != 0) return {};
  auto child = os::spawn_process(resolve(folder, kServerExecutable), args_for(model_path));
  if (!child) return {};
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

ServerLaunch start_embedding_server(const std::string& resource_folder) {
  return launch(resource_folder, kEmbeddingModel, kEmbeddingPort, embedding_server_args);
}

ServerLaunch start_chat_server(const std::string& resource_folder) {
  return launch(resource_folder, kChatModel, kChatPort, chat_server_args);
}

}  // namespace sorvi
