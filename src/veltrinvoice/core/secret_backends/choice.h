#pragma once
// Which provider protects a vault: `ordered` for a new vault (best first), `from_tag` for an
// existing vault's header. The chain is fixed per operating system: native store first, the
// machine key always last; the password tier only when a master password is held.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends {

using ProviderPtr = std::unique_ptr<KeyProvider>;

std::vector<ProviderPtr> ordered(const std::string& service, const std::optional<std::string>& password);
ProviderPtr from_tag(const std::string& tag, const std::string& service, const std::optional<std::string>& password);
// DPAPI on Windows, Keychain on macOS, Secret Service on Linux; none elsewhere or when
// creating it fails.
ProviderPtr _native(const std::string& service);

namespace detail {
// Replaces what `_native` builds (tests stand in another system's provider, or none at all).
using NativeFactory = std::function<ProviderPtr(const std::string& service)>;
void set_native_override(NativeFactory factory);
void clear_native_override();
}  // namespace detail

}  // namespace vv::secret_backends
