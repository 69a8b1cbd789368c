/*
 * Seals the data key under a key recomputed from the login name, the machine id and a random salt,
 * so no wrapping key is ever stored. The token carries the salt and the sealed key; loading splits
 * it, repeats the derivation and unseals. The lookup functions below supply the identity, each
 * falling back step by step. Their results feed the derivation, so a change in lookup order or
 * fallback text can make existing vaults unreadable.
 */
#include "veltrinvoice/core/secret_backends/machine.h"

#include <sodium.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/secret_backends/win32_layer.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::secret_backends {

namespace {

// Both constants are part of every machine-key vault ever written: changing either makes
// those vaults unreadable.
constexpr char kAppString[] = "VeltrinVoice vault key v01";  // 26 ASCII characters
// The asserts catch a change of length only; an edit that keeps the length still breaks old
// vaults.
static_assert(sizeof kAppString - 1 == 26);
constexpr char kPersonal[] = "vv-vault-mk";  // 11 ASCII bytes, padded with zeros to 16
static_assert(sizeof kPersonal - 1 == 11);

MachineIdentity current_identity() { return {_login_name(), _machine_id()}; }

}  // namespace

// The function is kept, not its result, so the identity is looked up anew for each derivation.
MachineKeyProvider::MachineKeyProvider() : MachineKeyProvider(current_identity) {}

MachineKeyProvider::MachineKeyProvider(std::function<MachineIdentity()> identity) : identity_(std::move(identity)) {
  tag = "machine";
  label = "a machine-locked key file";
}

std::string MachineKeyProvider::_machine_secret() const {
  const MachineIdentity id = identity_();
  std::string s = id.login;
  // The separator keeps the fields apart: without it, login "ab" with id "c" and login "a" with id
  // "bc" would give the same input.
  s += '\x1f';
  s += id.machine_id;
  s += '\x1f';
  s += kAppString;
  return s;
}

Dek MachineKeyProvider::_derive(const Bytes& salt) const {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  // The hash call takes no salt length and reads a fixed number of bytes, so a shorter salt would
  // be read past its end.
  if (salt.size() != crypto_generichash_blake2b_SALTBYTES) throw std::runtime_error("bad salt size");
  // Zero-filled first, so the 11 copied bytes are followed by five zeros. That padding is part of
  // the derivation.
  unsigned char personal[crypto_generichash_blake2b_PERSONALBYTES] = {};
  std::copy(kPersonal, kPersonal + 11, personal);
  std::string input = _machine_secret();
  Dek out{};
  const int rc = crypto_generichash_blake2b_salt_personal(out.data(), out.size(),
                                                          reinterpret_cast<const unsigned char*>(input.data()),
                                                          input.size(), nullptr, 0, salt.data(), personal);
  sodium_memzero(input.data(), input.size());
  if (rc != 0) throw std::runtime_error("key derivation failed");
  return out;
}

// Each call draws a new salt, so storing the same key twice gives different tokens. A token has 24
// salt characters, a colon and 96 sealed ones: 121 in all.
std::string MachineKeyProvider::store_dek(const Dek& dek) {
  if (sodium_init() < 0) throw ProviderError("CipherUnavailable", "libsodium failed to initialise");
  Bytes salt(MACHINE_SALT_BYTES);
  randombytes_buf(salt.data(), salt.size());
  Dek kek = _derive(salt);
  std::string sealed = wrap_dek(kek, dek);
  sodium_memzero(kek.data(), kek.size());
  return _b64e(salt) + ":" + sealed;
}

// Every failure becomes none, including an exception. A different login or machine id derives
// another key, so unsealing fails authentication and ends here as well.
std::optional<Dek> MachineKeyProvider::load_dek(const std::string& wrapper) {
  try {
    auto parts = _split_wrapper(wrapper, MACHINE_SALT_BYTES);
    if (!parts) return std::nullopt;
    Dek kek = _derive(parts->salt);
    Dek dek = unwrap_dek(kek, parts->sealed);
    sodium_memzero(kek.data(), kek.size());
    return dek;
  } catch (...) {
    return std::nullopt;
  }
}

// The first usable file wins, so the order of the list matters where two files hold different ids.
// Unreadable and blank files are skipped.
std::string _linux_machine_id(const std::vector<std::filesystem::path>& files, const std::string& host_name) {
  for (const auto& f : files) {
    std::string text;
    std::error_code ec;
    if (!util::read_file(f, text, ec)) continue;
    std::string id = util::trim(text);
    if (!id.empty()) return id;
  }
  return host_name.empty() ? std::string("veltrinvoice-host") : host_name;
}

std::optional<std::string> _ioreg_platform_uuid(std::string_view out) {
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a line feed.
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (const auto key = line.find("IOPlatformUUID"); key != std::string_view::npos) {
      // The value must follow the key: on a line cut short, the last quoted text would be the
      // key itself, the same "id" on every such machine.
      const auto value_from = key + std::string_view("IOPlatformUUID").size() + 1;
      // Searched from the end of the line. In `"IOPlatformUUID" = "1234"` the key starts at 1,
      // value_from is 16, the quotes are found at 24 and 19, and the result is 1234.
      const auto close = line.rfind('"');
      if (close == std::string_view::npos || close <= value_from) return std::nullopt;
      const auto open = line.rfind('"', close - 1);
      // If the value's closing quote is missing, the last quote found is the value's opening one
      // and the quote before it belongs to the key. That lies before value_from, so the line is
      // refused.
      if (open == std::string_view::npos || open < value_from) return std::nullopt;
      std::string v(line.substr(open + 1, close - open - 1));
      if (v.empty()) return std::nullopt;
      return v;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string _host_name_or_default() {
#ifdef _WIN32
  // The DNS host name, which is what gethostname gives on Windows too.
  char buf[256] = {};
  DWORD size = sizeof buf - 1;
  if (::GetComputerNameExA(ComputerNameDnsHostname, buf, &size) && buf[0]) return buf;
#else
  // Passing one byte less than the zeroed buffer keeps the text terminated even when gethostname
  // cuts a long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
#endif
  return "veltrinvoice-host";
}

// A missing or empty Windows GUID and any exception all end at the host name, so the result is
// never empty.
std::string _machine_id() {
  try {
    switch (current_os()) {
      case OsKind::Windows:
        if (auto guid = win32::machine_guid(); guid && !guid->empty()) return *guid;
        break;
      case OsKind::MacOS:
        return _mac_machine_id(_host_name_or_default());
      case OsKind::Other:
        return _linux_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"}, _host_name_or_default());
    }
  } catch (...) {
  }
  return _host_name_or_default();
}

std::string _mac_machine_id(const std::string& host_name, double timeout_s) {
  try {
    util::RunOptions opt;
    opt.timeout_s = timeout_s;
    auto r = util::run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, opt);
    // A run that is not ok and output without a usable UUID both fall through to the host name.
    if (r.ok()) {
      if (auto uuid = _ioreg_platform_uuid(r.out)) return *uuid;
    }
  } catch (...) {
  }
  return host_name.empty() ? std::string("veltrinvoice-host") : host_name;
}

std::string _login_name() {
#ifdef _WIN32
  wchar_t name[257] = {};
  DWORD size = 257;
  if (::GetUserNameW(name, &size) && name[0]) {
    char utf8[4 * 257] = {};
    // The returned count includes the terminator, so more than 1 means at least one byte of name.
    if (::WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr) > 1) return utf8;
  }
#else
  // The account database comes before the environment, so changing USER does not alter the derived
  // key while the effective user has an entry.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
#endif
  for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return {};
}

}  // namespace vv::secret_backends
