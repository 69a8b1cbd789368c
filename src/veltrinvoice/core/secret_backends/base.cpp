/*
 * Supplies the common pieces for sealing a 32-byte key: strict base64, a libsodium secret box
 * stored behind its nonce, and the splitter for salted wrappers. wrap_dek and unwrap_dek undo each
 * other under the same wrapping key. The base class's store and load throw, so a provider without
 * its own version reports an error rather than a missing key.
 */
#include "veltrinvoice/core/secret_backends/base.h"

#include <sodium.h>

namespace vv::secret_backends {

namespace {
void ensure_sodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}
}  // namespace

std::string KeyProvider::store_dek(const Dek&) {
  throw ProviderError("NotImplemented", "this key provider cannot store a key");
}

std::optional<Dek> KeyProvider::load_dek(const std::string&) {
  throw ProviderError("NotImplemented", "this key provider cannot load a key");
}

std::string _b64e(const unsigned char* data, size_t size) {
  // This length counts the terminating zero: 72 input bytes give 97 here and 96 characters after
  // the resize.
  const size_t len = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminator
  return out;
}

std::optional<Bytes> _b64d(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // An upper bound, cut to the real size below: 44 characters reserve 36 bytes for a 32-byte key.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first invalid character and still reports
  // success, so the position has to be checked.
  if (end != text.data() + text.size()) return std::nullopt;  // trailing junk
  out.resize(len);
  return out;
}

std::string wrap_dek(const Dek& wrapping_key, const Dek& dek) {
  ensure_sodium();
  Bytes buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + dek.size());
  randombytes_buf(buf.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(buf.data() + crypto_secretbox_NONCEBYTES, dek.data(), dek.size(), buf.data(),
                        wrapping_key.data());
  return _b64e(buf);
}

Dek unwrap_dek(const Dek& wrapping_key, std::string_view sealed) {
  ensure_sodium();
  auto raw = _b64d(sealed);
  if (!raw) throw std::runtime_error("sealed key is not base64");
  // 24 + 16 + 32 = 72 bytes. Without this check a longer box would decrypt past the end of the
  // fixed-size key.
  if (raw->size() != crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + DEK_BYTES)
    throw std::runtime_error("sealed key has the wrong length");
  Dek out{};
  if (crypto_secretbox_open_easy(out.data(), raw->data() + crypto_secretbox_NONCEBYTES,
                                 raw->size() - crypto_secretbox_NONCEBYTES, raw->data(), wrapping_key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    throw std::runtime_error("sealed key failed authentication");
  }
  return out;
}

std::optional<SaltedWrapper> _split_wrapper(std::string_view wrapper, size_t salt_bytes) {
  // Standard base64 has no colon, so the first one is the separator. The sealed part is left
  // unchecked for unwrap_dek.
  const auto colon = wrapper.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto salt = _b64d(wrapper.substr(0, colon));
  if (!salt || salt->size() != salt_bytes) return std::nullopt;
  return SaltedWrapper{std::move(*salt), std::string(wrapper.substr(colon + 1))};
}

Dek random_dek() {
  ensure_sodium();
  Dek k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

}  // namespace vv::secret_backends
