#include "veltrinvoice/winsys/win_registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vv::winsys {

Registry::~Registry() = default;

// ---- in memory ---------------------------------------------------------------------------------

bool MemoryRegistry::failing(const std::string& op, const std::string& key, const std::string& name) {
  calls_.push_back(op + (name.empty() ? std::string() : " " + name));
  return fail && fail(op, key, name);
}

RegStatus MemoryRegistry::create_key(const std::string& key) {
  std::lock_guard lock(mu_);
  if (failing("create", key, "")) return RegStatus::Error;
  keys_[key];
  return RegStatus::Ok;
}

RegStatus MemoryRegistry::set_string(const std::string& key, const std::string& name, const std::string& data) {
  std::lock_guard lock(mu_);
  if (failing("set", key, name)) return RegStatus::Error;
  keys_[key][name] = data;
  if (auto b = binaries_.find(key); b != binaries_.end()) b->second.erase(name);
  return RegStatus::Ok;
}

std::optional<std::string> MemoryRegistry::get_string(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  auto k = keys_.find(key);
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

std::optional<std::vector<std::uint8_t>> MemoryRegistry::get_binary(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  auto k = binaries_.find(key);
  if (k == binaries_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

void MemoryRegistry::put_binary(const std::string& key, const std::string& name, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  keys_[key].erase(name);
  binaries_[key][name] = std::move(data);
}

RegStatus MemoryRegistry::delete_value(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  if (failing("delete", key, name)) return RegStatus::Error;
  auto k = keys_.find(key);
  bool erased = k != keys_.end() && k->second.erase(name) != 0;
  auto b = binaries_.find(key);
  erased = (b != binaries_.end() && b->second.erase(name) != 0) || erased;
  return erased ? RegStatus::Ok : RegStatus::NotFound;
}

bool MemoryRegistry::has_key(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.count(key) != 0;
}

std::map<std::string, std::string> MemoryRegistry::values(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto k = keys_.find(key);
  return k == keys_.end() ? std::map<std::string, std::string>{} : k->second;
}

std::vector<std::string> MemoryRegistry::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- Win32 ------------------------------------------------------------------------------------------

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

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
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return RegStatus::Error;
    RegCloseKey(h);
    return RegStatus::Ok;
  }
  RegStatus set_string(const std::string& key, const std::string& name, const std::string& data) override {
    std::wstring value = wide(data);
    LONG rc = RegSetKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str(), REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? RegStatus::Ok : RegStatus::Error;
  }
  std::optional<std::string> get_string(const std::string& key, const std::string& name) override {
    DWORD bytes = 0;
    std::wstring k = wide(key), n = wide(name);
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &bytes) !=
        ERROR_SUCCESS)
      return std::nullopt;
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
    if (bytes > 0 && RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_BINARY, nullptr, buf.data(),
                                  &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    buf.resize(bytes);
    return buf;
  }
  RegStatus delete_value(const std::string& key, const std::string& name) override {
    LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str());
    if (rc == ERROR_SUCCESS) return RegStatus::Ok;
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RegStatus::NotFound;
    return RegStatus::Error;
  }
};

}  // namespace

Registry& current_user_registry() {
  static Win32Registry registry;
  return registry;
}
#else
Registry& current_user_registry() {
  static MemoryRegistry registry;
  return registry;
}
#endif

}  // namespace vv::winsys
