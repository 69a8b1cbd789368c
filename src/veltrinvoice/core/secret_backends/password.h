#pragma once
// The master-password tier: the data key sealed under an Argon2id key from a password held in
// memory only. Nothing in the app hands it a password today; the vault keeps the tier so a
// vault sealed with it is recognised (and reported as locked).
#include <optional>
#include <string>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends {

class PasswordProvider : public KeyProvider {
 public:
  explicit PasswordProvider(std::optional<std::string> password);
  ~PasswordProvider() override;

  bool available() override { return password_.has_value(); }
  std::string store_dek(const Dek& dek) override;                     // fails without a password
  std::optional<Dek> load_dek(const std::string& wrapper) override;  // wrong password: none

  // Argon2id v1.3, 32 bytes, libsodium's moderate limits.
  Dek _kek(const Bytes& salt) const;

 private:
  std::optional<std::string> password_;
};

}  // namespace vv::secret_backends
