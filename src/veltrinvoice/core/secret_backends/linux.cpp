/*
 * Keeps the data key in the login keyring by running secret-tool once for each store, lookup or
 * clear. All three commands use the same attribute list, which must stay unchanged or keys stored
 * earlier will no longer be found. The keyring holds the key itself, so the vault's token is empty
 * and loading ignores it.
 */
#include "veltrinvoice/core/secret_backends/linux.h"

#include <sodium.h>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::secret_backends {

// Also decodes what the macOS provider reads. Trimming comes first because the strict decoder
// would reject a trailing line feed; a valid key is 44 characters of base64.
std::optional<Dek> _decode_stored_key(std::string_view text) {
  std::string trimmed = util::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto raw = _b64d(trimmed);
  sodium_memzero(trimmed.data(), trimmed.size());
  if (!raw || raw->size() != DEK_BYTES) return std::nullopt;
  Dek k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  sodium_memzero(raw->data(), raw->size());
  return k;
}

SecretServiceProvider::SecretServiceProvider(std::string service, double timeout_s)
    : service_(std::move(service)), timeout_s_(timeout_s) {
  tag = "secretservice";
  label = "your login keyring (Secret Service)";
}

std::vector<std::string> SecretServiceProvider::_attributes() const {
  return {"service", service_, "account", SECRET_SERVICE_ACCOUNT};
}

bool SecretServiceProvider::available() {
  if (!util::which("secret-tool")) return false;
  // An unset and an empty address are treated alike.
  return !util::getenv_opt("DBUS_SESSION_BUS_ADDRESS").value_or("").empty();
}

std::string SecretServiceProvider::store_dek(const Dek& dek) {
  std::vector<std::string> argv{"secret-tool", "store", std::string("--label=") + SECRET_SERVICE_LABEL};
  for (auto& a : _attributes()) argv.push_back(a);
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  opt.stdin_text = _b64e(dek.data(), dek.size());  // no line feed: the tool stores stdin as is
  auto r = util::run(argv, opt);
  // Wiped before the result is examined, because each check below can throw and would skip it.
  sodium_memzero(opt.stdin_text.data(), opt.stdin_text.size());
  if (!r.started) throw ProviderError("FileNotFoundError", "could not run secret-tool: " + r.error);
  if (r.timed_out) throw ProviderError("TimeoutExpired", "secret-tool timed out");
  if (r.exit_code != 0) throw ProviderError("CalledProcessError", "secret-tool store failed", r.exit_code);
  return "";
}

std::optional<Dek> SecretServiceProvider::load_dek(const std::string&) {
  std::vector<std::string> argv{"secret-tool", "lookup"};
  for (auto& a : _attributes()) argv.push_back(a);
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  auto r = util::run(argv, opt);
  if (!r.started) throw StoreUnavailable("secret-tool could not run: " + r.error);
  if (r.timed_out) throw StoreUnavailable("secret-tool timed out");
  // Silence on stderr is read as no matching item, which gives none. Any message means the store
  // itself failed, and that must not look like a missing key.
  if (r.exit_code != 0) {
    // The cut to 200 bytes keeps a long tool message from flooding the error text.
    if (!r.err.empty()) throw StoreUnavailable("secret-tool lookup failed: " + util::trim(r.err).substr(0, 200));
    return std::nullopt;
  }
  auto key = _decode_stored_key(r.out);
  sodium_memzero(r.out.data(), r.out.size());
  return key;
}

// The outcome is dropped, so a removal that fails or times out goes unnoticed by the caller.
void SecretServiceProvider::clear() {
  std::vector<std::string> argv{"secret-tool", "clear"};
  for (auto& a : _attributes()) argv.push_back(a);
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  (void)util::run(argv, opt);
}

}  // namespace vv::secret_backends
