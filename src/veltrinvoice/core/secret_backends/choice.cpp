/*
 * Selects key providers, either as a preference chain for a new vault or as the single one an
 * existing vault's tag names. Both routes obtain the operating system's store from one function,
 * which consults a mutex-guarded override before looking at the platform. A native store that
 * cannot be built is simply left out, so the chain still ends with the machine key.
 */
#include "veltrinvoice/core/secret_backends/choice.h"

#include <mutex>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/core/secret_backends/machine.h"
#include "veltrinvoice/core/secret_backends/macos.h"
#include "veltrinvoice/core/secret_backends/password.h"
#include "veltrinvoice/core/secret_backends/windows.h"

namespace vv::secret_backends {

namespace {
std::mutex g_override_mu;
// Empty means no override. A factory that returns null is different: it stands for a system
// without a native store.
std::optional<detail::NativeFactory> g_native_override;
}  // namespace

void detail::set_native_override(NativeFactory factory) {
  std::lock_guard lock(g_override_mu);
  g_native_override = std::move(factory);
}

void detail::clear_native_override() {
  std::lock_guard lock(g_override_mu);
  g_native_override.reset();
}

ProviderPtr _native(const std::string& service) {
  try {
    {
      std::lock_guard lock(g_override_mu);
      // The factory runs with the lock held, so it must not set or clear the override or call
      // _native itself: the mutex is not recursive.
      if (g_native_override) return (*g_native_override)(service);
    }
    switch (current_os()) {
      case OsKind::Windows:
        return std::make_unique<DpapiProvider>();
      case OsKind::MacOS:
        return std::make_unique<KeychainProvider>(service);
      case OsKind::Other:
#if defined(__linux__)
        return std::make_unique<SecretServiceProvider>(service);
#else
        return nullptr;
#endif
    }
  } catch (...) {
  }
  return nullptr;
}

std::vector<ProviderPtr> ordered(const std::string& service, const std::optional<std::string>& password) {
  std::vector<ProviderPtr> chain;
  if (password && !password->empty()) chain.push_back(std::make_unique<PasswordProvider>(password));
  if (auto native = _native(service)) chain.push_back(std::move(native));
  chain.push_back(std::make_unique<MachineKeyProvider>());
  return chain;
}

ProviderPtr from_tag(const std::string& tag, const std::string& service, const std::optional<std::string>& password) {
  // Built even without a password, since the tag has already fixed the provider.
  if (tag == "password") return std::make_unique<PasswordProvider>(password);
  if (tag == "machine") return std::make_unique<MachineKeyProvider>();
  // A vault tagged "keychain" opened on Linux gets a "secretservice" provider here, so the
  // mismatch yields null.
  if (auto native = _native(service); native && native->tag == tag) return native;
  return nullptr;
}

}  // namespace vv::secret_backends
