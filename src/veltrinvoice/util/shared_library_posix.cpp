/*
 * Opens, searches and closes shared libraries through the dlopen family, and tells which file
 * holds an address or whether a file is mapped.
 */
#include <dlfcn.h>

#include <fstream>

#include "veltrinvoice/util/shared_library.h"

namespace vv::util::shared_library {

void* open(const std::string& path, bool lazy, std::string& error) {
  void* library = ::dlopen(path.c_str(), (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (library == nullptr) {
    // Reading dlerror also clears it, so it is called once and its answer kept.
    const char* why = ::dlerror();
    error = why != nullptr ? why : path;
  }
  return library;
}

void* symbol(void* library, const char* name, bool global_first) {
  void* found = global_first ? ::dlsym(RTLD_DEFAULT, name) : nullptr;
  if (found == nullptr) found = ::dlsym(library, name);
  return found;
}

void close(void* library) { ::dlclose(library); }

std::optional<std::string> file_holding(const void* address) {
  Dl_info info{};
  // Unlike most calls of this family, dladdr reports failure with 0.
  if (::dladdr(address, &info) != 0 && info.dli_fname != nullptr) return std::string(info.dli_fname);
  return std::nullopt;
}

bool mapped(const std::string& file_name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The name may stand anywhere in a line, so "libx.so" also finds a mapped "libx.so.1".
  while (std::getline(maps, line))
    if (line.find(file_name) != std::string::npos) return true;
  return false;
}

}  // namespace vv::util::shared_library
