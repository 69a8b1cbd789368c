#pragma once
// A shared library the program calls but opens only when one of its functions is first called.
//
// Linking a library maps it, relocates it and runs its initialisers before main, on every
// start, whether or not the session ever uses it; for the network stack (libcurl and the two
// dozen libraries under it) and the sound libraries that was a good part of the time before
// the window appears. Such a library is instead reached through forwarders of our own, with
// the names and types its header declares (VV_LAZY_FUNCTION below), so the call sites stay
// as they are.
//
// The forwarders live in a file that includes the library's header between
// `#pragma GCC visibility push(hidden)` and `pop`: the program's calls bind to them, and the
// library, once loaded, never sees them in place of its own functions.
#include <mutex>
#include <string>

namespace vv::util {

class LazyLibrary {
 public:
  // `file`: the library's file name with its ABI version (the one the program was built
  // against). `global`: its symbols join the process's global scope, for libraries that find
  // each other's functions there (a program-wide interposer, dlsym(RTLD_DEFAULT)).
  constexpr LazyLibrary(const char* file, bool global) : file_(file), global_(global) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library on the first call (from any thread). False when it can't be opened;
  // the reason went to standard error once and is in error().
  bool open();
  // The library's function or variable `name`: nullptr when the library can't be opened or
  // lacks the name (said once on standard error, like the dynamic linker would have).
  void* symbol(const char* name);
  const char* file() const { return file_; }
  std::string error();
  // Whether the library is in the process now, opened by us or by anyone else.
  bool loaded() const;

 private:
  const char* file_;
  bool global_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace vv::util

// `ret fn params` forwarding `args` to the library's function of the same name, looked up on
// the first call. `fallback` is what the call returns when the library or the function is
// missing: the library's own failure value, so callers take their ordinary error path (empty
// for a function returning nothing).
#define VV_LAZY_FUNCTION(lib, ret, fn, params, args, fallback)                           \
  ret fn params {                                                                          \
    static const auto real = reinterpret_cast<decltype(&::fn)>((lib).symbol(#fn));         \
    if (real == nullptr) return fallback;                                                  \
    return real args;                                                                      \
  }
