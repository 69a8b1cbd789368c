// The throw trace on Windows. The runtime is linked statically there, so its throw cannot be
// stood in front of as on ELF systems: no stack is recorded at a throw, and a crash report
// names frames by module and offset, which a symbol file resolves later.
#include <windows.h>

#include <cstdio>

#include "veltrinvoice/util/throw_trace.h"

namespace vv::util {

std::vector<std::string> last_throw_stack() { return {}; }

std::vector<std::string> symbolize_frames(void* const* frames, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    char line[MAX_PATH + 64];
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(frames[i]), &module)) {
      char name[MAX_PATH] = "?";
      const DWORD n = GetModuleFileNameA(module, name, sizeof name);
      const char* base = name;
      for (DWORD k = 0; k < n; ++k)
        if (name[k] == '\\' || name[k] == '/') base = name + k + 1;
      std::snprintf(line, sizeof line, "%s+0x%llx", base,
                    static_cast<unsigned long long>(static_cast<const char*>(frames[i]) -
                                                    reinterpret_cast<const char*>(module)));
    } else {
      std::snprintf(line, sizeof line, "%p", frames[i]);
    }
    out.emplace_back(line);
  }
  return out;
}

}  // namespace vv::util
