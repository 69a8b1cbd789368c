/*
 * Stands in for three secret stores. FakeKeyStores writes two bash scripts, secret-tool and
 * security, that keep items and a log of calls as plain files in a state directory. The C++ side
 * sets the mode and reads or plants items through the same directory, so the file names formed by
 * the scripts and by service_key() must agree. ScopedPath puts a directory first on PATH while it
 * lives, so that the scripts are found. FakeDpapi works in memory, sealing data with libsodium
 * under a key made from the user and the entropy.
 */
#include "support/fake_keystores.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_env.h"

namespace vv::test {

namespace fs = std::filesystem;

ScopedEnvVar::ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, because getenv's pointer need not survive setenv. An unset variable
  // leaves old_ empty, and the destructor then unsets it again instead of setting an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnvVar::~ScopedEnvVar() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

namespace {

std::string current_path_var() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// Shared prologue: log the call (one argument per line, records separated by a line holding
// only ASCII RS) and read the mode.
const char* kPrologue = R"SH(#!/bin/bash
state="$(cd "$(dirname "$0")/.." && pwd)/state"
mkdir -p "$state"
n=$(ls "$state" | grep -c '^call\.' || true)
call="$state/call.$(printf '%05d' "$n")"
{ printf '%s\n' "$TOOL"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$call.argv"
mode=$(cat "$state/mode" 2>/dev/null || echo ok)
if [ "$mode" = hang ]; then exec sleep 60; fi
)SH";

// The item's file name comes from the arguments left after the command and an optional --label:
// "service foo account vault-dek" becomes service_foo_account_vault-dek_. Lookup puts two spaces
// before the stored text and a newline after it, so a caller must trim. A missing item and the
// silent-fail mode both exit 1 with no message; locked also exits 1 but writes to stderr.
const char* kSecretTool = R"SH(
cmd="$1"; shift
[ "${1#--label=}" != "$1" ] && shift
key=$(printf '%s_' "$@" | tr -c 'A-Za-z0-9._-' '_')
item="$state/secret-tool.item.$key"
case "$cmd" in
  store)
    cat > "$call.stdin"
    [ "$mode" = store-fails ] && exit 3
    [ "$mode" = locked ] && { echo "secret-tool: Cannot create an item in a locked collection" >&2; exit 1; }
    cp "$call.stdin" "$item"; exit 0 ;;
  lookup)
    [ "$mode" = locked ] && { echo "secret-tool: Cannot unlock the collection" >&2; exit 1; }
    [ "$mode" = silent-fail ] && exit 1
    [ "$mode" = garbage ] && { echo "not a key at all"; exit 0; }
    [ -f "$item" ] || exit 1
    printf '  '; cat "$item"; printf '\n'; exit 0 ;;
  clear) rm -f "$item"; exit 0 ;;
esac
echo "usage: secret-tool store|lookup|clear" >&2; exit 2
)SH";

// With -i the command comes on stdin, so the argument log shows no password; the quoted -s and -w
// values of the first line give service and password. Find and delete take the service from the
// fifth argument, as in "find-generic-password -a x -s foo", so the caller's argument order
// matters. A missing item exits 44, a locked keychain 51.
const char* kSecurity = R"SH(
case "$1" in
  help) echo "usage: security [-hilqv] [-p prompt] [command] [command_options] [command_args]" >&2; exit 0 ;;
  -i)
    cat > "$call.stdin"
    [ "$mode" = store-fails ] && exit 3
    [ "$mode" = locked ] && exit 51
    line=$(head -n1 "$call.stdin")
    svc=$(printf '%s' "$line" | sed -n 's/.* -s "\([^"]*\)".*/\1/p')
    pw=$(printf '%s' "$line" | sed -n 's/.* -w "\([^"]*\)".*/\1/p')
    key=$(printf '%s' "$svc" | tr -c 'A-Za-z0-9._-' '_')
    printf '%s' "$pw" > "$state/security.item.$key"; exit 0 ;;
  find-generic-password)
    [ "$mode" = locked ] && { echo "security: SecKeychainSearchCopyNext: User interaction is not allowed." >&2; exit 51; }
    [ "$mode" = garbage ] && { echo "%%%"; exit 0; }
    svc="$5"; key=$(printf '%s' "$svc" | tr -c 'A-Za-z0-9._-' '_')
    [ -f "$state/security.item.$key" ] || { echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2; exit 44; }
    cat "$state/security.item.$key"; printf '\n'; exit 0 ;;
  delete-generic-password)
    svc="$5"; key=$(printf '%s' "$svc" | tr -c 'A-Za-z0-9._-' '_')
    rm -f "$state/security.item.$key"; exit 0 ;;
esac
exit 2
)SH";

void write_script(const fs::path& path, const std::string& tool, const std::string& body) {
  std::string text = kPrologue;
  // Goes in after the shebang, which must stay first in the file, and ahead of the logging line
  // that prints $TOOL.
  text.insert(text.find('\n') + 1, "TOOL=" + tool + "\n");
  text += body;
  write_text(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string service_key(const std::string& tool, const std::string& service) {
  // Mirrors the tr calls in the scripts: for service "a b", secret-tool gives
  // service_a_b_account_vault-dek_ and security gives a_b. Services that differ only in replaced
  // characters share one item.
  std::string raw = tool == "secret-tool" ? "service_" + service + "_account_vault-dek_" : service;
  for (char& c : raw)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  return raw;
}

}  // namespace

FakeKeyStores::FakeKeyStores(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "state");
  write_script(dir_ / "bin" / "secret-tool", "secret-tool", kSecretTool);
  write_script(dir_ / "bin" / "security", "security", kSecurity);
}

// The scripts read the mode on each run, so it holds until set again. A call in hang mode is
// logged before it sleeps.
void FakeKeyStores::set_mode(const std::string& mode) { write_text(dir_ / "state" / "mode", mode); }

std::vector<FakeKeyStores::Call> FakeKeyStores::calls() const {
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_ / "state"))
    if (e.path().extension() == ".argv") files.push_back(e.path());
  // Name order is call order because the numbers are zero-padded to five digits. Numbers can skip:
  // the script counts .stdin files too, so after call.00000.argv and call.00000.stdin the next
  // call is call.00002.
  std::sort(files.begin(), files.end());
  std::vector<Call> out;
  for (auto& f : files) {
    Call c;
    std::istringstream in(read_text(f));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first) c.tool = line;
      else c.argv.push_back(line);
      first = false;
    }
    fs::path stdin_file = f;
    stdin_file.replace_extension(".stdin");
    if (fs::exists(stdin_file)) c.stdin_text = read_text(stdin_file);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> FakeKeyStores::item(const std::string& tool, const std::string& service) const {
  fs::path p = dir_ / "state" / (tool + ".item." + service_key(tool, service));
  if (!fs::exists(p)) return std::nullopt;
  return read_text(p);
}

void FakeKeyStores::put_item(const std::string& tool, const std::string& service, const std::string& secret) {
  write_text(dir_ / "state" / (tool + ".item." + service_key(tool, service)), secret);
}

// The old PATH stays behind the new entry because the scripts themselves need tools such as cat,
// sed and tr.
ScopedPath::ScopedPath(const fs::path& front) : var_("PATH", front.string() + ":" + current_path_var()) {}

FakeDpapi::FakeDpapi() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

secret_backends::Dek FakeDpapi::key_for(const std::string& u, const secret_backends::Bytes& entropy) {
  auto it = user_keys_.find(u);
  // A user's key is drawn at first use and kept, so later calls can open earlier blobs; another
  // FakeDpapi object draws its own keys and cannot.
  if (it == user_keys_.end()) {
    secret_backends::Dek k{};
    randombytes_buf(k.data(), k.size());
    it = user_keys_.emplace(u, k).first;
  }
  // The entropy is mixed in, so a blob opens only with the entropy it was made with.
  secret_backends::Dek mixed{};
  crypto_generichash(mixed.data(), mixed.size(), entropy.data(), entropy.size(), it->second.data(), it->second.size());
  return mixed;
}

secret_backends::win32::DpapiResult FakeDpapi::protect(const secret_backends::Bytes& data,
                                                       const secret_backends::Bytes& entropy, unsigned flags) {
  calls.push_back({true, entropy, flags});
  if (fail_protect) return {false, {}, *fail_protect};
  auto key = key_for(user, entropy);
  // The blob is nonce, tag, then ciphertext: 32 bytes of data give 24 + 16 + 32 = 72. The nonce is
  // random each time, so equal data gives different blobs.
  secret_backends::Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, data.data(), data.size(), out.data(), key.data());
  return {true, out, 0};
}

secret_backends::win32::DpapiResult FakeDpapi::unprotect(const secret_backends::Bytes& data,
                                                         const secret_backends::Bytes& entropy, unsigned flags) {
  calls.push_back({false, entropy, flags});
  if (fail_unprotect) return {false, {}, *fail_unprotect};
  constexpr unsigned long kInvalidData = 13;
  // Under 24 + 16 = 40 bytes the unsigned subtractions below would wrap round; exactly 40 is a
  // blob of empty data.
  if (data.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return {false, {}, kInvalidData};
  auto key = key_for(user, entropy);
  secret_backends::Bytes out(data.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  // A wrong user, wrong entropy or altered bytes all fail the tag check and give the same error.
  if (crypto_secretbox_open_easy(out.data(), data.data() + crypto_secretbox_NONCEBYTES,
                                 data.size() - crypto_secretbox_NONCEBYTES, data.data(), key.data()) != 0)
    return {false, {}, kInvalidData};
  return {true, out, 0};
}

}  // namespace vv::test
