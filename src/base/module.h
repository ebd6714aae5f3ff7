// Feature modules: shared objects shipped with the agent that carry a heavy library (libcurl and its tree,
// say) behind one C-linkage factory, loaded the first time the feature is used, so an agent that never
// uses the feature never maps the library. A module and the files it ships with sit beside the running
// executable in the build tree and in <prefix>/lib/tarvik-agent/ when installed (<prefix>/bin holds the
// agent). A module, once loaded, stays loaded for the life of the process: its code may be running on any
// thread until the process ends. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvik {

// The places a file shipped with the agent is looked for, in order: the directory of the running
// executable (found through /proc/self/exe), then ../lib/tarvik-agent/ from that directory.
std::vector<std::string> ShippedFileCandidates(std::string_view file);

// The first of ShippedFileCandidates(`file`) that exists; empty when none does.
std::string FindShippedFile(std::string_view file);

// Loads the module `file` (a file name such as "tarvik-httpc.so", found by FindShippedFile) with every
// symbol bound now and none of them visible to later loads, and returns the address of its `symbol`.
// Loading a module that is already loaded returns the same module. Errors: "找不到模块 <file>（找过 …）"
// when no candidate exists; "加载模块 <path> 失败: <loader's text>" when the file cannot be loaded or lacks
// `symbol`.
Result<void*> LoadModuleSymbol(std::string_view file, const char* symbol);

// The same for the module at `path`, wherever it is; the second error above when it cannot be loaded.
Result<void*> LoadModuleSymbolAt(const std::string& path, const char* symbol);

}  // namespace tarvik
