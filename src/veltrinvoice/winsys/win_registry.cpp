/*
 * Backs the registry interface with two maps, one for text and one for bytes, each going from key
 * to value name to data. A name lives in one map at a time, because each writer erases it from the
 * other. Public methods take the mutex first. Creating, setting and deleting then pass through
 * `failing`, which records the call and lets a script refuse it before anything changes.
 */
#include "veltrinvoice/winsys/win_registry.h"

namespace vv::winsys {

Registry::~Registry() = default;

// ---- in memory ---------------------------------------------------------------------------------

bool MemoryRegistry::failing(const std::string& op, const std::string& key, const std::string& name) {
  // The note is made before the script is asked, so refused calls are listed too. The caller
  // already holds `mu_`, so `fail` must not call back into this registry.
  calls_.push_back(op + (name.empty() ? std::string() : " " + name));
  return fail && fail(op, key, name);
}

RegStatus MemoryRegistry::create_key(const std::string& key) {
  std::lock_guard lock(mu_);
  if (failing("create", key, "")) return RegStatus::Error;
  // Indexing inserts an empty entry for a new key and leaves the values of an existing one alone.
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
  // Indexing also creates the key here, so `has_key`, which looks only in `keys_`, sees keys that
  // hold nothing but bytes.
  keys_[key].erase(name);
  binaries_[key][name] = std::move(data);
}

RegStatus MemoryRegistry::delete_value(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  if (failing("delete", key, name)) return RegStatus::Error;
  auto k = keys_.find(key);
  bool erased = k != keys_.end() && k->second.erase(name) != 0;
  auto b = binaries_.find(key);
  // The erase stands left of `||` so that it runs even when a string was already erased.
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

// Off Windows the current user's registry is a process-local one (the Win32 one is in
// win_registry_win.cpp).
#ifndef _WIN32
Registry& current_user_registry() {
  static MemoryRegistry registry;
  return registry;
}
#endif

}  // namespace vv::winsys
