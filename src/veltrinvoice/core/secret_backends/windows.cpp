/*
 * Turns the data key into a base64 DPAPI blob and back. store_dek and load_dek go through _protect
 * and _unprotect, which add the fixed entropy and turn a failed result into a ProviderError.
 * Storing lets that error out, while loading and the availability probe catch it.
 */
#include "veltrinvoice/core/secret_backends/windows.h"

#include <sodium.h>

#include <string_view>

namespace vv::secret_backends {

namespace {
// Passed as DPAPI's optional entropy so that only this program's calls open its blobs.
// Part of every DPAPI vault ever written: it never changes.
constexpr std::string_view kEntropy = "VeltrinVoice DPAPI vault v1.0";
static_assert(kEntropy.size() == 29);

Bytes entropy() { return Bytes(kEntropy.begin(), kEntropy.end()); }
}  // namespace

DpapiProvider::DpapiProvider(win32::DpapiApi& api) : api_(api) {
  tag = "dpapi";
  label = "your Windows account (DPAPI)";
}

Bytes DpapiProvider::_protect(const Bytes& data) {
  // With UI forbidden, a call that would need a prompt fails instead of waiting for the user.
  auto r = api_.protect(data, entropy(), win32::kCryptProtectUiForbidden);
  if (!r.ok) throw ProviderError("OSError", "CryptProtectData failed (error " + std::to_string(r.last_error) + ")");
  return std::move(r.data);
}

Bytes DpapiProvider::_unprotect(const Bytes& data) {
  auto r = api_.unprotect(data, entropy(), win32::kCryptProtectUiForbidden);
  if (!r.ok)
    throw ProviderError("OSError", "CryptUnprotectData failed (error " + std::to_string(r.last_error) + ")");
  return std::move(r.data);
}

bool DpapiProvider::available() {
  try {
    const Bytes probe{'p', 'r', 'o', 'b', 'e'};
    // Succeeds only if the bytes survive the full round trip; an error in either direction counts
    // as unavailable.
    return _unprotect(_protect(probe)) == probe;
  } catch (...) {
    return false;
  }
}

std::string DpapiProvider::store_dek(const Dek& dek) {
  Bytes in(dek.begin(), dek.end());
  Bytes blob = _protect(in);
  sodium_memzero(in.data(), in.size());
  return _b64e(blob);
}

std::optional<Dek> DpapiProvider::load_dek(const std::string& wrapper) {
  try {
    auto blob = _b64d(wrapper);
    if (!blob) return std::nullopt;
    Bytes plain = _unprotect(*blob);
    std::optional<Dek> out;
    // DPAPI protects data of any length, so the size is checked before copying into the fixed-size
    // key.
    if (plain.size() == DEK_BYTES) {
      Dek k{};
      std::copy(plain.begin(), plain.end(), k.begin());
      out = k;
    }
    sodium_memzero(plain.data(), plain.size());
    return out;
  } catch (...) {
    // None, unlike StoreUnavailable, lets _ensure_dek reseal with a new key when it may create
    // one.
    return std::nullopt;
  }
}

}  // namespace vv::secret_backends
