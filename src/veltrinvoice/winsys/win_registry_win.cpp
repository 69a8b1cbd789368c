// HKEY_CURRENT_USER through advapi32, the Windows half of the registry layer.
#include <windows.h>

#include "veltrinvoice/util/win_text.h"
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::winsys {

// ---- Win32 ------------------------------------------------------------------------------------------

namespace {

using util::win::wide;

// Converts in two passes: the first call only measures, the second fills. The explicit length
// keeps a terminator out of the result; a single "é" measures 2 bytes. A failed measurement gives
// an empty string.
std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class Win32Registry : public Registry {
 public:
  RegStatus create_key(const std::string& key) override {
    HKEY h = nullptr;
    // An existing key is opened just the same, so repeating the call does no harm. The handle
    // serves only to show success and is closed at once.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return RegStatus::Error;
    RegCloseKey(h);
    return RegStatus::Ok;
  }
  RegStatus set_string(const std::string& key, const std::string& name, const std::string& data) override {
    std::wstring value = wide(data);
    // The size is in bytes and includes the terminator: "ab" is (2 + 1) * 2 = 6.
    LONG rc = RegSetKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str(), REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? RegStatus::Ok : RegStatus::Error;
  }
  std::optional<std::string> get_string(const std::string& key, const std::string& name) override {
    DWORD bytes = 0;
    std::wstring k = wide(key), n = wide(name);
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // One element more than the measured size stays zero, so the text is terminated whatever the
    // second call writes. If the value has grown in between, that call fails and the answer is
    // null.
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &bytes) !=
        ERROR_SUCCESS)
      return std::nullopt;
    // Drops the terminator and the spare element, which the measured size would otherwise leave in
    // the string.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return narrow(buf);
  }
  std::optional<std::vector<std::uint8_t>> get_binary(const std::string& key, const std::string& name) override {
    DWORD bytes = 0;
    std::wstring k = wide(key), n = wide(name);
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
      return std::nullopt;
    std::vector<std::uint8_t> buf(bytes);
    // A value of zero length exists, so it returns an empty vector rather than null, and the
    // second read is skipped.
    if (bytes > 0 && RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_BINARY, nullptr, buf.data(),
                                  &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // The second read updates `bytes`, so a value that has shrunk leaves no zero padding behind.
    buf.resize(bytes);
    return buf;
  }
  RegStatus delete_value(const std::string& key, const std::string& name) override {
    LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str());
    if (rc == ERROR_SUCCESS) return RegStatus::Ok;
    // A missing value and a missing key both count as NotFound, so callers can tell "nothing to
    // delete" from a refusal.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RegStatus::NotFound;
    return RegStatus::Error;
  }
};

}  // namespace

Registry& current_user_registry() {
  static Win32Registry registry;
  return registry;
}
}  // namespace vv::winsys
