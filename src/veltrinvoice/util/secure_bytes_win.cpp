/*
 * Does the same byte work with what Windows provides: BCrypt for random bytes and digests,
 * CryptoAPI for base64. One helper takes digests for both the secret comparison and the SHA-1
 * fingerprint, and each caller turns its failure into its own fallback. Failures of the random
 * source or of the encoder are thrown instead.
 */
#include "veltrinvoice/util/secure_bytes.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "veltrinvoice/util/hex.h"

namespace vv::util {

namespace {

// One digest of `data` with the system's provider `algorithm`; false when it cannot be taken.
bool digest(LPCWSTR algorithm, std::string_view data, unsigned char* out, ULONG size) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  auto* at = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  // BCrypt takes lengths as 32-bit ULONG, so larger input goes in pieces of at most 256 MiB. Empty
  // data skips the loop and still gets a valid digest.
  while (ok && left > 0) {
    const ULONG chunk = left > 0x10000000 ? 0x10000000 : static_cast<ULONG>(left);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, at, chunk, 0));
    at += chunk;
    left -= chunk;
  }
  // `size` must be exactly the algorithm's digest length, 32 for SHA-256 and 20 for SHA-1; the
  // callers' arrays are sized to that.
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, size, 0));
  // Still null when creating the hash failed. The hash goes before the provider it was made from.
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

}  // namespace

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    // The system-preferred flag is what permits a null algorithm handle here.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("the system's random number generator failed");
    out += chunk;
    size -= chunk;
  }
}

void wipe(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

bool secrets_equal(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> da{}, db{};
  // A digest that cannot be taken counts as a mismatch, so a failure never makes two secrets
  // equal.
  if (!digest(BCRYPT_SHA256_ALGORITHM, a, da.data(), da.size()) ||
      !digest(BCRYPT_SHA256_ALGORITHM, b, db.data(), db.size()))
    return false;
  // Every byte is looked at whatever came before; volatile keeps the loop as written.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < da.size(); ++i) diff = diff | static_cast<unsigned char>(da[i] ^ db[i]);
  return diff == 0;
}

std::string to_base64(const unsigned char* data, std::size_t size, Base64 variant) {
  if (size == 0) return {};
  // Keeps the sizes within a DWORD: 0x30000000 bytes become 0x40000000 characters.
  if (size > 0x30000000) throw std::length_error("too many bytes for base64");
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD chars = 0;
  // Without a buffer, the call only reports the room needed, including the terminating NUL.
  if (!::CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &chars))
    throw std::runtime_error("base64 encoding failed");
  std::string text(chars, '\0');
  if (!::CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, text.data(), &chars))
    throw std::runtime_error("base64 encoding failed");
  text.resize(chars);  // the count no longer includes the terminating NUL
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (variant == Base64::url_no_padding) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The URL alphabet differs in two characters only: the bytes FB FF encode as "+/8=", which
    // ends up as "-_8".
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return text;
}

std::string sha1_hex(std::string_view data) {
  std::array<unsigned char, 20> md{};
  if (!digest(BCRYPT_SHA1_ALGORITHM, data, md.data(), md.size())) return std::string(40, '0');
  return to_hex(md.data(), md.size());
}

}  // namespace vv::util
