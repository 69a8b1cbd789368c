// DPAPI (crypt32) and the machine id, the Windows half of the key providers' layer.
#include <windows.h>
#include <wincrypt.h>

#include "veltrinvoice/core/secret_backends/win32_layer.h"

namespace vv::secret_backends::win32 {

namespace {

// Both directions share call(), which passes the vectors to crypt32 as blobs and copies the output
// into a DpapiResult.
class Crypt32Dpapi : public DpapiApi {
 public:
  DpapiResult protect(const Bytes& data, const Bytes& entropy, unsigned flags) override {
    return call(true, data, entropy, flags);
  }
  DpapiResult unprotect(const Bytes& data, const Bytes& entropy, unsigned flags) override {
    return call(false, data, entropy, flags);
  }

 private:
  static DpapiResult call(bool protect, const Bytes& data, const Bytes& entropy, unsigned flags) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), const_cast<BYTE*>(entropy.data())};
    DATA_BLOB out{0, nullptr};
    BOOL ok = protect ? CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, flags, &out)
                      : CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, flags, &out);
    DpapiResult r;
    if (!ok) {
      // Read at once, since a later API call could replace the thread's error code.
      r.last_error = GetLastError();
      return r;
    }
    try {
      r.data.assign(out.pbData, out.pbData + out.cbData);
      r.ok = true;
    } catch (...) {
      // The copy can run out of memory. Catching that here lets LocalFree run either way, and ok
      // stays false because it is set only after the copy.
      r.last_error = ERROR_OUTOFMEMORY;
    }
    LocalFree(out.pbData);
    return r;
  }
};

}  // namespace

DpapiApi& system_dpapi() {
  static Crypt32Dpapi api;
  return api;
}

std::optional<std::string> machine_guid() {
  wchar_t buf[128] = {};
  // The size is in bytes, not characters: 256 for 128 wide characters.
  DWORD size = sizeof buf;
  // The 64-bit registry view is named so that a 32-bit build reads the same value.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  char out[256] = {};
  int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, sizeof out, nullptr, nullptr);
  // The count includes the terminating null: 36 ASCII characters give 37, an empty string gives 1
  // and a failed conversion 0.
  if (n <= 1) return std::nullopt;
  return std::string(out);
}

}  // namespace vv::secret_backends::win32
