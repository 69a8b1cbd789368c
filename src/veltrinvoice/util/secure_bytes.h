#pragma once
// The few cryptographic basics the loopback bridge needs: random bytes for its token, a token
// check that shows nothing through its timing, base64 and a content fingerprint. libsodium and
// OpenSSL answer them on Linux and macOS; Windows answers them itself (BCrypt, CryptoAPI), so the
// bridge needs no third-party crypto library there.
#include <cstddef>
#include <string>
#include <string_view>

namespace vv::util {

// Fills `out` from the system's cryptographic random source; throws std::runtime_error when
// that source cannot be used.
void random_bytes(unsigned char* out, std::size_t size);

// Overwrites `size` bytes in a way the compiler cannot leave out.
void wipe(void* data, std::size_t size);

// Whether two secrets are equal, in a time that shows neither their lengths nor where they first
// differ: both are digested and the digests, of one length, compared in constant time.
bool secrets_equal(std::string_view a, std::string_view b);

enum class Base64 { standard, url_no_padding };
std::string to_base64(const unsigned char* data, std::size_t size, Base64 variant);

// SHA-1 of `data` as 40 lower-case hex digits: a fingerprint of content, not a security check.
// Forty zeros when the digest cannot be taken.
std::string sha1_hex(std::string_view data);

}  // namespace vv::util
