/*
 * Opens a shared library through dlopen the first time a symbol or the error text is asked for,
 * and keeps the outcome, good or bad, for the life of the object. A failed open is not retried, so
 * later calls return at once. On Windows nothing is opened and symbol() yields nullptr.
 */
#include "veltrinvoice/util/lazy_library.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cstdio>

namespace vv::util {

#if !defined(_WIN32)

bool LazyLibrary::open() {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(file_, RTLD_NOW | (global_ ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle_ != nullptr) return;
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : std::string(file_) + ": cannot open shared object file";
    std::fprintf(stderr, "VeltrinVoice: %s\n", error_.c_str());
  });
  return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name) {
  if (!open()) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) std::fprintf(stderr, "VeltrinVoice: %s has no symbol %s\n", file_, name);
  return found;
}

bool LazyLibrary::loaded() const {
  // RTLD_NOLOAD finds only what is already mapped, but still takes a reference, which dlclose
  // gives back.
  void* h = ::dlopen(file_, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

#else

bool LazyLibrary::open() { return false; }
void* LazyLibrary::symbol(const char*) { return nullptr; }
bool LazyLibrary::loaded() const { return false; }

#endif

std::string LazyLibrary::error() {
  open();
  return error_;
}

}  // namespace vv::util
