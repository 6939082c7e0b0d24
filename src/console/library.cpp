#include "console/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace prismalux {

void* load_library_symbol(const std::string& file, const char* symbol, std::string& error) {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/') + 1);
  void* lib = ::dlopen((dir + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    error = e ? e : "cannot load " + file;
    return nullptr;
  }
  void* sym = ::dlsym(lib, symbol);
  if (!sym) error = file + " lacks " + symbol;
  return sym;
}

}  // namespace prismalux
