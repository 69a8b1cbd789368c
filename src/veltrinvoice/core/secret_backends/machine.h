#pragma once
// The always-available fallback: the data key sealed under a key derived (BLAKE2b) from the
// login name, the machine id and fixed constants. It binds the vault to this user on this
// machine; it is not a secret against someone who can read both the vault and those inputs.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "veltrinvoice/core/secret_backends/base.h"

namespace vv::secret_backends {

inline constexpr size_t MACHINE_SALT_BYTES = 16;

struct MachineIdentity {
  std::string login;
  std::string machine_id;
};

class MachineKeyProvider : public KeyProvider {
 public:
  MachineKeyProvider();
  // Tests hand in the identity to derive from (another user, another machine).
  explicit MachineKeyProvider(std::function<MachineIdentity()> identity);

  bool available() override { return true; }
  std::string store_dek(const Dek& dek) override;
  std::optional<Dek> load_dek(const std::string& wrapper) override;  // never StoreUnavailable

  // Derivation input: login, U+001F, machine id, U+001F, the fixed application string.
  std::string _machine_secret() const;
  // Unkeyed BLAKE2b-256 of the input with the salt and the fixed personalisation.
  Dek _derive(const Bytes& salt) const;

 private:
  std::function<MachineIdentity()> identity_;
};

// This machine's id: /etc/machine-id or /var/lib/dbus/machine-id (Linux), MachineGuid
// (Windows), IOPlatformUUID from ioreg (macOS); else the host name, else "veltrinvoice-host".
std::string _machine_id();
// The Linux rule with its inputs given: the first non-empty trimmed file, else the host name.
std::string _linux_machine_id(const std::vector<std::filesystem::path>& files, const std::string& host_name);
// macOS: IOPlatformUUID from `ioreg -rd1 -c IOPlatformExpertDevice` (killed after the time-out),
// else the host name, else "veltrinvoice-host".
std::string _mac_machine_id(const std::string& host_name, double timeout_s = 5.0);
// The last double-quoted value after the key on the first line of ioreg output that names
// IOPlatformUUID.
std::optional<std::string> _ioreg_platform_uuid(std::string_view ioreg_output);
// The current user's login name (empty when it cannot be found).
std::string _login_name();
// The network host name, or "veltrinvoice-host" when it is empty.
std::string _host_name_or_default();

}  // namespace vv::secret_backends
