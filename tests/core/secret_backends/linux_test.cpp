#include "veltrinvoice/core/secret_backends/linux.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_keystores.h"
#include "support/test_env.h"

namespace sb = vv::secret_backends;
using vv::test::FakeKeyStores;
using vv::test::ScopedEnvVar;
using vv::test::ScopedPath;

namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  vv::test::TempDir tmp;
  FakeKeyStores stores{tmp.path()};
  ScopedPath path{stores.bin()};
  ScopedEnvVar bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent")};
};

const std::vector<std::string> kAttrs{"service", "VeltrinVoice.dev", "account", "vault-dek"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

TEST_F(SecretServiceTest, AvailableNeedsToolOnPathAndSessionBus) {
  sb::SecretServiceProvider p("VeltrinVoice.dev");
  EXPECT_EQ(p.tag, "secretservice");
  EXPECT_EQ(p.label, "your login keyring (Secret Service)");
  EXPECT_TRUE(p.available());
  {
    ScopedEnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_FALSE(p.available());
  }
  {
    ScopedEnvVar empty_bus("DBUS_SESSION_BUS_ADDRESS", std::string(""));
    EXPECT_FALSE(p.available());
  }
  {
    // PATH names a folder that holds no tools, so the lookup fails although the bus address is
    // still set.
    ScopedEnvVar no_tool("PATH", (tmp / "empty").string());
    EXPECT_FALSE(p.available());
  }
  EXPECT_TRUE(stores.calls().empty());  // availability runs nothing
}

TEST_F(SecretServiceTest, StoreHandsKeyOnStdinAndLookupReadsItBack) {
  sb::SecretServiceProvider p("VeltrinVoice.dev");
  const sb::Dek dek = sb::random_dek();
  EXPECT_EQ(p.store_dek(dek), "");
  EXPECT_EQ(p.load_dek("ignored"), dek);  // the stand-in answers with blanks and a line feed around it
  p.clear();
  EXPECT_FALSE(p.load_dek("").has_value());

  auto calls = stores.calls();
  // The calls are store, lookup, clear and the second lookup that finds nothing.
  ASSERT_EQ(calls.size(), 4u);
  const std::string b64 = sb::_b64e(dek.data(), dek.size());
  EXPECT_EQ(calls[0].argv, with({"store", "--label=VeltrinVoice"}, kAttrs));
  EXPECT_EQ(calls[0].stdin_text, b64);  // 44 ASCII characters, no line feed
  EXPECT_EQ(calls[0].stdin_text.size(), 44u);
  EXPECT_EQ(calls[1].argv, with({"lookup"}, kAttrs));
  EXPECT_EQ(calls[2].argv, with({"clear"}, kAttrs));
  // Other processes can list a command's arguments, so the key may travel on standard input only.
  for (auto& c : calls)
    for (auto& a : c.argv) EXPECT_EQ(a.find(b64), std::string::npos) << "key on a command line";

  // A packaged build and a source run keep separate items under the same label.
  sb::SecretServiceProvider packaged("VeltrinVoice");
  const sb::Dek other = sb::random_dek();
  packaged.store_dek(other);
  p.store_dek(dek);
  EXPECT_EQ(packaged.load_dek(""), other);
  EXPECT_EQ(p.load_dek(""), dek);
}

TEST_F(SecretServiceTest, LookupOutcomes) {
  // The half-second limit keeps the hang case short; the five-second bound below shows that it is
  // applied.
  sb::SecretServiceProvider p("VeltrinVoice.dev", 0.5);
  p.store_dek(sb::random_dek());
  // unavailable marks the modes in which the key may still exist, so the provider must throw. In
  // the others the tool ends without a usable key, which counts as no key at all.
  struct Case {
    const char* mode;
    bool unavailable;
  } cases[] = {{"locked", true}, {"silent-fail", false}, {"garbage", false}, {"hang", true}};
  for (const auto& c : cases) {
    stores.set_mode(c.mode);
    const auto t0 = std::chrono::steady_clock::now();
    if (c.unavailable) {
      EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable) << c.mode;
    } else {
      EXPECT_FALSE(p.load_dek("").has_value()) << c.mode;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.mode;
  }
  stores.set_mode("ok");
  stores.put_item("secret-tool", "VeltrinVoice.dev", "");  // empty output
  EXPECT_FALSE(p.load_dek("").has_value());
  // 16 bytes decode without error, but a data key has 32, so the size has to be checked after
  // decoding.
  stores.put_item("secret-tool", "VeltrinVoice.dev", sb::_b64e(sb::Bytes(16, 7)));  // base64, wrong size
  EXPECT_FALSE(p.load_dek("").has_value());

  ScopedEnvVar no_tool("PATH", (tmp / "empty").string());
  EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable);
}

TEST_F(SecretServiceTest, StoreFailuresCarryExitCodeWhenThereIsOne) {
  sb::SecretServiceProvider p("VeltrinVoice.dev", 0.5);
  stores.set_mode("store-fails");
  try {
    p.store_dek(sb::random_dek());
    ADD_FAILURE() << "store must fail";
  } catch (const sb::ProviderError& e) {
    EXPECT_EQ(e.exit_code(), 3);
  }
  // A tool stopped at the time limit never returned a code, so the error carries none.
  stores.set_mode("hang");
  try {
    p.store_dek(sb::random_dek());
    ADD_FAILURE() << "store must fail";
  } catch (const sb::ProviderError& e) {
    EXPECT_FALSE(e.exit_code().has_value());
  }
}
