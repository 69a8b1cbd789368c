#pragma once
// Linux: the data key in the freedesktop Secret Service (the login keyring), through
// `secret-tool`.
#include <string>
#include <vector>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends {

inline constexpr const char* SECRET_SERVICE_LABEL = "VeltrinVoice";
inline constexpr const char* SECRET_SERVICE_ACCOUNT = "vault-dek";

class SecretServiceProvider : public KeyProvider {
 public:
  // Tests shorten the time-out; the product uses 10 s per command.
  explicit SecretServiceProvider(std::string service, double timeout_s = 10.0);

  // `secret-tool` on the search path and a session bus address set; runs nothing.
  bool available() override;
  // The key goes in on standard input, never on a command line.
  std::string store_dek(const Dek& dek) override;
  // Tool missing or timed out, or a failure with a message: StoreUnavailable; a silent
  // failure, empty output or output that is not a key: none.
  std::optional<Dek> load_dek(const std::string& wrapper) override;
  void clear() override;

  // service <name> account vault-dek
  std::vector<std::string> _attributes() const;
  const std::string& service() const { return service_; }

 private:
  std::string service_;
  double timeout_s_;
};

// Decodes a key read from an OS store: trimmed, base64 of exactly 32 bytes; none otherwise.
std::optional<Dek> _decode_stored_key(std::string_view text);

}  // namespace vv::secret_backends
