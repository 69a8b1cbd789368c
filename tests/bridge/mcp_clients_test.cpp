// The client ledger and the small settings helpers around the bridge: tokens and free ports.
#include "veltrinvoice/bridge/mcp_clients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "support/test_env.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/paths.h"

namespace vv::mcp_bridge {
namespace {

using util::Json;

// Dereferences the parse result unchecked, so the text must be valid JSON; the torn and empty
// inputs further down go through files instead.
Json clients_j(const char* text) { return *util::parse_json(text); }

// Each row coerces one value and compares the result as dumped text, which also pins key order and
// number form: an integer last of 5 has to come out as 5.0.
TEST(McpLedger, CoercionTable) {
  struct Case {
    Json value;
    std::optional<std::string> entry;  // the coerced entry as text, or junk
  };
  // In the second row 2.9 is cut to 2 and 1e12 is capped at 10000000. The rest goes: -1 is
  // negative, 0.5 cuts to 0, true and "4" are not numbers, and bogus is no known tool although its
  // count is fine. A calls value that is not an object becomes an empty one, while a bad last
  // rejects the whole entry.
  const Case cases[] = {
      {1700000000.5, R"({"last": 1700000000.5, "calls": {}})"},
      {clients_j(R"({"last": 5, "calls": {"get_last_capture": 3, "bogus": 5, "ask_voice": -1, "list_windows": 2.9,
             "await_capture": 1e12, "focus_window": true, "show_capture": "4", "request_capture": 0.5}})"),
       R"({"last": 5.0, "calls": {"get_last_capture": 3, "list_windows": 2, "await_capture": 10000000}})"},
      {clients_j(R"({"last": 1e308, "calls": [1]})"), R"({"last": 1e+308, "calls": {}})"},
      {clients_j(R"({"last": -3})"), R"({"last": -3.0, "calls": {}})"},
      {true, std::nullopt},
      {false, std::nullopt},
      {"1700000000", std::nullopt},
      {Json(), std::nullopt},
      {clients_j(R"({"last": true})"), std::nullopt},
      {clients_j(R"({"last": "5"})"), std::nullopt},
      {clients_j(R"({"calls": {}})"), std::nullopt},
      {clients_j(R"([5])"), std::nullopt},
      {Json(NAN), std::nullopt},
      {clients_j(R"({"last": {"nested": [1, {"x": null}]}})"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = _coerce_client_entry(c.value);
    EXPECT_EQ(got.has_value(), c.entry.has_value()) << util::dump_json(c.value);
    // Both sides must hold a value before either is dereferenced; a mismatch in presence was
    // already reported by the check above.
    if (got && c.entry) EXPECT_EQ(util::dump_json(*got), *c.entry);
  }
  // JSON text has no spelling for NaN, so this entry is built in code rather than parsed.
  Json nan_last = Json::object();
  nan_last["last"] = NAN;
  EXPECT_FALSE(_coerce_client_entry(nan_last));
  EXPECT_EQ(client_last_seen(clients_j(R"({"last": 7})")), 7.0);
  EXPECT_FALSE(client_last_seen(true));
  EXPECT_EQ(client_calls_total(clients_j(R"({"last": 7, "calls": {"ask_voice": 2, "list_windows": 3}})")), 5);
  EXPECT_EQ(client_calls_total("junk"), 0);
}

class McpLedgerFile : public ::testing::Test {
 protected:
  test::PrivateHome home_;
};

TEST_F(McpLedgerFile, LoadMergesCleanedNamesAndDropsJunk) {
  EXPECT_EQ(load_clients(), Json::object());  // no file
  // Nothing readable, torn text and valid JSON that is not an object all load as an empty ledger
  // instead of raising an error.
  for (const char* junk : {"", "{torn", "[1, 2]", "42", "null"}) {
    test::write_text(clients_path(), junk);
    EXPECT_EQ(load_clients(), Json::object()) << junk;
  }
  // Three keys clean to Claude and merge: last is the largest of 100, 200 and 150, ask_voice adds
  // up to 2 + 1 = 3, and list_windows stays 4. The key made of a control and a zero-width
  // character has no name left and is dropped, as are the entries whose values cannot be coerced.
  test::write_text(clients_path(), R"({
      "Claude": 100,
      "Claude\t": {"last": 200, "calls": {"ask_voice": 2}},
      " Claude ": {"last": 150, "calls": {"ask_voice": 1, "list_windows": 4}},
      "\u0001\u200b": 300,
      "Cursor": true,
      "Zed": "yesterday",
      "Old": {"last": 50}})");
  const Json ledger = load_clients();
  EXPECT_EQ(util::dump_json(ledger),
            R"({"Claude": {"last": 200.0, "calls": {"ask_voice": 3, "list_windows": 4}}, "Old": {"last": 50.0, "calls": {}}})");
}

TEST_F(McpLedgerFile, SaveKeepsTheNewestTwentyOwnerOnly) {
  Json ledger = Json::object();
  // The last values run from 1000 to 1024, so with room for twenty entries client-5 (1005) is the
  // oldest one kept and client-4 the newest one dropped.
  for (int i = 0; i < 25; ++i) ledger["client-" + std::to_string(i)] = Json{{"last", 1000 + i}};
  ledger["junk"] = true;
  save_clients(ledger);
  struct stat st {};
  ASSERT_EQ(::stat(clients_path().c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json saved = *util::parse_json(test::read_text(clients_path()));
  ASSERT_EQ(saved.size(), CLIENTS_CAP);
  // Relies on Json keeping keys in file order; sorted by name, client-10 would come first.
  EXPECT_EQ(saved.begin().key(), "client-24");  // newest first
  EXPECT_FALSE(saved.contains("client-4"));
  EXPECT_TRUE(saved.contains("client-5"));
  EXPECT_FALSE(saved.contains("junk"));
  EXPECT_EQ(saved["client-5"], clients_j(R"({"last": 1005.0, "calls": {}})"));
}

TEST_F(McpLedgerFile, RecordingActivity) {
  Json ledger = Json::object();
  // The result is true when the name is new to the ledger and false on later activity, whatever
  // the method.
  EXPECT_TRUE(record_activity(ledger, "Claude", "tools/list", 10.0));
  EXPECT_EQ(util::dump_json(ledger["Claude"]), R"({"last": 10.0, "calls": {}})");
  EXPECT_FALSE(record_activity(ledger, "Claude", "await_capture", 20.0));
  EXPECT_FALSE(record_activity(ledger, "Claude", "await_capture", 30.0));
  // A method that is not a tool call moves last to 40 but adds no count, so await_capture stays at
  // 2.
  EXPECT_FALSE(record_activity(ledger, "Claude", "initialize", 40.0));
  EXPECT_EQ(util::dump_json(ledger["Claude"]), R"({"last": 40.0, "calls": {"await_capture": 2}})");
  ledger["Old"] = 5;  // the older form is upgraded on touch
  EXPECT_FALSE(record_activity(ledger, "Old", "ask_voice", 50.0));
  EXPECT_EQ(util::dump_json(ledger["Old"]), R"({"last": 50.0, "calls": {"ask_voice": 1}})");
  save_clients(ledger);
  const Json loaded = load_clients();
  EXPECT_EQ(loaded.begin().key(), "Old");  // newest first
  // Equality after the round trip shows that recording already leaves entries in the form that
  // saving and loading produce.
  EXPECT_EQ(loaded["Old"], ledger["Old"]);
  EXPECT_EQ(loaded["Claude"], ledger["Claude"]);
}

TEST(McpTokens, UrlSafeAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = new_token();
    EXPECT_EQ(t.size(), 43u);
    // npos means no character falls outside the URL-safe set, so padding with an equals sign would
    // fail here too.
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so 50 entries mean that no token repeated.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(server_name(true), "veltrinvoice");
  EXPECT_EQ(server_name(false), "veltrinvoice-dev");
}

TEST(McpFreePort, SkipsTheScrcpyRangeAndTheOtherProfile) {
  // The expectations below name 27200 as the first port offered past the skipped range, which
  // holds only while it is free.
  if (!loopback_port_free(27200)) GTEST_SKIP() << "27200 is in use on this machine";
  // Stays -1 if the port could not be opened here, so that close is called only on a socket this
  // test owns.
  int holder = -1;
  try {
    holder = open_loopback_listener(27182);
  } catch (const std::exception&) {
    // Something else holds 27182 already: it is taken either way.
  }
  // With 27182 taken the search does not try 27183 but jumps to 27200.
  EXPECT_EQ(find_free_port(27182), 27200);
  EXPECT_EQ(find_free_port(27190), 27200);  // a preferred port in the range is skipped itself
  if (holder >= 0) ::close(holder);
  // The port may still belong to another process after the close, so this is checked only when it
  // is really free.
  if (loopback_port_free(27182)) EXPECT_EQ(find_free_port(27182), 27182);
  // Near the ends of the range nothing outside 1024..65535 is offered.
  auto low = find_free_port(1000);
  // Stops the test on an empty result, since the next line dereferences it.
  ASSERT_TRUE(low);
  EXPECT_GE(*low, 1024);
  // 65535 is the last port there is, so finding nothing is accepted as well.
  auto high = find_free_port(65535);
  if (high) EXPECT_LE(*high, 65535);
}

}  // namespace
}  // namespace vv::mcp_bridge
