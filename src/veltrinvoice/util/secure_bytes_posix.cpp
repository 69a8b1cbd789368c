/*
 * Produces random bytes, wipes, secret comparison and base64 through libsodium, and takes SHA-1
 * through OpenSSL's EVP interface. Drawing random bytes insists on an initialised libsodium and
 * throws without it; the comparison initialises it too but carries on whatever the answer. None of
 * these functions keeps state of its own between calls.
 */
#include "veltrinvoice/util/secure_bytes.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <stdexcept>

#include "veltrinvoice/util/hex.h"

namespace vv::util {

namespace {

void ready() {
  // sodium_init gives 1 when it has already run, so repeated calls are fine and only a negative
  // answer is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

void random_bytes(unsigned char* out, std::size_t size) {
  ready();
  randombytes_buf(out, size);
}

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

bool secrets_equal(std::string_view a, std::string_view b) {
  // Hashing works whatever sodium_init answers (it only picks the fastest implementation).
  [[maybe_unused]] const int sodium_ready = sodium_init();
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  const auto digest = [](std::string_view s) {
    Digest d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(), nullptr, 0);
    return d;
  };
  const Digest da = digest(a);
  const Digest db = digest(b);
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string to_base64(const unsigned char* data, std::size_t size, Base64 variant) {
  const int v = variant == Base64::standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating NUL: 3 bytes need 4 characters, so 5 are reserved
  // and the last is cut off below.
  std::string text(sodium_base64_encoded_len(size, v), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, v);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return std::string(40, '0');
  return to_hex(md, len);
}

}  // namespace vv::util
