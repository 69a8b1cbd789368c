#pragma once
// The part of the Windows registry the app writes (HKEY_CURRENT_USER string values), behind a
// small interface of our own: the Win32 implementation exists only in a Windows build; other
// systems get an in-memory registry, which is also what tests script.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vv::winsys {

enum class RegStatus { Ok, NotFound, Error };

class Registry {
 public:
  virtual ~Registry();
  // Opens `key` below HKEY_CURRENT_USER, creating it (and its parents) when missing.
  virtual RegStatus create_key(const std::string& key) = 0;
  // Sets a REG_SZ value (UTF-8 here, UTF-16 in the registry).
  virtual RegStatus set_string(const std::string& key, const std::string& name, const std::string& data) = 0;
  // The REG_SZ value, or nothing when the key or the value is missing.
  virtual std::optional<std::string> get_string(const std::string& key, const std::string& name) = 0;
  // The REG_BINARY value, or nothing when the key or the value is missing (or not binary).
  virtual std::optional<std::vector<std::uint8_t>> get_binary(const std::string& key, const std::string& name) = 0;
  // Deletes one value; NotFound when it (or the key) is not there.
  virtual RegStatus delete_value(const std::string& key, const std::string& name) = 0;
};

// An in-memory registry. `fail` may script an error for an operation ("create", "set",
// "delete") on a key and value name; every call is noted in `calls` ("set 0", "delete 12").
// `values` lists the string values only.
class MemoryRegistry : public Registry {
 public:
  RegStatus create_key(const std::string& key) override;
  RegStatus set_string(const std::string& key, const std::string& name, const std::string& data) override;
  std::optional<std::string> get_string(const std::string& key, const std::string& name) override;
  std::optional<std::vector<std::uint8_t>> get_binary(const std::string& key, const std::string& name) override;
  RegStatus delete_value(const std::string& key, const std::string& name) override;

  // A REG_BINARY value, as the OS itself would write one (the in-memory registry's scripting).
  void put_binary(const std::string& key, const std::string& name, std::vector<std::uint8_t> data);
  bool has_key(const std::string& key) const;
  std::map<std::string, std::string> values(const std::string& key) const;
  std::vector<std::string> calls() const;

  std::function<bool(const std::string& op, const std::string& key, const std::string& name)> fail;

 private:
  bool failing(const std::string& op, const std::string& key, const std::string& name);
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> keys_;
  std::map<std::string, std::map<std::string, std::vector<std::uint8_t>>> binaries_;
  std::vector<std::string> calls_;
};

// HKEY_CURRENT_USER of this machine (Win32 on Windows; a process-local MemoryRegistry elsewhere).
Registry& current_user_registry();

}  // namespace vv::winsys
