/*
 * Keeps the data key in the macOS Keychain through the security command, using the same account
 * and service names to store, find and delete it. The vault's token is empty because the Keychain
 * holds the key. Tool failures while storing become ProviderError; while loading they become
 * StoreUnavailable, apart from the one status that means no key.
 */
#include "veltrinvoice/core/secret_backends/macos.h"

#include <sodium.h>

#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::secret_backends {

KeychainProvider::KeychainProvider(std::string service, double probe_timeout_s, double timeout_s)
    : service_(std::move(service)), probe_timeout_s_(probe_timeout_s), timeout_s_(timeout_s) {
  tag = "keychain";
  label = "your macOS Keychain";
}

bool KeychainProvider::available() {
  util::RunOptions opt;
  opt.timeout_s = probe_timeout_s_;
  auto r = util::run({"security", "help"}, opt);
  if (!r.started || r.timed_out) return false;
  // Any output proves that the tool ran, so a non-zero status from the help command does not rule
  // it out.
  return r.exit_code == 0 || !r.out.empty() || !r.err.empty();
}

std::string KeychainProvider::store_dek(const Dek& dek) {
  std::string key = _b64e(dek.data(), dek.size());
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  // The command travels on standard input, which keeps the key out of the process list. The line
  // feed ends the command, and -U updates an existing item instead of failing on a duplicate.
  opt.stdin_text = std::string("add-generic-password -a \"") + KEYCHAIN_ACCOUNT + "\" -s \"" + service_ + "\" -w \"" +
                   key + "\" -U\n";
  sodium_memzero(key.data(), key.size());
  auto r = util::run({"security", "-i"}, opt);
  // Done before the checks, since any of them may throw.
  sodium_memzero(opt.stdin_text.data(), opt.stdin_text.size());
  if (!r.started) throw ProviderError("FileNotFoundError", "could not run security: " + r.error);
  if (r.timed_out) throw ProviderError("TimeoutExpired", "security timed out");
  if (r.exit_code != 0) throw ProviderError("CalledProcessError", "security failed", r.exit_code);
  return "";
}

std::optional<Dek> KeychainProvider::load_dek(const std::string&) {
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  auto r = util::run({"security", "find-generic-password", "-a", KEYCHAIN_ACCOUNT, "-s", service_, "-w"}, opt);
  if (!r.started) throw StoreUnavailable("security could not run: " + r.error);
  if (r.timed_out) throw StoreUnavailable("security timed out");
  // Only status 44 counts as a missing key. Every other non-zero status throws, so a store that
  // cannot answer is not taken for an empty one.
  if (r.exit_code == 44) return std::nullopt;
  if (r.exit_code != 0) throw StoreUnavailable("security exited with " + std::to_string(r.exit_code));
  auto key = _decode_stored_key(r.out);
  sodium_memzero(r.out.data(), r.out.size());
  return key;
}

// Best effort: the result is ignored, including the case where there was no item to delete.
void KeychainProvider::clear() {
  util::RunOptions opt;
  opt.timeout_s = timeout_s_;
  (void)util::run({"security", "delete-generic-password", "-a", KEYCHAIN_ACCOUNT, "-s", service_}, opt);
}

}  // namespace vv::secret_backends
