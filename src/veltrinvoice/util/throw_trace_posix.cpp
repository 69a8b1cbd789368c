// Records a backtrace at every C++ throw by standing in front of the runtime's __cxa_throw
// and then handing over to it. This file deliberately includes nothing that declares
// __cxa_throw (no <cxxabi.h>).
#include "veltrinvoice/util/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace vv::util {
namespace {
constexpr int kMaxFrames = 64;
thread_local void* t_frames[kMaxFrames];
thread_local int t_count = 0;
}  // namespace

std::vector<std::string> last_throw_stack() {
  // Skip our own frame (the recording __cxa_throw).
  if (t_count <= 1) return {};
  return symbolize_frames(t_frames + 1, t_count - 1);
}

}  // namespace vv::util

extern "C" {

using vv_cxa_throw_fn = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  vv::util::t_count = ::backtrace(vv::util::t_frames, vv::util::kMaxFrames);
  static vv_cxa_throw_fn real = reinterpret_cast<vv_cxa_throw_fn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) __builtin_trap();
  real(object, type, destructor);
  __builtin_unreachable();
}

}  // extern "C"
