#pragma once
// What every vault key provider offers, the failures they report, and the helpers that seal
// one 32-byte key under another (XSalsa20-Poly1305 secret box).
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vv::secret_backends {

inline constexpr size_t DEK_BYTES = 32;
using Dek = std::array<unsigned char, DEK_BYTES>;  // the vault's data key, or a wrapping key
using Bytes = std::vector<unsigned char>;

// The OS key store could not be asked (locked keyring or keychain, no session bus, the tool
// failed to run or timed out). Distinct from "no key": the vault never replaces a key over it.
class StoreUnavailable : public std::runtime_error {
 public:
  explicit StoreUnavailable(const std::string& reason) : std::runtime_error(reason) {}
};

// A provider failed to protect a key. `kind` is a short word for the log; `exit_code` is set
// when an OS command ended with a non-zero status.
class ProviderError : public std::runtime_error {
 public:
  ProviderError(std::string kind, const std::string& message, std::optional<int> exit_code = std::nullopt)
      : std::runtime_error(message), kind_(std::move(kind)), exit_code_(exit_code) {}
  const std::string& kind() const { return kind_; }
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::string kind_;
  std::optional<int> exit_code_;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  std::string tag = "?";    // stored as the vault header's `kek`
  std::string label = "?";  // what the settings window names as the protector
  bool encrypted = true;

  // Usable on this machine right now.
  virtual bool available() { return false; }
  // Protects the data key; returns the token the vault stores beside it (may be empty).
  // Fails with ProviderError.
  virtual std::string store_dek(const Dek& dek);
  // The data key for a stored token; none when the key is positively gone; StoreUnavailable
  // when the store cannot be asked.
  virtual std::optional<Dek> load_dek(const std::string& wrapper);
  // Best-effort removal of a key copy the OS holds.
  virtual void clear() {}
};

// Standard base64 with padding, as ASCII.
std::string _b64e(const unsigned char* data, size_t size);
inline std::string _b64e(const Bytes& data) { return _b64e(data.data(), data.size()); }
// Strict decoding (standard alphabet, padding required); none on any fault.
std::optional<Bytes> _b64d(std::string_view text);

// base64(nonce 24 || secret box of the 32-byte data key): 96 characters.
std::string wrap_dek(const Dek& wrapping_key, const Dek& dek);
// Reverses wrap_dek; throws std::runtime_error on bad base64, wrong length or a failed
// authentication (a wrong wrapping key or an altered text).
Dek unwrap_dek(const Dek& wrapping_key, std::string_view sealed);

// Wrappers of the wrap-style providers: "<b64 salt>:<sealed key>". None when the text has no
// colon or the salt is not base64 of exactly `salt_bytes` bytes.
struct SaltedWrapper {
  Bytes salt;
  std::string sealed;
};
std::optional<SaltedWrapper> _split_wrapper(std::string_view wrapper, size_t salt_bytes);

// Fills a key from libsodium's random source.
Dek random_dek();

}  // namespace vv::secret_backends
