#pragma once
// macOS: the data key as a generic password in the login Keychain, through `security`.
#include <string>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends {

inline constexpr const char* KEYCHAIN_ACCOUNT = "vault-dek";

class KeychainProvider : public KeyProvider {
 public:
  // Tests shorten the time-outs; the product uses 5 s for the probe and 10 s per command.
  explicit KeychainProvider(std::string service, double probe_timeout_s = 5.0, double timeout_s = 10.0);

  bool available() override;
  // The key goes in on standard input of `security -i`, never on a command line.
  std::string store_dek(const Dek& dek) override;
  // Exit 44 (no such item) or output that is not a key: none; any other failure:
  // StoreUnavailable.
  std::optional<Dek> load_dek(const std::string& wrapper) override;
  void clear() override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
  double probe_timeout_s_;
  double timeout_s_;
};

}  // namespace vv::secret_backends
