#pragma once
// Stand-ins for the OS key stores, so the vault's providers run their real code paths on
// Linux: shell scripts named `secret-tool` and `security` that keep items in a folder and log
// every call (argv and standard input), and a scripted DPAPI.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/core/secret_backends/win32_layer.h"

namespace vv::test {

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A folder with stand-in `secret-tool` and `security` scripts and their state. Put bin() first
// on PATH (see ScopedPath). The behaviour is set through mode():
//   "ok"           behave like a working store
//   "hang"         never answer (the caller's time-out must fire)
//   "locked"       fail with a message on standard error (secret-tool exit 1, security exit 51)
//   "silent-fail"  fail with no message (secret-tool exit 1)
//   "garbage"      answer a lookup with text that is not a key
//   "store-fails"  refuse to store (exit 3)
class FakeKeyStores {
 public:
  explicit FakeKeyStores(const std::filesystem::path& dir);
  std::filesystem::path bin() const { return dir_ / "bin"; }
  void set_mode(const std::string& mode);

  struct Call {
    std::string tool;
    std::vector<std::string> argv;  // without the program name
    std::string stdin_text;
  };
  std::vector<Call> calls() const;
  // The stored item for a service name, if any (what the tool keeps as the secret).
  std::optional<std::string> item(const std::string& tool, const std::string& service) const;
  void put_item(const std::string& tool, const std::string& service, const std::string& secret);

 private:
  std::filesystem::path dir_;
};

// PATH with the given folder in front, for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& front);

 private:
  ScopedEnvVar var_;
};

// A scripted DPAPI: blobs open only for the same "user" and the same entropy; every call is
// logged; either call can be made to fail with an OS error code.
class FakeDpapi : public secret_backends::win32::DpapiApi {
 public:
  FakeDpapi();
  secret_backends::win32::DpapiResult protect(const secret_backends::Bytes& data,
                                              const secret_backends::Bytes& entropy, unsigned flags) override;
  secret_backends::win32::DpapiResult unprotect(const secret_backends::Bytes& data,
                                                const secret_backends::Bytes& entropy, unsigned flags) override;

  std::string user = "alice";
  std::optional<unsigned long> fail_protect;    // error code to fail with
  std::optional<unsigned long> fail_unprotect;
  struct Call {
    bool protect;
    secret_backends::Bytes entropy;
    unsigned flags;
  };
  std::vector<Call> calls;

 private:
  std::map<std::string, secret_backends::Dek> user_keys_;
  secret_backends::Dek key_for(const std::string& user, const secret_backends::Bytes& entropy);
};

}  // namespace vv::test
