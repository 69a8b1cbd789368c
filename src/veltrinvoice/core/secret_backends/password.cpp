/*
 * Seals the data key under a key derived from the password and opens it again. store_dek draws a
 * random salt, derives the key through _kek and returns the salt in base64, a colon and the sealed
 * key. load_dek splits that text and derives the same key from the stored salt. Without a
 * password, storing throws and loading gives none.
 */
#include "veltrinvoice/core/secret_backends/password.h"

#include <sodium.h>

namespace vv::secret_backends {

PasswordProvider::PasswordProvider(std::optional<std::string> password) : password_(std::move(password)) {
  if (password_ && password_->empty()) password_.reset();  // an empty password is no password
  tag = "password";
  label = "your master password";
}

PasswordProvider::~PasswordProvider() {
  if (password_) sodium_memzero(password_->data(), password_->size());
}

Dek PasswordProvider::_kek(const Bytes& salt) const {
  if (!password_) throw std::runtime_error("master password not set");
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  // crypto_pwhash takes the salt as a bare pointer with no length, so a vector under 16 bytes
  // would be read past its end.
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES) throw std::runtime_error("bad salt size");
  Dek out{};
  // load_dek takes only the salt from the wrapper, not these limits: changing them derives another
  // key, and existing wrappers stop opening.
  if (crypto_pwhash(out.data(), out.size(), password_->data(), password_->size(), salt.data(),
                    crypto_pwhash_argon2id_OPSLIMIT_MODERATE, crypto_pwhash_argon2id_MEMLIMIT_MODERATE,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password key derivation failed (out of memory)");
  return out;
}

std::string PasswordProvider::store_dek(const Dek& dek) {
  if (!password_) throw ProviderError("RuntimeError", "master password not set");
  if (sodium_init() < 0) throw ProviderError("CipherUnavailable", "libsodium failed to initialise");
  Bytes salt(crypto_pwhash_argon2id_SALTBYTES);
  randombytes_buf(salt.data(), salt.size());
  Dek kek;
  try {
    kek = _kek(salt);
  } catch (const std::exception& e) {
    // _ensure_dek logs a ProviderError by its kind, then tries the next provider.
    throw ProviderError("RuntimeError", e.what());
  }
  std::string sealed = wrap_dek(kek, dek);
  sodium_memzero(kek.data(), kek.size());
  return _b64e(salt) + ":" + sealed;
}

std::optional<Dek> PasswordProvider::load_dek(const std::string& wrapper) {
  if (!password_) return std::nullopt;
  try {
    auto parts = _split_wrapper(wrapper, crypto_pwhash_argon2id_SALTBYTES);
    if (!parts) return std::nullopt;
    Dek kek = _kek(parts->salt);
    Dek dek = unwrap_dek(kek, parts->sealed);
    sodium_memzero(kek.data(), kek.size());
    return dek;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vv::secret_backends
