#include "veltrinvoice/core/secret_backends/win32_layer.h"

// Off Windows: DPAPI does not exist. The Win32 half is win32_layer_win.cpp.

namespace vv::secret_backends::win32 {

#ifndef _WIN32

namespace {

class UnsupportedDpapi : public DpapiApi {
 public:
  DpapiResult protect(const Bytes&, const Bytes&, unsigned) override { return {false, {}, kErrorNotSupported}; }
  DpapiResult unprotect(const Bytes&, const Bytes&, unsigned) override { return {false, {}, kErrorNotSupported}; }
};

}  // namespace

DpapiApi& system_dpapi() {
  static UnsupportedDpapi api;
  return api;
}

std::optional<std::string> machine_guid() { return std::nullopt; }

#endif

}  // namespace vv::secret_backends::win32
