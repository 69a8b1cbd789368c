// The vault on the real freedesktop Secret Service: `secret-tool` talking to gnome-keyring on a
// private session bus (dbus-run-session). The outer test starts that session and runs the
// inner test inside it; the inner test is skipped anywhere else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_keystores.h"
#include "support/test_env.h"
#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;
namespace sb = vv::secret_backends;
namespace ss = vv::secret_store;

namespace {
constexpr const char* kInnerVar = "VV_TEST_INSIDE_KEYRING_SESSION";
}

TEST(RealKeyring, VaultThroughSecretToolOnAPrivateSessionBus) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (!vv::util::which(tool)) GTEST_SKIP() << tool << " is not installed (scripts/debian-packages.txt lists it)";
  vv::test::TempDir tmp;
  auto env = vv::test::isolated_env(tmp.path());
  env[kInnerVar] = "1";
  env["XDG_CONFIG_HOME"] = (tmp / "cfg").string();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // A new login keyring with a password, unlocked, then the inner test on the same bus.
  const std::string script =
      "printf 'test-login-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97\n"
      "exec \"$1\" --gtest_filter=RealKeyring.InsideTheKeyringSession\n";
  vv::util::RunOptions opt;
  opt.env = env;
  opt.timeout_s = 60;
  auto r = vv::util::run({"dbus-run-session", "--", "bash", "-c", script, "bash", self}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

TEST(RealKeyring, InsideTheKeyringSession) {
  if (!std::getenv(kInnerVar)) GTEST_SKIP() << "runs only inside the session that the test above starts";
  ASSERT_FALSE(vv::util::getenv_opt("DBUS_SESSION_BUS_ADDRESS").value_or("").empty());
  ss::detail::reset_state();
  ASSERT_TRUE(ss::set("enhance.openai.api_key", "sk-real-keyring"));
  const auto header = ss::Document::parse(vv::test::read_text(ss::vault_path()));
  EXPECT_EQ(header["kek"], "secretservice");
  EXPECT_EQ(header["wrapper"], "");
  EXPECT_EQ(ss::backend_label(), "your login keyring (Secret Service)");

  ss::detail::reset_state();  // a new run fetches the key from the keyring again
  EXPECT_EQ(ss::vault_status(), "ok");
  EXPECT_EQ(ss::get("enhance.openai.api_key"), "sk-real-keyring");

  // The keyring holds the key as 44 characters of base64 under the documented attributes.
  auto lookup = vv::util::run({"secret-tool", "lookup", "service", ss::SERVICE, "account", "vault-dek"});
  ASSERT_TRUE(lookup.ok()) << lookup.err;
  EXPECT_EQ(lookup.out.size(), 44u);

  // Its item removed, the key is gone: the vault is unreadable and the next write reseals.
  sb::SecretServiceProvider(ss::SERVICE).clear();
  ss::detail::reset_state();
  EXPECT_EQ(ss::vault_status(), "unreadable");
  EXPECT_TRUE(ss::set("mcp.token", "after-reset"));
  EXPECT_EQ(ss::names(), (std::vector<std::string>{"mcp.token"}));
}
