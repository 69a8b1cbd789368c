// Role routing and stream repair, checked on real runs of the built program.
#include "veltrinvoice/launcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_env.h"

namespace vv {
namespace {

using launcher::Role;
using launcher::route_role;

TEST(RouteRole, FirstMatchingRuleWins) {
  struct Case {
    std::optional<std::string> role;
    std::vector<std::string> args;
    Role expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, Role::Desktop},
      {"enhance_worker", {"--mcp"}, Role::EnhanceWorker},
      {"enhance_worker", {"--await-capture"}, Role::EnhanceWorker},
      {std::nullopt, {"--mcp", "--await-capture"}, Role::StdioConnector},
      {std::nullopt, {"--await-capture", "--mcp"}, Role::StdioConnector},
      {std::nullopt, {"x", "--mcp"}, Role::StdioConnector},
      {"mcp", {}, Role::StdioConnector},
      {"MCP", {}, Role::Desktop},
      {" mcp", {}, Role::Desktop},
      {"Enhance_Worker", {}, Role::Desktop},
      {"await_capture", {}, Role::AwaitCapture},
      {std::nullopt, {"--timeout", "3", "--await-capture"}, Role::AwaitCapture},
      {"await_capture", {"--mcp"}, Role::StdioConnector},
      {std::nullopt, {"--MCP", "-mcp", "--mcp=1"}, Role::Desktop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_role(c.role, c.args), c.expected)
        << "role=" << c.role.value_or("<unset>") << " args=" << testing::PrintToString(c.args);
  }
}

// What each role proves about itself on a real run.
enum class Seen { Worker, Connector, Await, Desktop };

struct RunCase {
  const char* name;
  std::optional<std::string> role;
  std::vector<std::string> args;
  Seen expected;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RoleRun : public testing::TestWithParam<RunCase> {};

Seen observe(const RunCase& c, const test::TempDir& home) {
  util::Environ env = test::isolated_env(home.path());
  if (c.role) env["VELTRINVOICE_ROLE"] = *c.role;
  std::vector<std::string> argv{test::source_exe()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  // The desktop app runs until asked to quit: keep dropping quit.request until it has gone.
  const auto profile = home.path() / ".config" / "VeltrinVoice" / "dev";
  test::Child child(argv, env, home.path() / "logs");
  // Each role answers its own protocol on standard input; the child here has none (null
  // device), so the worker and connector end at once, the await connector refuses.
  std::optional<int> code = child.wait(3.0);
  if (!code) {
    std::filesystem::create_directories(profile);
    for (int i = 0; i < 100 && !code; ++i) {
      test::write_text(profile / "quit.request", "quit\n");
      code = child.wait(0.3);
    }
  }
  EXPECT_TRUE(code.has_value()) << c.name << ": did not end";
  const std::string out = child.stdout_text();
  const std::string err = child.stderr_text();
  if (err.find("VeltrinVoice is running") != std::string::npos) {
    EXPECT_EQ(code.value_or(-1), 0) << c.name;
    return Seen::Desktop;
  }
  if (code == 2 && out.find("\"app_down\"") != std::string::npos) return Seen::Await;
  EXPECT_EQ(code.value_or(-1), 0) << c.name << " stderr: " << err;
  return out.empty() ? Seen::Worker : Seen::Connector;
}

// Runs a role with a request line on standard input and returns its output.
util::RunResult run_with_input(const RunCase& c, const test::TempDir& home, const std::string& input) {
  util::RunOptions opts;
  opts.env = test::isolated_env(home.path());
  if (c.role) (*opts.env)["VELTRINVOICE_ROLE"] = *c.role;
  opts.stdin_text = input;
  opts.timeout_s = 20;
  std::vector<std::string> argv{test::source_exe()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return util::run(argv, opts);
}

TEST_P(RoleRun, EachRoleIsEnteredAndEndsWithItsExitCode) {
  const RunCase& c = GetParam();
  test::TempDir home;
  Seen seen = observe(c, home);
  if (seen == Seen::Worker || seen == Seen::Connector) {
    // Tell the worker from the connector by the protocol each one answers.
    auto r = run_with_input(c, home, "{\"jsonrpc\": \"2.0\", \"id\": 5, \"method\": \"ping\", \"cmd\": \"ping\"}\n");
    ASSERT_TRUE(r.ok()) << r.err;
    auto reply = nlohmann::json::parse(r.out);
    seen = reply.contains("jsonrpc") ? Seen::Connector : Seen::Worker;
    if (seen == Seen::Worker) EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["id"], 5);
  }
  EXPECT_EQ(static_cast<int>(seen), static_cast<int>(c.expected)) << c.name;
  // Routed roles never create the per-user folder or a log of their own.
  if (c.expected != Seen::Desktop) {
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "VeltrinVoice")) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, RoleRun,
    testing::Values(RunCase{"worker_beats_mcp_switch", "enhance_worker", {"--mcp"}, Seen::Worker},
                    RunCase{"mcp_switch", std::nullopt, {"--mcp"}, Seen::Connector},
                    RunCase{"mcp_beats_await", std::nullopt, {"--mcp", "--await-capture"}, Seen::Connector},
                    RunCase{"mcp_role", "mcp", {}, Seen::Connector},
                    RunCase{"await_switch", std::nullopt, {"--await-capture"}, Seen::Await},
                    RunCase{"await_role_without_switch", "await_capture", {}, Seen::Await},
                    RunCase{"upper_case_role_is_desktop", "MCP", {}, Seen::Desktop},
                    RunCase{"blank_before_role_is_desktop", " mcp", {}, Seen::Desktop},
                    RunCase{"no_role_is_desktop", std::nullopt, {}, Seen::Desktop}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(Launcher, ClosedStandardStreamsDoNotFail) {
  test::TempDir home;
  util::RunOptions opts;
  opts.env = test::isolated_env(home.path());
  opts.timeout_s = 20;
  // The connector writes its answer to a closed standard output; the await connector writes
  // its refusal there. Neither may fail because of it.
  auto r = util::run({"/bin/sh", "-c", "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' | \"$0\" --mcp >&- 2>&-",
                      test::source_exe()},
                     opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = util::run({"/bin/sh", "-c", "\"$0\" --await-capture >&- 2>&- <&-", test::source_exe()}, opts);
  EXPECT_EQ(r.exit_code, 2) << r.err;
}

}  // namespace
}  // namespace vv
