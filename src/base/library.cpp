#include "base/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#ifndef PRISMALUX_PLUGIN_DIR
#define PRISMALUX_PLUGIN_DIR "../lib/prismalux"
#endif

namespace prismalux {

std::string program_dir() {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.rfind('/') + 1);
}

void* load_library_symbol(const std::string& file, const char* symbol, std::string& error) {
  const std::string dir = program_dir();
  // Beside the program (the build folder), where an installation puts it
  // relative to the program, then on the usual library path.
  std::string first;
  void* lib = nullptr;
  for (const std::string& path : {dir + file, dir + PRISMALUX_PLUGIN_DIR + "/" + file, file}) {
    if (path != file && ::access(path.c_str(), F_OK) != 0) continue;
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    if (first.empty()) {
      const char* why = ::dlerror();
      first = why ? why : "cannot load " + path;
    }
  }
  if (!lib) {
    error = first.empty() ? file + " not found" : first;
    return nullptr;
  }
  void* sym = ::dlsym(lib, symbol);
  if (!sym) error = file + " lacks " + symbol;
  return sym;
}

}  // namespace prismalux
