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
  if (!lib) {
    const char* beside = ::dlerror();
    const std::string first = beside ? beside : "cannot load " + dir + file;
    lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      error = first;
      return nullptr;
    }
  }
  void* sym = ::dlsym(lib, symbol);
  if (!sym) error = file + " lacks " + symbol;
  return sym;
}

}  // namespace prismalux
