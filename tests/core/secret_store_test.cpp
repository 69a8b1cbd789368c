/*
 * Exercises the vault on real files in a temporary config folder, both directly (set, get, names,
 * delete_) and through strip_for_disk and reconcile, which move secrets between a config document
 * and the vault. The file is one JSON object: kek names the provider, wrapper holds what that
 * provider returned, and box holds the map of secrets sealed under the data key. The module caches
 * its state in the process, so tests reset it to act as a new start. A damaged vault is replaced
 * on write and kept aside; one whose key store cannot be reached is left alone.
 */
#include "veltrinvoice/core/secret_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <functional>

#include "support/fake_keystores.h"
#include "support/test_env.h"
#include "veltrinvoice/core/secret_backends/choice.h"
#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/core/secret_backends/machine.h"
#include "veltrinvoice/core/secret_backends/macos.h"
#include "veltrinvoice/core/secret_backends/windows.h"
#include "veltrinvoice/util/json_text.h"

namespace ss = vv::secret_store;
namespace sb = vv::secret_backends;
namespace fs = std::filesystem;
using Document = ss::Document;
using vv::test::FakeKeyStores;
using vv::test::ScopedEnvVar;
using vv::test::ScopedPath;

namespace {

// Returns the permission bits without the file type. A missing file gives 0, which matches none of
// the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Builds a box by hand: a random 24-byte nonce, then the 16-byte authentication tag and the
// ciphertext, all in base64. For the text {} that is 24 + 16 + 2 = 42 bytes, or 56 characters.
std::string seal_box(const sb::Dek& dek, const std::string& plain) {
  std::vector<unsigned char> buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(buf.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(buf.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), buf.data(), dek.data());
  return sb::_b64e(buf);
}

// Gives each test its own config folder and no session bus, so the chain ends at the machine key.
// cfg is built from tmp and must stay declared after it. The environment is in place before SetUp
// runs, so the reset there cannot pick up state from another folder.
class VaultTest : public ::testing::Test {
 protected:
  vv::test::TempDir tmp;
  ScopedEnvVar cfg{"XDG_CONFIG_HOME", (tmp / "cfg").string()};
  ScopedEnvVar no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // no Secret Service: machine key

  void SetUp() override { ss::detail::reset_state(); }
  void TearDown() override {
    // The overrides are process-wide and would leak into the next test. TearDown runs before
    // members are destroyed and also after a failed ASSERT, so an override that refers to a
    // fixture member is gone before that member is.
    ss::detail::reset_state();
    ss::detail::set_cipher_available_override(std::nullopt);
    sb::detail::clear_native_override();
  }
  // What a new run of the app starts with: nothing cached.
  void new_run() { ss::detail::reset_state(); }

  fs::path vault() const { return ss::vault_path(); }
  std::string raw() const { return vv::test::read_text(vault()); }
  Document header() const { return Document::parse(raw()); }
  void write_vault(const Document& obj) { vv::test::write_text(vault(), obj.dump()); }
  void write_raw(const std::string& text) { vv::test::write_text(vault(), text); }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    // Iterating over a folder that does not exist would throw; before the first write there is
    // none.
    if (!fs::is_directory(vault().parent_path())) return out;
    for (auto& e : fs::directory_iterator(vault().parent_path()))
      if (e.path().filename().string().rfind("secrets.vault.old-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // A vault sealed under the machine key by hand, holding `plain` as its map text.
  sb::Dek machine_vault(const std::string& plain) {
    // Each call makes a new data key. The wrapper is sealed with this machine's real identity, so
    // the module can open the vault by itself.
    const sb::Dek dek = sb::random_dek();
    write_vault({{"version", 1}, {"kek", "machine"}, {"wrapper", sb::MachineKeyProvider().store_dek(dek)},
                 {"box", seal_box(dek, plain)}});
    return dek;
  }
};

// --- round trips with every provider ---------------------------------------------------

enum class Kind { Machine, SecretService, Keychain, Dpapi };

struct ProviderCase {
  Kind kind;
  const char* tag;
  const char* label;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProviderCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.tag; }

class VaultProviderTest : public VaultTest, public ::testing::WithParamInterface<ProviderCase> {
 protected:
  FakeKeyStores stores{tmp / "stores"};
  ScopedPath path{stores.bin()};
  std::optional<ScopedEnvVar> bus;
  vv::test::FakeDpapi dpapi;

  void SetUp() override {
    // This override replaces the base version, so the cached state is reset only because of this
    // call.
    VaultTest::SetUp();
    switch (GetParam().kind) {
      case Kind::Machine:
        break;  // headless: no session bus, so the Secret Service is not offered
      case Kind::SecretService:
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent"));
        break;
      case Kind::Keychain:
        sb::detail::set_native_override(
            [](const std::string& service) { return std::make_unique<sb::KeychainProvider>(service, 2.0, 2.0); });
        break;
      case Kind::Dpapi:
        sb::detail::set_native_override([this](const std::string&) { return std::make_unique<sb::DpapiProvider>(dpapi); });
        break;
    }
  }
};

TEST_P(VaultProviderTest, RoundTripAcrossRunsOnARealFile) {
  const auto& c = GetParam();
  EXPECT_EQ(ss::vault_status(), "empty");
  // Asking for the status must not create the file.
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_TRUE(ss::set("enhance.openai.api_key", "sk-one-secret"));
  EXPECT_TRUE(ss::set("mcp.token", "tok-two"));
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-one-secret");

  const std::string text = raw();
  EXPECT_EQ(text.find("sk-one-secret"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line
  const Document h = header();
  // The keys are collected in iteration order, and version, kek, wrapper, box is not alphabetical:
  // the check holds only while Document keeps the order of insertion.
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kek", "wrapper", "box"}));
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["kek"], c.tag);
  const std::string wrapper = h["wrapper"];
  if (c.kind == Kind::Machine) EXPECT_EQ(wrapper.size(), 121u);
  // These two keep the data key in their own store, so the file has nothing to carry for them.
  if (c.kind == Kind::SecretService || c.kind == Kind::Keychain) EXPECT_EQ(wrapper, "");
  if (c.kind == Kind::Dpapi) EXPECT_TRUE(sb::_b64d(wrapper).has_value());

  EXPECT_EQ(mode_of(vault()), 0600u);
  EXPECT_EQ(mode_of(vault().parent_path()), 0700u);
  // += adds to the file name itself, where / would look for .tmp inside a folder. The temporary
  // file must not outlast the write.
  EXPECT_FALSE(fs::exists(fs::path(vault()) += ".tmp"));

  new_run();
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-one-secret");
  EXPECT_EQ(ss::vault_status(), "ok");
  EXPECT_EQ(ss::backend_label(), c.label);
  EXPECT_EQ(ss::names(), (std::vector<std::string>{"enhance.openai.api_key", "mcp.token"}));
  EXPECT_TRUE(ss::delete_("mcp.token"));
  EXPECT_FALSE(ss::get("mcp.token").has_value());
  // Setting an empty value removes the name. With both names gone the vault file remains, but its
  // map is empty.
  EXPECT_TRUE(ss::set("enhance.openai.api_key", ""));
  EXPECT_TRUE(ss::names().empty());
  EXPECT_EQ(ss::vault_status(), "empty");
  EXPECT_EQ(header()["kek"], c.tag);  // the key is never replaced by later writes
}

// A vault kept aside because it could not be read must stay openable: the new vault may not
// replace the data key that the kept file needs, wherever the provider keeps it.
TEST_P(VaultProviderTest, AVaultKeptAsideStaysOpenable) {
  ASSERT_TRUE(ss::set("enhance.openai.api_key", "sk-kept"));
  const std::string good = raw();
  // Blanks after the object keep it valid JSON and push it over the read limit, so only its size
  // makes it unreadable.
  write_raw(good + std::string(ss::VAULT_MAX_BYTES, ' '));
  new_run();
  ASSERT_TRUE(ss::set("mcp.token", "new-token"));
  const auto reset = ss::consume_vault_reset();
  ASSERT_TRUE(reset);

  // The user puts the old file back, trimmed: its keys open, and so would the new vault's.
  const std::string newer = raw();
  write_raw(good);
  new_run();
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-kept");
  // With an empty wrapper nothing in the file tells two data keys apart, so for the keyring and
  // the Keychain both files can open only if they share the one stored key.
  write_raw(newer);
  new_run();
  EXPECT_EQ(ss::get("mcp.token"), "new-token");
}

// The last argument names each run after its tag. GoogleTest allows only letters, digits and
// underscores in such names, so a new tag has to keep to them.
INSTANTIATE_TEST_SUITE_P(
    Providers, VaultProviderTest,
    ::testing::Values(ProviderCase{Kind::Machine, "machine", "a machine-locked key file"},
                      ProviderCase{Kind::SecretService, "secretservice", "your login keyring (Secret Service)"},
                      ProviderCase{Kind::Keychain, "keychain", "your macOS Keychain"},
                      ProviderCase{Kind::Dpapi, "dpapi", "your Windows account (DPAPI)"}),
    [](const auto& info) { return std::string(info.param.tag); });

// --- status and bad files --------------------------------------------------------------

TEST_F(VaultTest, StatusOfEveryKindOfFile) {
  // good_wrapper and good_box belong to the same key, so each case below differs from a working
  // vault only in the part it names.
  const sb::Dek dek = sb::random_dek();
  const std::string good_wrapper = sb::MachineKeyProvider().store_dek(dek);
  const std::string good_box = seal_box(dek, R"({"a":"x"})");
  // text is written to disk as it stands and need not be JSON. Locked means that no usable
  // provider matches kek, so the key may exist elsewhere; unreadable means that the file, the key
  // or the box is bad; empty means that nothing is stored. The truncated case ends at 40
  // characters, 12 into the wrapper string, because the text before it takes 28.
  struct Case {
    const char* what;
    std::string text;
    const char* status;
  } cases[] = {
      {"holds a secret", Document{{"version", 1}, {"kek", "machine"}, {"wrapper", good_wrapper}, {"box", good_box}}.dump(), "ok"},
      {"empty map", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", seal_box(dek, "{}")}}.dump(), "empty"},
      {"map is a list", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", seal_box(dek, "[1]")}}.dump(), "empty"},
      {"version junk", Document{{"version", "x"}, {"kek", "machine"}, {"wrapper", good_wrapper}, {"box", good_box}}.dump(), "ok"},
      {"empty box", Document{{"version", 1}, {"kek", "machine"}, {"wrapper", good_wrapper}, {"box", ""}}.dump(), "empty"},
      {"no box", Document{{"version", 1}, {"kek", "machine"}}.dump(), "empty"},
      {"empty object", "{}", "empty"},
      {"array", "[1,2]", "unreadable"},
      {"null", "null", "unreadable"},
      {"empty file", "", "unreadable"},
      {"truncated", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", good_box}}.dump().substr(0, 40), "unreadable"},
      {"not UTF-8", "\xff\xfe{}", "unreadable"},
      {"password tier", Document{{"kek", "password"}, {"wrapper", good_wrapper}, {"box", good_box}}.dump(), "locked"},
      {"foreign tag", Document{{"kek", "keychain"}, {"wrapper", ""}, {"box", good_box}}.dump(), "locked"},
      {"kek not a string", Document{{"kek", 5}, {"wrapper", good_wrapper}, {"box", good_box}}.dump(), "locked"},
      {"key gone", Document{{"kek", "machine"}, {"wrapper", "AAAA:BBBB"}, {"box", good_box}}.dump(), "unreadable"},
      {"wrapper not a string", Document{{"kek", "machine"}, {"wrapper", 7}, {"box", good_box}}.dump(), "unreadable"},
      {"box not base64", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", "!!!"}}.dump(), "unreadable"},
      {"box not a string", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", 5}}.dump(), "unreadable"},
      {"box too short", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", "AAAA"}}.dump(), "unreadable"},
      {"box under another key", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", seal_box(sb::random_dek(), "{}")}}.dump(), "unreadable"},
      {"box holds no JSON", Document{{"kek", "machine"}, {"wrapper", good_wrapper}, {"box", seal_box(dek, "{oops")}}.dump(), "unreadable"},
      // 100,000 levels: refused while parsing, never copied or walked.
      {"nested too deep", "{\"kek\": " + std::string(100000, '[') + std::string(100000, ']') + "}", "unreadable"},
      {"box nested too deep", Document{{"kek", "machine"}, {"wrapper", good_wrapper},
                                       {"box", seal_box(dek, "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}")}}.dump(),
       "unreadable"},
  };
  EXPECT_EQ(ss::vault_status(), "empty");  // no file
  for (const auto& c : cases) {
    new_run();
    write_raw(c.text);
    EXPECT_EQ(ss::vault_status(), c.status) << c.what;
    (void)ss::get("a");
    (void)ss::names();
    // Compared inside EXPECT_TRUE so that a failure does not print a text of 200,000 characters.
    EXPECT_TRUE(raw() == c.text) << c.what << ": reading changed the file";
  }
}

TEST_F(VaultTest, TamperedBoxIsUnreadableAndTheFileIsLeftAsItWas) {
  ASSERT_TRUE(ss::set("enhance.claude.api_key", "sk-ant"));
  Document h = header();
  std::string box = h["box"];
  // Characters 48 to 51 encode bytes 36 to 38, which lie in the authentication tag at bytes 24 to
  // 39. The result is still valid base64, so decoding succeeds and only opening the box fails.
  box[50] = box[50] == 'A' ? 'B' : 'A';
  h["box"] = box;
  write_vault(h);
  const std::string before = raw();
  new_run();
  EXPECT_EQ(ss::vault_status(), "unreadable");
  EXPECT_FALSE(ss::get("enhance.claude.api_key").has_value());
  EXPECT_TRUE(ss::names().empty());
  EXPECT_EQ(raw(), before);
}

TEST_F(VaultTest, OnlyStringValuesOfTheMapAreSecrets) {
  // The number, the null and the nested object are passed over without making the vault
  // unreadable.
  machine_vault(R"({"a":5,"b":"x","c":null,"d":{"e":"f"}})");
  EXPECT_EQ(ss::names(), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(ss::get("a").has_value());
  EXPECT_EQ(ss::get("b"), "x");
}

TEST_F(VaultTest, TemporaryFileIsOwnerOnlyFromTheStart) {
  fs::create_directories(vault().parent_path());
  fs::path tmpfile = vault();
  tmpfile += ".tmp";
  // A leftover with wide permissions: opening it again would keep its old mode, so the write must
  // not rely on the mode given at creation.
  vv::test::write_text(tmpfile, "left over by a crash");
  ::chmod(tmpfile.c_str(), 0666);
  // With a umask of 0 no permission bits are masked out, so the 0600 below has to come from the
  // code. The old mask is put back before the checks.
  const mode_t old = ::umask(0);
  const bool ok = ss::set("mcp.token", "t");
  ::umask(old);
  EXPECT_TRUE(ok);
  EXPECT_EQ(mode_of(vault()), 0600u);
  EXPECT_FALSE(fs::exists(tmpfile));
}

TEST_F(VaultTest, TwoWritesOfTheSameMapUseFreshNonces) {
  // Key and map are the same in both writes, so equal boxes would mean that a nonce was used
  // twice.
  ASSERT_TRUE(ss::set("mcp.token", "t"));
  const std::string box1 = header()["box"];
  ASSERT_TRUE(ss::set("mcp.token", "t"));
  EXPECT_NE(box1, header()["box"].get<std::string>());
}

TEST_F(VaultTest, AFolderThatCannotBeCreatedFailsTheWriteLoudly) {
  // A plain file blocks the folder's path, which stops root as well. The write throws here,
  // whereas a locked store makes set return false.
  vv::test::write_text(tmp / "cfg", "a file where the folder should be");
  EXPECT_THROW(ss::set("mcp.token", "t"), std::system_error);
  EXPECT_EQ(ss::vault_status(), "empty");
}

// --- resealing and unreachable stores --------------------------------------------------

TEST_F(VaultTest, KeyGoneResealsKeepingTheOldVaultAside) {
  // Sealed for another user: this machine key cannot open it.
  const sb::Dek dek = sb::random_dek();
  // The wrapper is well formed but derived from another identity, so the machine provider reports
  // the key as gone and not as unreachable. That difference is what permits a reseal.
  sb::MachineKeyProvider other([] { return sb::MachineIdentity{"someone-else", "elsewhere"}; });
  write_vault({{"version", 1}, {"kek", "machine"}, {"wrapper", other.store_dek(dek)},
               {"box", seal_box(dek, R"({"enhance.openai.api_key":"sk-old"})")}});
  const std::string before = raw();
  EXPECT_EQ(ss::vault_status(), "unreadable");

  testing::internal::CaptureStderr();
  EXPECT_TRUE(ss::set("mcp.token", "new-token"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("secret_store: vault unreadable on this machine — resealing with a new key (any previously "
                     "stored secrets must be re-entered)"),
            std::string::npos)
      << err;
  EXPECT_EQ(ss::names(), (std::vector<std::string>{"mcp.token"}));
  EXPECT_EQ(ss::vault_status(), "ok");

  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  // The copy has to match byte for byte, since it is the only place left that holds the old
  // secrets.
  EXPECT_EQ(vv::test::read_text(aside[0]), before);
  EXPECT_EQ(mode_of(aside[0]), 0600u);
  const auto reset = ss::consume_vault_reset();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kept_as, aside[0]);

  // Later writes open the new vault: nothing more is put aside.
  EXPECT_TRUE(ss::set("mcp.token", "newer"));
  EXPECT_EQ(kept_aside().size(), 1u);
  // The first consume took the record, and the second write opened the new vault normally, so no
  // further reset is reported.
  EXPECT_FALSE(ss::consume_vault_reset());
}

TEST_F(VaultTest, DamagedFilesAreReplacedOnWriteButKeptAside) {
  const std::string deep = "{\"kek\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& damaged : {std::string("{\"kek\":\"machine\",\"box\":\"tru"), std::string("[]"), deep}) {
    // Clears the copies of the previous round, so that the count of one below belongs to this
    // round.
    for (auto& p : kept_aside()) fs::remove(p);
    new_run();
    write_raw(damaged);
    EXPECT_TRUE(ss::set("mcp.token", "t"));
    EXPECT_EQ(ss::get("mcp.token"), "t");
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u) << damaged.substr(0, 40);
    EXPECT_TRUE(vv::test::read_text(aside[0]) == damaged);
  }
}

// A vault whose bytes cannot be had at all. Tests run as root, whom mode 000 does not stop, so
// the file is made unreadable the ways that stop root too: it is larger than any vault is read,
// or a folder stands where the file should be.
TEST_F(VaultTest, AVaultThatCannotBeReadIsMovedAsideBeforeANewOneIsWritten) {
  // make puts the bad vault in place; folder tells whether a directory or a file has to turn up
  // aside, which decides how its content and mode are checked.
  struct Case {
    const char* what;
    std::function<void()> make;
    bool folder;
  };
  // Filled in by the first case and compared after the move; it is captured by reference, so it
  // must outlive the table.
  std::string oversized;
  const Case cases[] = {
      {"larger than the read limit",
       [&] {
         // Real keys, padded past the limit with blanks: valid JSON that is merely too large.
         ASSERT_TRUE(ss::set("enhance.openai.api_key", "sk-kept"));
         oversized = raw() + std::string(ss::VAULT_MAX_BYTES, ' ');
         write_raw(oversized);
       },
       false},
      {"a folder in its place",
       [&] {
         fs::create_directories(vault() / "inside");
         vv::test::write_text(vault() / "inside" / "note", "mine");
       },
       true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the vault and whatever the previous round kept aside, so each round starts with no
    // folder at all.
    fs::remove_all(vault().parent_path(), ec);
    new_run();
    c.make();
    // The first case wrote a real vault through set, so the module may hold its key; forgetting it
    // makes the status come from the file on disk.
    new_run();
    EXPECT_EQ(ss::vault_status(), "unreadable") << c.what;
    EXPECT_FALSE(ss::consume_vault_reset()) << c.what << ": reading alone keeps nothing aside";

    EXPECT_TRUE(ss::set("mcp.token", "new-token")) << c.what;
    EXPECT_EQ(ss::names(), (std::vector<std::string>{"mcp.token"})) << c.what;

    std::vector<fs::path> aside;
    // This prefix differs from the one that kept_aside looks for: bytes that cannot be read cannot
    // be copied, so the original itself is moved under this name.
    for (auto& e : fs::directory_iterator(vault().parent_path()))
      if (e.path().filename().string().rfind("secrets.vault.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.what;
    if (c.folder) {
      EXPECT_EQ(vv::test::read_text(aside[0] / "inside" / "note"), "mine");
      // A folder needs the execute bit to be entered, hence 0700 where a file gets 0600.
      EXPECT_EQ(mode_of(aside[0]), 0700u);
    } else {
      EXPECT_TRUE(vv::test::read_text(aside[0]) == oversized) << c.what;
      EXPECT_EQ(mode_of(aside[0]), 0600u);
    }
    // The user is told once which file holds the old keys.
    const auto reset = ss::consume_vault_reset();
    ASSERT_TRUE(reset) << c.what;
    EXPECT_EQ(reset->file, vault());
    EXPECT_EQ(reset->kept_as, aside[0]);
    EXPECT_FALSE(ss::consume_vault_reset());
  }
}

TEST_F(VaultTest, ResetsAreAnnouncedAsTheyHappen) {
  int calls = 0;
  // The listener refers to a local variable, so it has to be replaced by an empty one before the
  // test returns.
  ss::set_reset_listener([&] { ++calls; });
  write_raw("{\"kek\": \"machine\", \"box\": \"tru");  // damaged: copied aside on the next write
  EXPECT_TRUE(ss::set("mcp.token", "t"));
  EXPECT_TRUE(ss::set("mcp.token", "u"));
  ss::set_reset_listener({});
  // The second write finds a vault it can open, so only the first one is a reset. The listener
  // does not use up the record, which can still be consumed afterwards.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ss::consume_vault_reset());
}

TEST_F(VaultTest, AStartReadsTheFileOnceUntilItChanges) {
  // Each read of this file warns; a start's reconcile, status and label must read it once.
  fs::create_directories(vault());
  // The warning printed for each failed read serves as the counter, so standard error is captured
  // around all four calls.
  testing::internal::CaptureStderr();
  Document doc = {{"enhance", {{"openai", {{"api_key", ""}}}}}, {"mcp", {{"token", ""}}}};
  // False because both secret fields are empty: the document holds no plain text that would have
  // to be moved.
  EXPECT_FALSE(ss::reconcile(doc));
  EXPECT_EQ(ss::vault_status(), "unreadable");
  (void)ss::backend_label();
  (void)ss::names();
  std::string err = testing::internal::GetCapturedStderr();
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(err, "secret_store: could not read vault"), 1u) << err;

  // Another file in its place is read again.
  fs::remove_all(vault());
  // The file changes here without a new run, so the module has to notice by itself that what it
  // remembers is out of date.
  write_raw("[1]");
  EXPECT_EQ(ss::vault_status(), "unreadable");
  write_raw("{}");
  EXPECT_EQ(ss::vault_status(), "empty");
  ASSERT_TRUE(ss::set("mcp.token", "t"));
  EXPECT_EQ(ss::get("mcp.token"), "t");
  write_raw("[1]");
  EXPECT_FALSE(ss::get("mcp.token").has_value());
}

TEST_F(VaultTest, KeysPerMapAreBoundedOnReadAndOnWrite) {
  // For n = 2 this gives {"k0":"v","k1":"v"}; the comma goes before each name except the first.
  auto map_of = [](std::size_t n) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    return text + "}";
  };
  machine_vault(map_of(ss::VAULT_MAX_OBJECT_KEYS));
  EXPECT_EQ(ss::vault_status(), "ok");
  EXPECT_EQ(ss::names().size(), ss::VAULT_MAX_OBJECT_KEYS);
  // One more name would make a vault the next read refuses: the write is refused instead.
  const std::string before = raw();
  // The refusal must come before anything is written, which is why the file is compared with its
  // earlier text.
  EXPECT_FALSE(ss::set("mcp.token", "t"));
  EXPECT_EQ(raw(), before);
  EXPECT_TRUE(ss::set("k0", "changed"));  // a name it already holds still fits

  new_run();
  machine_vault(map_of(ss::VAULT_MAX_OBJECT_KEYS + 1));
  EXPECT_EQ(ss::vault_status(), "unreadable");
  // The header itself is bounded the same way.
  new_run();
  Document h = {{"version", 1}, {"kek", "machine"}};
  // Together with version and kek the header has two keys more than the limit, so it is refused
  // although each entry is harmless.
  for (std::size_t i = 0; i < ss::VAULT_MAX_OBJECT_KEYS; ++i) vv::util::append_new_key(h, "x" + std::to_string(i), 1);
  write_vault(h);
  EXPECT_EQ(ss::vault_status(), "unreadable");
}

class UnreachableStoreTest : public VaultTest {
 protected:
  FakeKeyStores stores{tmp / "stores"};
  ScopedPath path{stores.bin()};
  ScopedEnvVar bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent")};

  void SetUp() override {
    VaultTest::SetUp();
    sb::detail::set_native_override(
        [](const std::string& service) { return std::make_unique<sb::SecretServiceProvider>(service, 0.5); });
    ASSERT_TRUE(ss::set("stt_online.groq.api_key", "gsk-stored"));
    new_run();
  }
};

TEST_F(UnreachableStoreTest, LockedOrHangingStoreReportsLockedAndNeverReseals) {
  for (const char* mode : {"locked", "hang"}) {
    stores.set_mode(mode);
    // A data key cached from the round before would open the vault without asking the store.
    new_run();
    const std::string before = raw();
    EXPECT_EQ(ss::vault_status(), "locked") << mode;
    EXPECT_FALSE(ss::get("stt_online.groq.api_key").has_value());
    // Refused without a reseal: the key still exists, and a new vault would cut the user off from
    // it. The unchanged file, and the old value coming back once the store answers, confirm this.
    EXPECT_FALSE(ss::set("mcp.token", "t")) << mode;
    EXPECT_EQ(raw(), before) << mode;
  }
  stores.set_mode("ok");
  new_run();
  EXPECT_EQ(ss::get("stt_online.groq.api_key"), "gsk-stored");
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(UnreachableStoreTest, PlainKeysAreNotLostWhileTheStoreIsLocked) {
  stores.set_mode("locked");
  const std::string before = raw();
  // config.json as found on disk: one key in plain text.
  Document doc = {{"enhance", {{"openai", {{"api_key", "sk-plain"}}}}}, {"stt_online", {{"groq", {{"api_key", ""}}}}}};
  // True because a plain key was found, although it could not be stored. The module also has to
  // remember which keys came from disk, since strip_for_disk treats them differently below.
  EXPECT_TRUE(ss::reconcile(doc));
  // The user types a new key during the session.
  doc["enhance"]["claude"] = {{"api_key", "sk-typed"}};
  // Saved twice because a second save must not take the first one's result as a reason to drop the
  // plain key or to write out the typed one.
  for (int save = 0; save < 2; ++save) {
    Document disk = ss::strip_for_disk(doc);
    EXPECT_EQ(disk["enhance"]["openai"]["api_key"], "sk-plain") << "a key already on disk must stay until stored";
    EXPECT_EQ(disk["enhance"]["claude"]["api_key"], "") << "a new key never reaches the disk in plain text";
  }
  EXPECT_EQ(doc["enhance"]["claude"]["api_key"], "sk-typed");  // still in use this session
  auto failures = ss::consume_persist_failures();
  // Only the typed key is listed, and only once for two saves. The other key is still on disk, so
  // nothing of it is lost.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (ss::SecretPath{"enhance", "claude", "api_key"}));
  EXPECT_TRUE(ss::consume_persist_failures().empty());
  EXPECT_EQ(raw(), before);

  // The next start reaches the store: the plain key moves in and leaves the disk.
  stores.set_mode("ok");
  new_run();
  // The document as the last save left it: the plain key is still there, and the groq field is
  // blank because its value is in the vault.
  Document loaded = {{"enhance", {{"openai", {{"api_key", "sk-plain"}}}}}, {"stt_online", {{"groq", {{"api_key", ""}}}}}};
  EXPECT_TRUE(ss::reconcile(loaded));
  EXPECT_EQ(loaded["stt_online"]["groq"]["api_key"], "gsk-stored");
  Document disk = ss::strip_for_disk(loaded);
  // The plain text is blanked only now that the vault holds the value, which the next line
  // confirms.
  EXPECT_EQ(disk["enhance"]["openai"]["api_key"], "");
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-plain");
  EXPECT_TRUE(kept_aside().empty());
}

// --- documents -------------------------------------------------------------------------

TEST_F(VaultTest, ExpandPathFollowsWildcardsInAscendingOrder) {
  // The entry with the empty name is skipped. The entry a is listed although its value is a
  // number, because only the names at the wildcard are looked at.
  const Document doc = {{"output_actions", {{"definitions", {{"b", {{"auth", "x"}}}, {"", {{"auth", "y"}}}, {"a", 1}}}}}};
  using P = ss::SecretPath;
  EXPECT_EQ(ss::_expand_path(doc, {"output_actions", "definitions", "*", "auth"}),
            (std::vector<P>{{"output_actions", "definitions", "a", "auth"}, {"output_actions", "definitions", "b", "auth"}}));
  // A path without a wildcard comes back as it is, even though this document has no mcp section.
  EXPECT_EQ(ss::_expand_path(doc, {"mcp", "token"}), (std::vector<P>{{"mcp", "token"}}));
  for (const Document& none : {Document::object(), Document{{"output_actions", {{"definitions", "x"}}}},
                               Document{{"output_actions", 5}}})
    EXPECT_TRUE(ss::_expand_path(none, {"output_actions", "definitions", "*", "auth"}).empty());
  // The special last step stands for each header whose name looks like a credential: Title is left
  // out, and Cookie comes first although it was added last.
  const Document headers = {{"h", {{"headers", {{"Title", "t"}, {"X-Api-Key", "k"}, {"Cookie", "c"}}}}}};
  EXPECT_EQ(ss::_expand_path(headers, {"h", "headers", ss::CREDENTIAL_HEADER_KEY}),
            (std::vector<P>{{"h", "headers", "Cookie"}, {"h", "headers", "X-Api-Key"}}));
}

TEST_F(VaultTest, StripStoresSecretsAndReconcileBringsThemBack) {
  const Document doc = Document::parse(R"({
    "enhance": {"openai": {"api_key": "sk-a", "model": "m"}, "claude": {"api_key": ""}, "ollama": {"api_key": "ol-key"}},
    "stt_online": {"groq": {"api_key": 12345}, "my-provider": {"api_key": "sk-custom", "model": "m"}},
    "output_actions": {"definitions": {
        "b": {"auth": "tok-b", "headers": {"Title": "Dictation", "X-Api-Key": "hdr-secret"}},
        "a": {"type": "webhook"},
        "": {"auth": "nameless"}}},
    "mcp": {"token": "mt"},
    "other": "kept"})");
  const Document original = doc;
  const Document disk = ss::strip_for_disk(doc);
  EXPECT_EQ(doc, original);  // the caller's document keeps its values

  // The expected document is built from the original by blanking one field at a time, so any other
  // change shows up as a difference. The action with the empty name matches no wildcard and stays
  // as given.
  Document expected = original;
  expected["enhance"]["openai"]["api_key"] = "";
  expected["enhance"]["ollama"]["api_key"] = "";
  expected["stt_online"]["groq"]["api_key"] = "";
  expected["stt_online"]["my-provider"]["api_key"] = "";
  expected["output_actions"]["definitions"]["b"]["auth"] = "";
  expected["output_actions"]["definitions"]["b"]["headers"]["X-Api-Key"] = "";
  expected["mcp"]["token"] = "";
  EXPECT_EQ(disk, expected) << disk.dump(2);
  EXPECT_EQ(disk.dump().find("sk-"), std::string::npos);

  EXPECT_EQ(ss::get("stt_online.groq.api_key"), "12345");
  EXPECT_EQ(ss::get("output_actions.definitions.b.headers.X-Api-Key"), "hdr-secret");
  EXPECT_FALSE(ss::get("enhance.claude.api_key").has_value());

  new_run();
  Document loaded = disk;
  EXPECT_FALSE(ss::reconcile(loaded));
  Document back = original;
  // The vault holds only strings, so the number 12345 comes back as text; everything else has to
  // return exactly as it was.
  back["stt_online"]["groq"]["api_key"] = "12345";
  EXPECT_EQ(loaded, back) << loaded.dump(2);
}

TEST_F(VaultTest, ReconcileCreatesMissingSecretFieldsAndReportsPlainText) {
  ASSERT_TRUE(ss::set("output_actions.definitions.a.auth", "tok-a"));
  ASSERT_TRUE(ss::set("output_actions.definitions.a.headers.X-Auth-Token", "xat"));
  ASSERT_TRUE(ss::set("output_actions.definitions.gone.headers.Cookie", "c"));
  // The document names only action a and has neither auth nor headers, so reconcile has to create
  // both from the names in the vault.
  Document doc = {{"output_actions", {{"definitions", {{"a", {{"type", "webhook"}}}}}}}};
  EXPECT_FALSE(ss::reconcile(doc));
  EXPECT_EQ(doc["output_actions"]["definitions"]["a"]["auth"], "tok-a");
  EXPECT_EQ(doc["output_actions"]["definitions"]["a"]["headers"]["X-Auth-Token"], "xat");
  // A stored secret does not bring back an action that the document no longer has.
  EXPECT_FALSE(doc["output_actions"]["definitions"].contains("gone"));

  Document plain = {{"mcp", {{"token", "plain-token"}}}};
  EXPECT_TRUE(ss::reconcile(plain));
  EXPECT_EQ(ss::get("mcp.token"), "plain-token");

  // A header the user removed leaves the vault; so do headers of removed actions.
  doc["output_actions"]["definitions"]["a"]["headers"].erase("X-Auth-Token");
  (void)ss::strip_for_disk(doc);
  EXPECT_FALSE(ss::get("output_actions.definitions.a.headers.X-Auth-Token").has_value());
  EXPECT_FALSE(ss::get("output_actions.definitions.gone.headers.Cookie").has_value());
  // reconcile put this value into the document, so the save stored it again; only headers missing
  // from the document were dropped.
  EXPECT_EQ(ss::get("output_actions.definitions.a.auth"), "tok-a");
}

TEST_F(VaultTest, SavingOnlyEmptySecretFieldsCreatesAnEmptyVault) {
  const Document doc = {{"enhance", {{"openai", {{"api_key", ""}}}}}, {"mcp", {{"token", nullptr}}}};
  const Document disk = ss::strip_for_disk(doc);
  EXPECT_EQ(disk["enhance"]["openai"]["api_key"], "");
  // A null secret field is written as an empty string, like any other blank one.
  EXPECT_EQ(disk["mcp"]["token"], "");
  // The file is created even with nothing to hold, so the choice of provider and key is already
  // made when the first secret arrives.
  EXPECT_TRUE(fs::exists(vault()));
  EXPECT_EQ(ss::vault_status(), "empty");
  EXPECT_TRUE(ss::consume_persist_failures().empty());
}

TEST(CredentialHeaders, NamesThatCarrySecrets) {
  // Letter case does not matter, and a telling word anywhere in the name is enough. Ending in Id
  // is not: X-Session-Id counts as a credential, X-Request-Id does not.
  for (const char* yes : {"X-Api-Key", "api-key", "X-Auth-Token", "Cookie", "X-Hub-Signature", "Proxy-Authorization",
                          "X-Session-Id", "X-Client-Secret", "Password"})
    EXPECT_TRUE(ss::is_credential_header(yes)) << yes;
  for (const char* no : {"Title", "Priority", "Tags", "Content-Type", "Accept", "X-Request-Id"})
    EXPECT_FALSE(ss::is_credential_header(no)) << no;
}

// --- the password tier, the labels and the vault-off state -------------------------------

TEST_F(VaultTest, PasswordVaultIsLockedUntilUnlocked) {
  ss::unlock(std::string("hunter2"));
  ASSERT_TRUE(ss::set("mcp.token", "t"));
  EXPECT_EQ(header()["kek"], "password");
  EXPECT_EQ(ss::backend_label(), "your master password");
  // No new_run is needed between these steps: a changed password by itself has to discard the data
  // key opened with the old one, or the vault would still read as ok.
  ss::unlock(std::string(""));  // no password in memory, as after a restart
  const std::string before = raw();
  EXPECT_EQ(ss::vault_status(), "locked");
  EXPECT_FALSE(ss::get("mcp.token").has_value());
  EXPECT_FALSE(ss::set("mcp.token", "other"));
  EXPECT_EQ(raw(), before);
  ss::unlock(std::string("hunter2"));
  EXPECT_EQ(ss::vault_status(), "ok");
  EXPECT_EQ(ss::get("mcp.token"), "t");
  ss::unlock(std::string("wrong"));
  EXPECT_EQ(ss::vault_status(), "unreadable");
  // A wrong password looks like a lost key, but the right one may still be entered. This is the
  // case where an unreadable vault is not replaced on write.
  EXPECT_FALSE(ss::set("mcp.token", "x"));  // never resealed over a password vault
  EXPECT_EQ(raw(), before);
}

TEST_F(VaultTest, BackendLabelFollowsTheVaultThenTheChain) {
  EXPECT_EQ(ss::backend_label(), "a machine-locked key file");
  // The box is not valid, which does not matter here: the label depends on the tag alone.
  write_vault({{"kek", "keychain"}, {"box", "x"}});  // a vault from a Mac: not offered here
  EXPECT_EQ(ss::backend_label(), "a machine-locked key file");
  vv::test::TempDir stores_dir;
  FakeKeyStores stores(stores_dir.path());
  ScopedPath path(stores.bin());
  ScopedEnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent"));
  // The vault on disk still names a provider that this system lacks, so the label comes from the
  // chain, whose first usable entry is now the keyring.
  EXPECT_EQ(ss::backend_label(), "your login keyring (Secret Service)");
  // A tag that this system knows takes precedence over the chain, even though the keyring is still
  // available.
  write_vault({{"kek", "machine"}, {"box", "x"}});
  EXPECT_EQ(ss::backend_label(), "a machine-locked key file");
}

TEST_F(VaultTest, WithoutTheCipherNothingIsEncryptedOrMoved) {
  ss::detail::set_cipher_available_override(false);
  const Document doc = {{"enhance", {{"openai", {{"api_key", "sk-plain"}}}}}};
  Document copy = doc;
  EXPECT_FALSE(ss::is_encrypted());
  // With nowhere to put the key, blanking it would lose it, so the document goes to disk unchanged
  // and reconcile leaves it alone as well.
  EXPECT_EQ(ss::strip_for_disk(doc), doc);
  EXPECT_FALSE(ss::reconcile(copy));
  EXPECT_EQ(copy, doc);
  EXPECT_FALSE(ss::set("a", "b"));
  EXPECT_FALSE(ss::delete_("a"));
  EXPECT_FALSE(ss::get("a").has_value());
  EXPECT_TRUE(ss::names().empty());
  EXPECT_EQ(ss::vault_status(), "empty");
  EXPECT_EQ(ss::backend_label(), "this device (⚠ not encrypted)");
  EXPECT_FALSE(fs::exists(vault()));
  // Removing the override brings encryption back at once, so the answer is not cached.
  ss::detail::set_cipher_available_override(std::nullopt);
  EXPECT_TRUE(ss::is_encrypted());
}

}  // namespace
