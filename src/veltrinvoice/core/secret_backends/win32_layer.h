#pragma once
// The few Windows services the key providers use (DPAPI from crypt32, one registry value),
// behind an interface of our own. The real implementation compiles only on Windows; on every
// other system each call fails as "not supported", and tests substitute a scripted fake.
#include <optional>
#include <string>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends::win32 {

inline constexpr unsigned kCryptProtectUiForbidden = 0x1;
inline constexpr unsigned long kErrorNotSupported = 50;

struct DpapiResult {
  bool ok = false;
  Bytes data;                    // the output blob's bytes when ok
  unsigned long last_error = 0;  // the thread's last OS error code when not ok
};

class DpapiApi {
 public:
  virtual ~DpapiApi() = default;
  // CryptProtectData / CryptUnprotectData with no description, no prompt and the given
  // optional entropy; the output buffer is released by the implementation.
  virtual DpapiResult protect(const Bytes& data, const Bytes& entropy, unsigned flags) = 0;
  virtual DpapiResult unprotect(const Bytes& data, const Bytes& entropy, unsigned flags) = 0;
};

// The process's DPAPI: crypt32 on Windows, an always-failing stand-in elsewhere.
DpapiApi& system_dpapi();

// HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid as UTF-8; none off Windows or on failure.
std::optional<std::string> machine_guid();

}  // namespace vv::secret_backends::win32
