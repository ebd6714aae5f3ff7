#include "base/module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tarvik {
namespace {

// Where the shipped files sit relative to the executable's directory: the build tree puts them beside the
// agent; an install puts the agent in <prefix>/bin and the rest in <prefix>/lib/tarvik-agent.
constexpr std::string_view kInstalledDir = "../lib/tarvik-agent";

std::string exeDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path().string();
}

}  // namespace

std::vector<std::string> ShippedFileCandidates(std::string_view file) {
  std::filesystem::path dir = exeDir();
  return {(dir / file).string(), (dir / kInstalledDir / file).lexically_normal().string()};
}

std::string FindShippedFile(std::string_view file) {
  for (const auto& path : ShippedFileCandidates(file)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return {};
}

Result<void*> LoadModuleSymbol(std::string_view file, const char* symbol) {
  std::string path = FindShippedFile(file);
  if (path.empty()) {
    auto where = ShippedFileCandidates(file);
    return Error(fmt::format("找不到模块 {}（找过 {} 和 {}）", file, where[0], where[1]));
  }
  return LoadModuleSymbolAt(path, symbol);
}

Result<void*> LoadModuleSymbolAt(const std::string& path, const char* symbol) {
  // RTLD_NOW: a module that cannot resolve its libraries fails here, not halfway through a request.
  // RTLD_LOCAL: its symbols (and those of the libraries it brings) never stand in for anyone else's.
  // The handle is never closed: see the header.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error(fmt::format("加载模块 {} 失败: {}", path, why ? why : "unknown error"));
  }
  dlerror();  // clears any earlier text, so a null symbol below is told apart from a failed look-up
  void* sym = dlsym(handle, symbol);
  if (const char* why = dlerror(); why != nullptr || sym == nullptr) {
    return Error(fmt::format("加载模块 {} 失败: {}", path, why ? why : fmt::format("{} is null", symbol)));
  }
  return sym;
}

}  // namespace tarvik
