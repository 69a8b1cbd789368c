#pragma once
// The secret vault: every API key and token of the configuration document lives encrypted in
// `secrets.vault` in the per-user folder, never in config.json. One random 32-byte data key
// seals a JSON map of all secrets (libsodium secret box); a key provider (secret_backends/)
// protects that data key: the OS key store where one works, else a machine-bound key.
//
// The parsed file is kept until the file changes (a write of its own, or another size or time
// on disk); the data key is fetched once per process and cached.
// All public operations are serialised by one lock, so any thread may call them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vv::secret_store {

using Document = nlohmann::ordered_json;
using SecretPath = std::vector<std::string>;

inline constexpr int VAULT_VERSION = 1;
inline constexpr const char* VAULT_FILE_NAME = "secrets.vault";
// The largest vault file that is read: a few keys and tokens take a few kilobytes.
inline constexpr std::uintmax_t VAULT_MAX_BYTES = std::uintmax_t{4} << 20;
// The most keys any one map of the file, or of the secrets map inside it, may hold. A map that
// would pass it is not written either.
inline constexpr std::size_t VAULT_MAX_OBJECT_KEYS = 10000;

// Pattern segments of SECRET_PATHS: every key of the map reached, or only the keys that name
// a credential-bearing request header (see is_credential_header).
inline constexpr const char* ANY_KEY = "*";
inline constexpr const char* CREDENTIAL_HEADER_KEY = "*credential-header";

// The credential-store service name: "VeltrinVoice", or "VeltrinVoice.dev" in a source run.
extern const std::string SERVICE;

// The configuration paths whose values live in the vault, in processing order.
extern const std::vector<SecretPath> SECRET_PATHS;

// vault_status words
inline constexpr const char* STATUS_EMPTY = "empty";
inline constexpr const char* STATUS_OK = "ok";
inline constexpr const char* STATUS_LOCKED = "locked";
inline constexpr const char* STATUS_UNREADABLE = "unreadable";

// The stored value for a vault name; none when absent or when the vault cannot be opened.
std::optional<std::string> get(std::string_view name);
// Stores the value (an empty value removes the name) and rewrites the vault. False when no
// data key can be had (the key store is locked, every provider failed). A failure to write
// the file throws std::system_error.
bool set(std::string_view name, std::string_view value);
// `set` with an empty value. (`delete` is a keyword.)
bool delete_(std::string_view name);
// Names held in the vault; empty when it cannot be opened.
std::vector<std::string> names();
// True when secrets are really encrypted at rest (the cipher initialised).
bool is_encrypted();
// "empty", "ok", "locked" or "unreadable".
std::string vault_status();
// The user-facing phrase naming what protects the secrets.
std::string backend_label();
// The secret paths that failed to be stored since the last call; empties the list.
std::vector<SecretPath> consume_persist_failures();
// A copy of the document that is safe to write to config.json: each secret is stored in the
// vault on the way and replaced by "". The caller's document keeps the real values.
Document strip_for_disk(const Document& document);
// After loading: moves plain secrets into the vault and fills empty or missing secret fields
// from it. True when the file on disk still holds a plain secret and should be rewritten.
bool reconcile(Document& document);
// Holds a master password for this run (empty counts as none) and drops the cached key.
void unlock(const std::optional<std::string>& password);

// A vault that a write found and could not use: the file was kept (moved or copied aside,
// owner-only) before a new vault took its place, so its keys may still be recovered.
struct VaultReset {
  std::filesystem::path file;     // secrets.vault
  std::filesystem::path kept_as;  // secrets.vault.unreadable-<stamp> or secrets.vault.old-<stamp>
};
// The last such reset for the app to tell the user about, once: a second call gives nothing.
std::optional<VaultReset> consume_vault_reset();
// Called (under the vault's lock, on the writing thread) each time a reset is recorded; it
// should only schedule the notice. An empty function removes it.
void set_reset_listener(std::function<void()> listener);

// <per-user folder>/secrets.vault
std::filesystem::path vault_path();
// A secret path's vault name: its segments joined by ".".
std::string vault_name(const SecretPath& path);
// Header names that carry credentials (API keys, tokens, cookies, signatures...).
bool is_credential_header(std::string_view header_name);

// Private steps, exposed for tests.
std::vector<SecretPath> _expand_path(const Document& document, const SecretPath& entry);
const Document* _nested_get(const Document& document, const SecretPath& path);
void _nested_set(Document& document, const SecretPath& path, Document value);

namespace detail {
// Forgets the cached key, the master password, the failure list and what reconcile saw.
void reset_state();
// Tests: force the cipher off (the vault-off state) or back to its real availability.
void set_cipher_available_override(std::optional<bool> available);
}  // namespace detail

}  // namespace vv::secret_store
