#include "veltrinvoice/core/secret_store.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/secret_backends/base.h"
#include "veltrinvoice/core/secret_backends/choice.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/local_time.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::secret_store {

namespace sb = vv::secret_backends;
namespace fs = std::filesystem;

const std::string SERVICE = is_packaged_build() ? "VeltrinVoice" : "VeltrinVoice.dev";

const std::vector<SecretPath> SECRET_PATHS = {
    {"enhance", "openai", "api_key"},
    {"enhance", "claude", "api_key"},
    {"enhance", "ollama", "api_key"},
    {"stt_online", "openai", "api_key"},
    {"stt_online", "groq", "api_key"},
    {"stt_online", "deepgram", "api_key"},
    {"stt_online", "openai-compatible", "api_key"},
    // Providers the defaults do not list are carried along by the settings merge; their keys
    // are secrets all the same.
    {"stt_online", ANY_KEY, "api_key"},
    {"output_actions", "definitions", ANY_KEY, "auth"},
    {"output_actions", "definitions", ANY_KEY, "headers", CREDENTIAL_HEADER_KEY},
    {"mcp", "token"},
};

namespace {

constexpr size_t NONCE = crypto_secretbox_NONCEBYTES;
constexpr size_t MAC = crypto_secretbox_MACBYTES;
constexpr util::JsonReadLimits VAULT_READ_LIMITS{VAULT_MAX_OBJECT_KEYS};

struct FileRead {
  bool exists = false;
  bool read_failed = false;    // exists, but its bytes could not be had (too large, not a file...)
  bool parsed_object = false;  // exists, reads, is JSON and an object
  Document obj;                // the object when parsed_object
  std::string raw;
};

// What identifies one version of the file on disk.
using util::FileStamp;

std::optional<FileStamp> stamp_of(const fs::path& path) { return util::file_stamp(path); }

// Process-wide vault state. Guarded by g_mu (recursive: public operations call each other).
struct State {
  std::optional<sb::Dek> dek;
  std::string tag;
  std::string wrapper;
  std::optional<std::string> password;
  std::vector<SecretPath> persist_failures;
  // Plain values that reconcile found in config.json but could not move into the vault: kept
  // on disk as they were until they are stored safely.
  std::map<std::string, std::string> plain_on_disk;
  std::optional<bool> cipher_override;
  // The file as last read or written, while it is still that version: start-up asks the vault
  // a dozen questions, and each would otherwise read and parse the file again.
  std::shared_ptr<const FileRead> file;
  FileStamp file_stamp;
  std::optional<VaultReset> reset;
  std::function<void()> reset_listener;
};

std::recursive_mutex g_mu;
State g_state;

void wipe(sb::Dek& k) { sodium_memzero(k.data(), k.size()); }

void drop_cached_key() {
  if (g_state.dek) wipe(*g_state.dek);
  g_state.dek.reset();
  g_state.tag.clear();
  g_state.wrapper.clear();
}

bool cipher_available() {
  if (g_state.cipher_override) return *g_state.cipher_override;
  return sodium_init() >= 0;
}

std::string str_field(const Document& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// --- the file ---------------------------------------------------------------------------

void forget_file() {
  g_state.file.reset();
  g_state.file_stamp = {};
}

std::shared_ptr<const FileRead> read_file_state() {
  const fs::path path = vault_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    forget_file();
    return std::make_shared<const FileRead>();
  }
  const std::optional<FileStamp> stamp = stamp_of(path);
  if (stamp && g_state.file && *stamp == g_state.file_stamp) return g_state.file;

  auto r = std::make_shared<FileRead>();
  r->exists = true;
  if (!util::read_file(path, r->raw, ec, VAULT_MAX_BYTES)) {
    log("secret_store: could not read vault (" + ec.message() + ")", "warning");
    r->read_failed = true;
  } else {
    // Nesting and keys are bounded while parsing: a hostile file must neither exhaust the
    // stack later nor stall every question asked of the vault.
    std::string error;
    std::optional<Document> doc = util::parse_json(r->raw, &error, VAULT_READ_LIMITS);
    if (!doc) {
      log("secret_store: could not read vault (not valid JSON: " + error + ")", "warning");
    } else if (doc->is_object()) {
      r->parsed_object = true;
      r->obj = std::move(*doc);
    }
  }
  if (stamp) {
    g_state.file = r;
    g_state.file_stamp = *stamp;
  } else {
    forget_file();
  }
  return r;
}

// The parsed vault object of a read, or null when there is no usable vault.
const Document& _read_vault_file(const FileRead& r) {
  static const Document none;
  return r.parsed_object ? r.obj : none;
}

void _write_vault_file(const Document& obj, std::string text) {
  const fs::path path = vault_path();
  forget_file();
  std::error_code ec;
  if (!util::ensure_dir(path.parent_path(), true, ec))
    throw std::system_error(ec, "secret_store: could not create " + path.parent_path().string());
  // The temporary file is created owner-only before a byte is written.
  if (!util::write_file_atomic(path, text, 0600, ec))
    throw std::system_error(ec, "secret_store: could not write " + path.string());
  if (auto stamp = stamp_of(path)) {
    auto r = std::make_shared<FileRead>();
    r->exists = true;
    r->parsed_object = true;
    r->obj = obj;
    r->raw = std::move(text);
    g_state.file = std::move(r);
    g_state.file_stamp = *stamp;
  }
}

// Moves a vault file whose bytes cannot be had (too large, not a regular file, no permission)
// out of the way, owner-only, so that a new vault never replaces it.
void move_unreadable_vault_aside() {
  const fs::path path = vault_path();
  forget_file();
  std::error_code ec;
  auto moved = util::move_aside(path, ".unreadable-", ec);
  if (!moved) throw std::system_error(ec, "secret_store: could not move the unreadable vault aside");
  log("secret_store: kept the unreadable vault as " + moved->filename().string(), "warning");
  g_state.reset = VaultReset{path, *moved};
  if (g_state.reset_listener) g_state.reset_listener();
}

// Copies the current vault file aside (owner-only) before it is replaced by one that cannot
// open it, so secrets under a lost or unreachable key are never silently destroyed.
void keep_old_vault_aside(const std::string& raw) {
  const fs::path path = vault_path();
  char stamp[32] = {};
  const std::tm tm = util::local_tm(std::time(nullptr));
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::error_code ec;
  for (int n = 0; n < 100; ++n) {
    fs::path aside = path;
    aside += std::string(".old-") + stamp + (n ? "-" + std::to_string(n) : "");
    if (!util::write_new_file(aside, raw, 0600, ec)) {
      if (ec == std::errc::file_exists) continue;
      break;
    }
    log("secret_store: kept the previous vault as " + aside.filename().string(), "warning");
    g_state.reset = VaultReset{path, aside};
    if (g_state.reset_listener) g_state.reset_listener();
    return;
  }
  throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error),
                          "secret_store: could not keep the previous vault aside");
}

// --- keys -------------------------------------------------------------------------------

struct Recovered {
  std::optional<sb::Dek> key;
  bool unavailable = false;
};

Recovered _recover_dek(const Document& vault) {
  Recovered r;
  auto provider = sb::from_tag(str_field(vault, "kek"), SERVICE, g_state.password);
  if (!provider || !provider->available()) {
    r.unavailable = true;
    return r;
  }
  try {
    r.key = provider->load_dek(str_field(vault, "wrapper"));
  } catch (const sb::StoreUnavailable& e) {
    log(std::string("secret_store: key store unavailable (") + e.what() + ")", "warning");
    r.unavailable = true;
  } catch (const std::exception& e) {
    // A provider that fails in an unexpected way is treated as unreachable: never reseal
    // over a key that might still exist.
    log(std::string("secret_store: key provider failed (") + e.what() + ")", "warning");
    r.unavailable = true;
  }
  return r;
}

struct Ensured {
  std::optional<sb::Dek> key;
  bool unavailable = false;  // the provider could not be asked (only meaningful without a key)
};

Ensured _ensure_dek(bool create) {
  Ensured out;
  if (g_state.dek) {
    out.key = g_state.dek;
    return out;
  }
  const auto file = read_file_state();
  const Document& vault = _read_vault_file(*file);
  const bool have_vault = vault.is_object() && !vault.empty();
  if (have_vault) {
    Recovered rec = _recover_dek(vault);
    if (rec.key) {
      g_state.dek = rec.key;
      g_state.tag = str_field(vault, "kek");
      g_state.wrapper = str_field(vault, "wrapper");
      out.key = rec.key;
      wipe(*rec.key);
      return out;
    }
    out.unavailable = rec.unavailable;
    if (str_field(vault, "kek") == "password" || rec.unavailable || !create) return out;
    log("secret_store: vault unreadable on this machine — resealing with a new key (any previously stored "
        "secrets must be re-entered)",
        "warning");
  } else if (!create) {
    return out;
  }

  sb::Dek fresh = sb::random_dek();
  for (auto& provider : sb::ordered(SERVICE, g_state.password)) {
    bool usable = false;
    try {
      usable = provider->available();
    } catch (...) {
      usable = false;
    }
    if (!usable) continue;
    // A key store holds one data key per service, so sealing a fresh one would overwrite the
    // key of a vault file that could not be used here and was kept aside. A key it already
    // holds is taken over instead; with none (or a store that cannot answer) a fresh one is
    // sealed.
    if (!have_vault && (provider->tag == "keychain" || provider->tag == "secretservice")) {
      std::optional<sb::Dek> held;
      try {
        held = provider->load_dek("");
      } catch (const std::exception&) {
      }
      if (held) {
        g_state.dek = *held;
        g_state.tag = provider->tag;
        g_state.wrapper.clear();
        log("secret_store: vault sealed with the key already held by '" + provider->tag + "'", "info");
        out.key = *held;
        out.unavailable = false;
        wipe(*held);
        wipe(fresh);
        return out;
      }
    }
    try {
      std::string wrapper = provider->store_dek(fresh);
      g_state.dek = fresh;
      g_state.tag = provider->tag;
      g_state.wrapper = wrapper;
      log("secret_store: vault sealed with '" + provider->tag + "'", "info");
      out.key = fresh;
      out.unavailable = false;
      wipe(fresh);
      return out;
    } catch (const sb::ProviderError& e) {
      std::string detail = e.kind();
      if (e.exit_code()) detail += ", exit " + std::to_string(*e.exit_code());
      log("secret_store: provider '" + provider->tag + "' failed (" + detail + "); trying next", "warning");
    } catch (const std::exception&) {
      log("secret_store: provider '" + provider->tag + "' failed (Error); trying next", "warning");
    }
  }
  wipe(fresh);
  return out;
}

// --- the map ----------------------------------------------------------------------------

enum class Opened { Ok, Failed };

// Opens a box (base64 of nonce || secret box) with the key; the parsed JSON on success.
Opened open_box(const Document& box_field, const sb::Dek& key, Document& out, std::string& error) {
  if (!box_field.is_string()) {
    error = "box is not a string";
    return Opened::Failed;
  }
  auto raw = sb::_b64d(box_field.get<std::string>());
  if (!raw) {
    error = "box is not base64";
    return Opened::Failed;
  }
  if (raw->size() < NONCE + MAC) {
    error = "box is too short";
    return Opened::Failed;
  }
  std::string plain(raw->size() - NONCE - MAC, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), raw->data() + NONCE,
                                 raw->size() - NONCE, raw->data(), key.data()) != 0) {
    error = "authentication failed";
    return Opened::Failed;
  }
  std::optional<Document> parsed = util::parse_json(plain, nullptr, VAULT_READ_LIMITS);
  sodium_memzero(plain.data(), plain.size());
  if (!parsed) {
    error = "contents are not JSON";
    return Opened::Failed;
  }
  out = std::move(*parsed);
  return Opened::Ok;
}

bool box_present(const Document& vault) {
  auto it = vault.find("box");
  if (it == vault.end() || it->is_null()) return false;
  if (it->is_string() && it->get<std::string>().empty()) return false;
  return true;
}

// Only string values are secrets; anything else in a hand-edited map is ignored.
Document strings_only(const Document& map) {
  Document out = Document::object();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it.value().is_string()) util::append_new_key(out, it.key(), it.value());
  return out;
}

Document _read_map() {
  const auto file = read_file_state();
  const Document& vault = _read_vault_file(*file);
  if (!vault.is_object() || !box_present(vault)) return Document::object();
  Ensured e = _ensure_dek(false);
  if (!e.key) return Document::object();
  Document map;
  std::string error;
  const Opened r = open_box(vault.at("box"), *e.key, map, error);
  wipe(*e.key);
  if (r != Opened::Ok) {
    log("secret_store: vault decrypt failed (" + error + ")", "warning");
    return Document::object();
  }
  if (!map.is_object()) return Document::object();
  return strings_only(map);
}

// True when the file on disk holds something the given key cannot open: it must be kept
// aside before being replaced.
bool needs_keeping(const FileRead& current, const sb::Dek& key) {
  if (!current.exists) return false;
  if (!current.parsed_object) return current.raw.find_first_not_of(" \t\r\n") != std::string::npos;
  if (!box_present(current.obj)) return false;
  Document ignored;
  std::string error;
  return open_box(current.obj.at("box"), key, ignored, error) != Opened::Ok;
}

bool _write_map(const Document& map) {
  // What the next read would refuse is never written: the file it would replace stays.
  if (auto why = util::exceeds_read_limits(map, VAULT_READ_LIMITS)) {
    log("secret_store: the secrets cannot be stored (" + *why + ") — secret NOT persisted", "error");
    return false;
  }
  Ensured e = _ensure_dek(true);
  if (!e.key) {
    log("secret_store: no DEK available — secret NOT persisted", "error");
    return false;
  }

  std::string plain = map.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<unsigned char> buf(NONCE + MAC + plain.size());
  randombytes_buf(buf.data(), NONCE);
  crypto_secretbox_easy(buf.data() + NONCE, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        buf.data(), e.key->data());
  sodium_memzero(plain.data(), plain.size());

  Document obj = Document::object();
  obj["version"] = VAULT_VERSION;
  obj["kek"] = g_state.tag;
  obj["wrapper"] = g_state.wrapper;
  obj["box"] = sb::_b64e(buf);
  std::string text = obj.dump();
  if (text.size() > VAULT_MAX_BYTES) {
    wipe(*e.key);
    log("secret_store: the secrets cannot be stored (the vault would pass " + std::to_string(VAULT_MAX_BYTES >> 20) +
            " MB) — secret NOT persisted",
        "error");
    return false;
  }

  const auto current = read_file_state();
  const bool keep = !current->read_failed && needs_keeping(*current, *e.key);
  wipe(*e.key);
  if (current->read_failed) move_unreadable_vault_aside();
  else if (keep) keep_old_vault_aside(current->raw);
  _write_vault_file(obj, std::move(text));
  return true;
}

// --- documents --------------------------------------------------------------------------

bool is_empty_value(const Document& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::string text_form(const Document& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_pattern(const std::string& seg) { return seg == ANY_KEY || seg == CREDENTIAL_HEADER_KEY; }

void add_unique(std::vector<SecretPath>& out, std::set<SecretPath>& seen, const SecretPath& p) {
  if (seen.insert(p).second) out.push_back(p);
}

// Every concrete path of every SECRET_PATHS entry, each once, in entry order.
std::vector<SecretPath> expand_all(const Document& doc) {
  std::vector<SecretPath> out;
  std::set<SecretPath> seen;
  for (const auto& entry : SECRET_PATHS)
    for (const auto& p : _expand_path(doc, entry)) add_unique(out, seen, p);
  return out;
}

const SecretPath kHeadersPrefix = {"output_actions", "definitions"};
const std::string kHeadersNamePrefix = "output_actions.definitions.";
const std::string kHeadersInfix = ".headers.";

// Splits a vault name "output_actions.definitions.{id}.headers.{header}" into id and header.
std::optional<std::pair<std::string, std::string>> split_header_name(const std::string& name) {
  if (name.rfind(kHeadersNamePrefix, 0) != 0) return std::nullopt;
  const auto infix = name.rfind(kHeadersInfix);
  if (infix == std::string::npos || infix < kHeadersNamePrefix.size()) return std::nullopt;
  std::string id = name.substr(kHeadersNamePrefix.size(), infix - kHeadersNamePrefix.size());
  std::string header = name.substr(infix + kHeadersInfix.size());
  if (id.empty() || header.empty() || header.find('.') != std::string::npos) return std::nullopt;
  if (!is_credential_header(header)) return std::nullopt;
  return std::make_pair(id, header);
}

}  // namespace

// --- public -----------------------------------------------------------------------------

fs::path vault_path() { return _user_app_dir() / VAULT_FILE_NAME; }

std::string vault_name(const SecretPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

bool is_credential_header(std::string_view header_name) {
  const std::string lower = util::to_lower(header_name);
  static const char* const kMarks[] = {"auth",    "token",  "secret",    "key",        "password", "passwd",
                                       "cookie",  "session", "signature", "credential", "bearer"};
  for (const char* m : kMarks)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

std::vector<SecretPath> _expand_path(const Document& document, const SecretPath& entry) {
  size_t star = entry.size();
  for (size_t i = 0; i < entry.size(); ++i)
    if (is_pattern(entry[i])) {
      star = i;
      break;
    }
  if (star == entry.size()) return {entry};
  const Document* node = &document;
  for (size_t i = 0; i < star; ++i) {
    if (!node->is_object()) return {};
    auto it = node->find(entry[i]);
    if (it == node->end()) return {};
    node = &*it;
  }
  if (!node->is_object()) return {};
  std::vector<std::string> keys;
  for (auto it = node->begin(); it != node->end(); ++it) {
    if (it.key().empty()) continue;
    if (entry[star] == CREDENTIAL_HEADER_KEY && !is_credential_header(it.key())) continue;
    keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  const SecretPath rest(entry.begin() + static_cast<long>(star) + 1, entry.end());
  std::vector<SecretPath> out;
  for (const auto& key : keys) {
    SecretPath head(entry.begin(), entry.begin() + static_cast<long>(star));
    head.push_back(key);
    if (rest.empty()) {
      out.push_back(head);
      continue;
    }
    for (const auto& tail : _expand_path((*node)[key], rest)) {
      SecretPath p = head;
      p.insert(p.end(), tail.begin(), tail.end());
      out.push_back(std::move(p));
    }
  }
  return out;
}

const Document* _nested_get(const Document& document, const SecretPath& path) {
  const Document* node = &document;
  for (const auto& seg : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(seg);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

void _nested_set(Document& document, const SecretPath& path, Document value) {
  if (path.empty()) return;
  if (!document.is_object()) document = Document::object();
  Document* node = &document;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Document& next = (*node)[path[i]];
    if (!next.is_object()) next = Document::object();
    node = &next;
  }
  (*node)[path.back()] = std::move(value);
}

bool is_encrypted() {
  std::lock_guard lock(g_mu);
  return cipher_available();
}

std::optional<std::string> get(std::string_view name) {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return std::nullopt;
  Document map = _read_map();
  auto it = map.find(std::string(name));
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool set(std::string_view name, std::string_view value) {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return false;
  Document map = _read_map();
  if (value.empty()) map.erase(std::string(name));
  else map[std::string(name)] = std::string(value);
  return _write_map(map);
}

bool delete_(std::string_view name) { return set(name, ""); }

std::vector<std::string> names() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> out;
  if (!cipher_available()) return out;
  Document map = _read_map();
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

std::string vault_status() {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return STATUS_EMPTY;
  const auto f = read_file_state();
  if (!f->exists) return STATUS_EMPTY;
  if (!f->parsed_object) return STATUS_UNREADABLE;
  if (!box_present(f->obj)) return STATUS_EMPTY;
  if (str_field(f->obj, "kek") == "password" && !g_state.password) return STATUS_LOCKED;
  Ensured e = _ensure_dek(false);
  if (!e.key) return e.unavailable ? STATUS_LOCKED : STATUS_UNREADABLE;
  Document map;
  std::string error;
  const Opened r = open_box(f->obj.at("box"), *e.key, map, error);
  wipe(*e.key);
  if (r != Opened::Ok) return STATUS_UNREADABLE;
  if (map.is_object() && !map.empty()) return STATUS_OK;
  return STATUS_EMPTY;
}

std::string backend_label() {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return "this device (⚠ not encrypted)";
  try {
    const auto file = read_file_state();
    const std::string tag = str_field(_read_vault_file(*file), "kek");
    if (!tag.empty()) {
      if (auto p = sb::from_tag(tag, SERVICE, g_state.password)) return p->label;
    }
    for (auto& p : sb::ordered(SERVICE, g_state.password))
      if (p->available()) return p->label;
  } catch (...) {
  }
  return "your device's secure store";
}

std::vector<SecretPath> consume_persist_failures() {
  std::lock_guard lock(g_mu);
  std::vector<SecretPath> out;
  out.swap(g_state.persist_failures);
  return out;
}

Document strip_for_disk(const Document& document) {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return document;
  Document copy = document;
  const std::vector<SecretPath> paths = expand_all(document);
  for (const auto& path : paths) {
    const Document* v = _nested_get(document, path);
    if (!v) continue;
    const std::string name = vault_name(path);
    if (is_empty_value(*v)) {
      (void)delete_(name);
      _nested_set(copy, path, "");
      g_state.plain_on_disk.erase(name);
      continue;
    }
    const std::string text = text_form(*v);
    if (set(name, text)) {
      g_state.plain_on_disk.erase(name);
      _nested_set(copy, path, "");
      continue;
    }
    auto kept = g_state.plain_on_disk.find(name);
    if (kept != g_state.plain_on_disk.end() && kept->second == text) {
      // It was already on disk in plain text and the store cannot take it yet: scrubbing it
      // now would lose the key for good. It moves into the vault at a start that can reach
      // the store.
      log("secret_store: keeping " + name + " in config.json until the secure store can be reached", "warning");
      continue;
    }
    if (std::find(g_state.persist_failures.begin(), g_state.persist_failures.end(), path) ==
        g_state.persist_failures.end())
      g_state.persist_failures.push_back(path);
    _nested_set(copy, path, "");
  }

  // Credential headers that are no longer in the document leave the vault with them.
  const Document* defs = _nested_get(document, kHeadersPrefix);
  if (defs && defs->is_object()) {
    for (const auto& name : names()) {
      auto split = split_header_name(name);
      if (!split) continue;
      const Document* present = _nested_get(document, {"output_actions", "definitions", split->first, "headers",
                                                       split->second});
      if (!present) (void)delete_(name);
    }
  }
  return copy;
}

bool reconcile(Document& document) {
  std::lock_guard lock(g_mu);
  if (!cipher_available()) return false;
  std::vector<SecretPath> paths = expand_all(document);

  // Credential headers held in the vault for an action that is still configured come back
  // even when a save dropped their emptied value from the document.
  const Document* defs = _nested_get(document, kHeadersPrefix);
  if (defs && defs->is_object()) {
    std::set<SecretPath> seen(paths.begin(), paths.end());
    for (const auto& name : names()) {
      auto split = split_header_name(name);
      if (!split) continue;
      auto action = defs->find(split->first);
      if (action == defs->end() || !action->is_object()) continue;
      add_unique(paths, seen, {"output_actions", "definitions", split->first, "headers", split->second});
    }
  }

  bool plain = false;
  for (const auto& path : paths) {
    const std::string name = vault_name(path);
    const Document* v = _nested_get(document, path);
    if (v && !is_empty_value(*v)) {
      const std::string text = text_form(*v);
      if (set(name, text)) g_state.plain_on_disk.erase(name);
      else g_state.plain_on_disk[name] = text;
      plain = true;
      continue;
    }
    if (auto stored = get(name); stored && !stored->empty()) _nested_set(document, path, *stored);
  }
  return plain;
}

std::optional<VaultReset> consume_vault_reset() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_state.reset, std::nullopt);
}

void set_reset_listener(std::function<void()> listener) {
  std::lock_guard lock(g_mu);
  g_state.reset_listener = std::move(listener);
}

void unlock(const std::optional<std::string>& password) {
  std::lock_guard lock(g_mu);
  if (g_state.password) sodium_memzero(g_state.password->data(), g_state.password->size());
  g_state.password = (password && !password->empty()) ? password : std::nullopt;
  drop_cached_key();
}

void detail::reset_state() {
  std::lock_guard lock(g_mu);
  drop_cached_key();
  if (g_state.password) sodium_memzero(g_state.password->data(), g_state.password->size());
  g_state.password.reset();
  g_state.persist_failures.clear();
  g_state.plain_on_disk.clear();
  forget_file();
  g_state.reset.reset();
}

void detail::set_cipher_available_override(std::optional<bool> available) {
  std::lock_guard lock(g_mu);
  g_state.cipher_override = available;
}

}  // namespace vv::secret_store
