#include <windows.h>

#include <filesystem>

#include "veltrinvoice/util/shared_library.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::util::shared_library {

namespace {
using win::wide;
}  // namespace

// A library given by its path finds the libraries it needs in its own folder first (ONNX
// Runtime beside GenAI), not in the folder of the program that loads it.
void* open(const std::string& path, bool lazy, std::string& error) {
  (void)lazy;  // Windows binds every import at load time
  const std::filesystem::path p(wide(path));
  const DWORD flags = p.has_parent_path() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : 0;
  HMODULE library = ::LoadLibraryExW(p.c_str(), nullptr, flags);
  if (library == nullptr) error = path + ": error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(library);
}

void* symbol(void* library, const char* name, bool global_first) {
  (void)global_first;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void close(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

std::optional<std::string> file_holding(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
    return std::nullopt;
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return std::nullopt;
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  const auto utf8 = std::filesystem::path(name).u8string();
  return std::string(utf8.begin(), utf8.end());
}

bool mapped(const std::string& file_name) { return ::GetModuleHandleW(wide(file_name).c_str()) != nullptr; }

}  // namespace vv::util::shared_library
