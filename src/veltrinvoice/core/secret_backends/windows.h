#pragma once
// Windows: the data key protected by DPAPI for the signed-in user; the vault stores the blob.
#include "veltrinvoice/core/secret_backends/base.h"
#include "veltrinvoice/core/secret_backends/win32_layer.h"

namespace vv::secret_backends {

class DpapiProvider : public KeyProvider {
 public:
  explicit DpapiProvider(win32::DpapiApi& api = win32::system_dpapi());

  // Protects and unprotects a probe every time it is asked.
  bool available() override;
  std::string store_dek(const Dek& dek) override;
  // Any failure (not base64, blob does not open) is a key that is gone: never StoreUnavailable.
  std::optional<Dek> load_dek(const std::string& wrapper) override;

  Bytes _protect(const Bytes& data);    // throws ProviderError carrying the OS error code
  Bytes _unprotect(const Bytes& data);  // the same

 private:
  win32::DpapiApi& api_;
};

}  // namespace vv::secret_backends
