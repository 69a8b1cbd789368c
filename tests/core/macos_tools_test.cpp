// The macOS command-line paths, run for real through the process runner against stand-ins on
// PATH that replay the tools' output (tests/support/fixtures/macos): `ioreg` for the machine
// id, `security` for the Keychain provider, `osascript` for the unanswered-launch notice.
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_keystores.h"
#include "support/test_env.h"
#include "support/tool_replay.h"
#include "veltrinvoice/core/secret_backends/machine.h"
#include "veltrinvoice/core/secret_backends/macos.h"
#include "veltrinvoice/core/single_instance.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
namespace sb = secret_backends;
using test::macos_fixture;
using test::ToolReplay;
using Answer = ToolReplay::Answer;

class MacTools : public ::testing::Test {
 protected:
  test::TempDir tmp;
  ToolReplay tools{tmp.path(), {"ioreg", "security", "osascript"}};
  test::ScopedPath path{tools.bin()};
};

// Long enough for a loaded machine to start a shell script, short enough for the hangs.
constexpr double kTimeout = 1.5;

// The steady clock is used so that a change of the wall clock during a run cannot distort the
// measured time.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(MacTools, IoregGivesThePlatformUuidElseTheNextSource) {
  struct Case {
    const char* name;
    Answer answer;
    std::string host;
    std::string expected;
  };
  // The fourth row prints the same tree as the first but exits with 1, so the exit code has to be
  // checked before the text is believed. The last row has no host name to fall back on and ends at
  // the fixed name.
  const std::vector<Case> cases = {
      {"normal tree", {.out = macos_fixture("ioreg-platform-expert.txt")}, "studio", "6F1D2C8A-3B4E-4F60-8172-93A4B5C6D7E8"},
      {"no IOPlatformUUID line", {.out = macos_fixture("ioreg-no-uuid.txt")}, "studio", "studio"},
      {"garbage", {.out = macos_fixture("ioreg-garbage.txt")}, "studio", "studio"},
      {"failed, though it printed the tree", {.out = macos_fixture("ioreg-platform-expert.txt"), .exit_code = 1}, "studio", "studio"},
      {"hangs past the time-out", {.hang = true}, "studio", "studio"},
      {"nothing, and no host name", {}, "", "veltrinvoice-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.answer("ioreg", c.answer);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sb::_mac_machine_id(c.host, kTimeout), c.expected);
    // The hanging row should end near kTimeout, 1.5 s. The limit of 5.0 s leaves room for a slow
    // start and still fails if the time-out is not applied.
    EXPECT_LT(seconds_since(t0), 5.0);
  }
  const auto calls = tools.calls("ioreg");
  // The call log builds up over the whole loop, so equal sizes mean one run of the tool per row:
  // no retry, and no row answered without asking.
  ASSERT_EQ(calls.size(), cases.size());
  for (const auto& call : calls) EXPECT_EQ(call.argv, (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));

  // This folder is not created, so the tool cannot be started at all, which must lead to the host
  // name just as a failed run does.
  test::ScopedEnvVar no_tools("PATH", (tmp / "nothing-here").string());
  EXPECT_EQ(sb::_mac_machine_id("studio"), "studio");
}

TEST_F(MacTools, KeychainLoadOutcomes) {
  sb::Dek key{};
  // The counting bytes 0, 1, 2 and so on must match the key held in the "found" fixture. Unlike a
  // constant fill, they also expose a decode that is shifted or out of order.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // None and Unavailable are kept apart: the first is an empty result, the second a
  // StoreUnavailable exception, so a caller can tell a missing key from a store that gave no
  // proper answer.
  enum class Want { Key, None, Unavailable };
  struct Case {
    const char* name;
    Answer answer;
    Want want;
  };
  // Exit 44 alone among the failing codes means "no item"; 36, 1 and a time-out all throw. With
  // exit 0 the output decides, and empty or undecodable text counts as no key.
  const std::vector<Case> cases = {
      {"found", {.out = macos_fixture("security-find-key.txt")}, Want::Key},
      {"no such item (44)", {.err = test::read_text(macos_fixture("security-not-found.txt")), .exit_code = 44}, Want::None},
      {"locked keychain (36)", {.err = test::read_text(macos_fixture("security-locked.txt")), .exit_code = 36}, Want::Unavailable},
      {"another code, silent", {.exit_code = 1}, Want::Unavailable},
      {"empty output", {}, Want::None},
      {"not base64", {.out = macos_fixture("security-not-base64.txt")}, Want::None},
      {"hangs", {.hang = true}, Want::Unavailable},
  };
  // One provider serves all the rows. The key is found in the first one, so a provider that
  // remembered it would fail the rows after it.
  sb::KeychainProvider p("VeltrinVoice.dev", kTimeout, kTimeout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.answer("security", c.answer);
    switch (c.want) {
      case Want::Key: EXPECT_EQ(p.load_dek(""), key); break;
      case Want::None: EXPECT_EQ(p.load_dek("ignored"), std::nullopt); break;
      case Want::Unavailable: EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable); break;
    }
  }
  // The loads above passed both "" and "ignored", yet the arguments must be identical, so the
  // value given to load_dek does not reach the command line.
  for (const auto& call : tools.calls("security"))
    EXPECT_EQ(call.argv, (std::vector<std::string>{"find-generic-password", "-a", "vault-dek", "-s", "VeltrinVoice.dev", "-w"}));

  test::ScopedEnvVar no_tools("PATH", (tmp / "nothing-here").string());
  EXPECT_THROW(p.load_dek(""), sb::StoreUnavailable);
}

TEST_F(MacTools, KeychainProbeStoreAndClear) {
  sb::KeychainProvider p("VeltrinVoice", kTimeout, kTimeout);
  // Exit codes 0 and 1 both count as a working tool, with or without output, while exit 2 and a
  // time-out do not.
  const std::pair<Answer, bool> probes[] = {
      {{.out = macos_fixture("security-help.txt")}, true},
      {{.err = "usage: security ...\n", .exit_code = 1}, true},  // answered, though not with 0
      {{.exit_code = 0}, true},
      {{.exit_code = 2}, false},
      {{.hang = true}, false},
  };
  for (const auto& [answer, available] : probes) {
    tools.answer("security", answer);
    EXPECT_EQ(p.available(), available);
  }

  // The key goes in on standard input, never among the arguments.
  sb::Dek key{};
  key.fill(7);
  const std::string b64 = sb::_b64e(key.data(), key.size());
  tools.answer("security", {});
  EXPECT_EQ(p.store_dek(key), "");
  auto calls = tools.calls("security");
  // The arguments hold only -i, which makes the tool read commands from its input. The whole
  // command is then one line ended by a newline, and its -U updates an existing item, so storing
  // twice is not a duplicate error.
  EXPECT_EQ(calls.back().argv, std::vector<std::string>{"-i"});
  EXPECT_EQ(calls.back().stdin_text, "add-generic-password -a \"vault-dek\" -s \"VeltrinVoice\" -w \"" + b64 + "\" -U\n");
  // The error carries the tool's own exit code, here 36. A run that timed out has none, so its
  // code is empty.
  const std::pair<Answer, std::optional<int>> stores[] = {
      {{.err = test::read_text(macos_fixture("security-locked.txt")), .exit_code = 36}, 36},
      {{.hang = true}, std::nullopt},
  };
  for (const auto& [answer, code] : stores) {
    tools.answer("security", answer);
    try {
      p.store_dek(key);
      // Without this line a store that wrongly succeeded would leave the try block quietly and the
      // test would pass.
      ADD_FAILURE() << "stored";
    } catch (const sb::ProviderError& e) {
      EXPECT_EQ(e.exit_code(), code);
    }
  }

  // Removal ignores every failure.
  tools.answer("security", {.err = test::read_text(macos_fixture("security-not-found.txt")), .exit_code = 44});
  // No assertion is needed, since an exception leaving clear() would fail the test by itself.
  p.clear();
  tools.answer("security", {.hang = true});
  p.clear();
  // The log is fetched again because the earlier copy stops at the successful store. It now covers
  // probes, stores and removals, and the search for the encoded key runs over all of them.
  calls = tools.calls("security");
  EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"delete-generic-password", "-a", "vault-dek", "-s", "VeltrinVoice"}));
  for (const auto& call : calls)
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find(b64), std::string::npos) << "the key on a command line";
}

TEST_F(MacTools, OsascriptIsStartedDetachedWithTheAlert) {
  util::Environ env = util::current_environ();
  env["PATH"] = tools.bin().string() + ":/usr/bin:/bin";
  tools.answer("osascript", {.linger_s = 3});  // a dialog that stays open

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(single_instance::notify_unanswered_macos(1234, env));
  EXPECT_LT(seconds_since(t0), 1.5);  // not waited for
  // The child runs on its own and may write its log entry after the launch has returned, hence the
  // polling. Waiting for this entry before the second launch also fixes which call is calls[0] and
  // which is calls[1].
  ASSERT_TRUE(test::wait_until([&] { return tools.calls("osascript").size() == 1; }, 5));
  // Both characters that are special inside an AppleScript string are here: the expected script
  // has each quote as \" and the single backslash doubled.
  const std::string odd = "say \"hi\" \\ bye";
  ASSERT_GT(util::spawn_detached(single_instance::osascript_alert_argv(odd), env), 0);
  ASSERT_TRUE(test::wait_until([&] { return tools.calls("osascript").size() == 2; }, 5));

  const auto calls = tools.calls("osascript");
  const std::string notice = single_instance::notice_text(1234, OsKind::MacOS);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{
                               "-e", "display alert \"VeltrinVoice\" message \"" + notice + "\" as warning"}));
  EXPECT_NE(notice.find("(process 1234)"), std::string::npos);
  EXPECT_NE(notice.find("Activity Monitor"), std::string::npos);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{
                               "-e", "display alert \"VeltrinVoice\" message \"say \\\"hi\\\" \\\\ bye\" as warning"}));
  for (const auto& call : calls) {
    EXPECT_EQ(call.stdin_target, "/dev/null");
    EXPECT_EQ(call.stdout_target, "/dev/null");
    EXPECT_EQ(call.stderr_target, "/dev/null");
  }

  // With no osascript to find, the launch must report false instead of claiming that a notice was
  // shown.
  env["PATH"] = (tmp / "nothing-here").string();
  EXPECT_FALSE(single_instance::notify_unanswered_macos(1234, env));
}

}  // namespace
}  // namespace vv
