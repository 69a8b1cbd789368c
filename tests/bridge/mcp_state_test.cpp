// The bridge's state file as connectors read it: which records count, the stopped record the
// app leaves at quit, the update marker it must not overwrite, and a folder it can't write.
#include "veltrinvoice/bridge/mcp_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/log_files.h"
#include "support/special_files.h"
#include "support/test_env.h"
#include "veltrinvoice/core/paths.h"

namespace vv::mcp_bridge {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Wall-clock seconds with a fraction, the same scale the record's ts uses; one reading before a
// write and one after bracket the stamp between them.
double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// gtest builds a fresh fixture for each test, so each body starts with its own home and no state
// file left by an earlier one. Tests that expect a missing file or folder at the start depend on
// that.
class McpState : public ::testing::Test {
 protected:
  test::PrivateHome home_;
};

TEST_F(McpState, TheFileLivesInThePerUserFolder) {
  EXPECT_EQ(state_path(), _user_app_dir() / "mcp-bridge.json");
}

TEST_F(McpState, OnlyAnObjectWithAnIntegerPortIsARecord) {
  EXPECT_FALSE(read_state());  // no file
  // One text for the file and whether it should count as a record.
  struct Case {
    const char* text;
    bool record;
  };
  // The port has to be a JSON integer, not merely something convertible to one: the string
  // "27181", the boolean true and 27181.5 all fail. Token, pid, version and status may be absent.
  const Case cases[] = {
      {R"({"port": 27181, "token": "t", "pid": 5, "version": "1.4.0", "status": "running"})", true},
      {R"({"port": 27181})", true},
      {R"({"port": 27181, "status": "what"})", true},  // the status is not judged here
      {R"({"port": "27181", "status": "running"})", false},
      {R"({"port": true})", false},
      {R"({"port": 27181.5})", false},
      {R"({"status": "running"})", false},
      {R"([{"port": 27181}])", false},
      {R"(27181)", false},
      {R"({"port": 27181, "token": "t)", false},  // caught half-written
      {"", false},
      {"\xff\xfe{", false},
  };
  // Each pass overwrites the file of the pass before. An accepted record must equal the whole
  // parsed text, so unknown or missing fields come back exactly as they stand in the file.
  for (const Case& c : cases) {
    test::write_text(state_path(), c.text);
    auto got = read_state();
    EXPECT_EQ(got.has_value(), c.record) << c.text;
    if (got) EXPECT_EQ(*got, *util::parse_json(c.text));
  }
  // A folder, or a file far larger than any record, is no record either.
  fs::remove(state_path());
  // An empty folder now sits at the file's own path; being empty, it can be taken away again by
  // the plain remove that follows the check.
  fs::create_directories(state_path());
  EXPECT_FALSE(read_state());
  fs::remove(state_path());
  // Valid JSON with an integer port, so nothing but its length of over 100,000 bytes can be the
  // reason for refusing it.
  test::write_text(state_path(), R"({"port": 27181, "pad": ")" + std::string(100000, 'x') + "\"}");
  EXPECT_FALSE(read_state());
}

TEST_F(McpState, TheStoppedRecordIsWrittenInItsOrderOwnerOnlyAndWithoutAToken) {
  // The earlier record differs from the new one in port, pid, version and status and carries a
  // token, so anything carried over from it would show in the checks below.
  test::write_text(state_path(), R"({"port": 27190, "token": "secret-token", "pid": 1, "version": "1.3.0", "status": "running"})");
  const double before = epoch_now();
  write_stopped_state(27181, "1.4.0");
  const std::string text = test::read_text(state_path());
  // The record is one line with no line break, not even at its end.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  const Json rec = *util::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // This order is not alphabetical, so the comparison also relies on Json keeping keys in the
  // order they have in the file. An extra key, such as a token, would fail it too.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "status", "pid", "version", "ts"}));
  EXPECT_EQ(rec["port"], 27181);
  EXPECT_EQ(rec["status"], "stopped");
  EXPECT_EQ(rec["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(rec["version"], "1.4.0");
  ASSERT_TRUE(rec["ts"].is_number_float());
  // The stamp lies between the reading taken before the write and one taken now, which shows it is
  // in seconds and was made during the call.
  EXPECT_GE(rec["ts"].get<double>(), before);
  EXPECT_LE(rec["ts"].get<double>(), epoch_now());
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in st_mode and leaves the permissions: read
  // and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A stopped record still reads back as a record; telling the statuses apart is left to the
  // callers of read_state.
  EXPECT_EQ(read_state(), rec);
}

TEST_F(McpState, AMissingFolderIsCreatedAndAnUpdatingRecordIsLeftAlone) {
  // Without this precondition the write below would not show that the folder gets created.
  ASSERT_FALSE(fs::exists(_user_app_dir()));
  write_stopped_state(27182, "1.4.0");
  EXPECT_EQ((*read_state())["status"], "stopped");

  // The pid and version differ from what a stopped record would hold, and the final check compares
  // the raw text, so even a rewrite with equal fields but other spacing would fail.
  const std::string updating =
      R"({"port": 27182, "token": "t", "pid": 9, "version": "1.3.0", "status": "updating", "tools_rev": "0123456789ab"})";
  test::write_text(state_path(), updating);
  write_stopped_state(27182, "1.4.0");
  EXPECT_EQ(test::read_text(state_path()), updating);
}

TEST_F(McpState, AFailureIsLoggedNeverRaised) {
  // Counts the matching warnings in the log at the moment it is called. The log may already hold
  // lines, so the checks compare against a count taken first instead of expecting fixed numbers.
  const auto warnings = [] {
    int n = 0;
    for (const auto& line : test::process_log_lines())
      if (line.find("[WARNING ]") != std::string::npos &&
          line.find("mcp: could not write the stopped marker: ") != std::string::npos)
        ++n;
    return n;
  };
  const int before = warnings();
  // Where the file should go there is a folder with something in it: it can't be replaced.
  fs::create_directories(state_path());
  test::write_text(state_path() / "keep", "");
  EXPECT_NO_THROW(write_stopped_state(27181, "1.4.0"));
  // Exactly one more line: a failed write must neither stay silent nor log twice.
  EXPECT_EQ(warnings(), before + 1);
  // And where the per-user folder should be there is a file.
  fs::remove_all(_user_app_dir());
  // With a plain file in the folder's place, the folder can't be created, so the failure comes at
  // an earlier step than in the case above.
  test::write_text(_user_app_dir(), "not a folder");
  EXPECT_NO_THROW(write_stopped_state(27181, "1.4.0"));
  EXPECT_EQ(warnings(), before + 2);
}


TEST_F(McpState, TheRunningRecordIsOwnerOnlyFromCreationAndInItsOrder) {
  write_state(27181, "tok-1", "1.4.0", STATE_RUNNING, "0019d52969ee");
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Comparing the whole text pins key order, spacing and the missing final line break at once. The
  // pid is spliced in because it changes with each run.
  EXPECT_EQ(test::read_text(state_path()),
            R"({"port": 27181, "token": "tok-1", "pid": )" + std::to_string(::getpid()) +
                R"(, "version": "1.4.0", "status": "running", "tools_rev": "0019d52969ee"})");
  // No fingerprint: no key. An earlier 0644 file is tightened before the token goes in.
  ASSERT_EQ(::chmod(state_path().c_str(), 0644), 0);
  // Status and fingerprint are left to their defaults: the expected text below still says running,
  // and tools_rev is absent rather than empty or null.
  write_state(27182, "tok-2", "1.4.0");
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_text(state_path()),
            R"({"port": 27182, "token": "tok-2", "pid": )" + std::to_string(::getpid()) +
                R"(, "version": "1.4.0", "status": "running"})");
}

TEST_F(McpState, TheTokenNeverGoesThroughALinkOrIntoAFifo) {
  // Here only the message is matched, not the level, and it is the wording for the state file, not
  // the one for the stopped marker.
  const auto warnings = [] {
    int n = 0;
    for (const auto& line : test::process_log_lines())
      if (line.find("mcp: could not write state file: ") != std::string::npos) ++n;
    return n;
  };
  const int before = warnings();
  fs::create_directories(_user_app_dir());
  const fs::path elsewhere = home_ / "elsewhere.txt";
  test::write_text(elsewhere, "untouched");
  // The link points at a file that exists and is writable, so a write that followed it would
  // succeed and replace "untouched" with the token.
  fs::create_symlink(elsewhere, state_path());
  write_state(27181, "secret", "1.4.0");
  EXPECT_EQ(test::read_text(elsewhere), "untouched");
  fs::remove(state_path());
  // Opening a FIFO for writing normally waits until somebody reads it, and opening one for reading
  // waits for a writer. Both calls must come back regardless.
  test::make_fifo(state_path());
  EXPECT_TRUE(test::finishes_despite_fifo(state_path(), [] { write_state(27181, "secret", "1.4.0"); }));
  EXPECT_TRUE(test::finishes_despite_fifo(state_path(), [] { EXPECT_FALSE(read_state()); }));
  // One warning for the link and one for the FIFO; the refused read adds none.
  EXPECT_EQ(warnings(), before + 2);
  fs::remove(state_path());
  // The device never reaches an end, so a reader that followed the link and read until end of file
  // would not return.
  fs::create_symlink("/dev/zero", state_path());
  EXPECT_FALSE(read_state());
}

TEST_F(McpState, MarkingAnUpdateKeepsEverythingElse) {
  mark_state_updating();
  EXPECT_FALSE(fs::exists(state_path()));  // no file: none is made
  write_state(27181, "tok", "1.4.0", STATE_RUNNING, "abcdefabcdef");
  const std::string running = test::read_text(state_path());
  mark_state_updating();
  std::string expected = running;
  // Nine characters are replaced: the seven letters of running and its two quotes. Everything
  // else, token and fingerprint included, must stay byte for byte.
  expected.replace(expected.find("\"running\""), 9, "\"updating\"");
  EXPECT_EQ(test::read_text(state_path()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A switched-off bridge leaves the marker; so does the quit; the next start clears it.
  clear_state_unless_updating();
  // Both calls run against the same marker, so the unchanged text below covers the two of them
  // together; only clear_stale_markers then removes it.
  write_stopped_state(27181, "1.4.0");
  EXPECT_EQ(test::read_text(state_path()), expected);
  clear_stale_markers();
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(McpState, StaleMarkersAndWhenAConnectorExits) {
  struct Case {
    const char* text;
    bool cleared;
  };
  // Updating and stopped records are removed. A running record, one without a status and a torn
  // file all stay.
  const Case cases[] = {
      {R"({"port": 1, "status": "updating"})", true},
      {R"({"port": 1, "status": "stopped", "ts": 5})", true},
      {R"({"port": 1, "status": "running", "token": "t"})", false},
      {R"({"port": 1})", false},
      {"{torn", false},
  };
  for (const Case& c : cases) {
    test::write_text(state_path(), c.text);
    clear_stale_markers();
    EXPECT_EQ(!fs::exists(state_path()), c.cleared) << c.text;
  }
  const double start = 1000.0;
  struct Exit {
    const char* record;
    std::optional<std::string> expected;
  };
  // For a stopped record the ts must be a number strictly later than start: with start 1000,
  // 1000.5 means exit while 1000 and 999 do not. An updating record means exit whatever its ts,
  // even 1 or none.
  const Exit exits[] = {
      {R"({"port": 1, "status": "updating", "ts": 1})", "updating"},
      {R"({"port": 1, "status": "updating"})", "updating"},
      {R"({"port": 1, "status": "stopped", "ts": 1000.5})", "stopped"},
      {R"({"port": 1, "status": "stopped", "ts": 1000})", std::nullopt},
      {R"({"port": 1, "status": "stopped", "ts": 999})", std::nullopt},
      {R"({"port": 1, "status": "stopped"})", std::nullopt},
      {R"({"port": 1, "status": "stopped", "ts": "2000"})", std::nullopt},
      {R"({"port": 1, "status": "running", "ts": 2000})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Exit& e : exits) EXPECT_EQ(state_says_exit(*util::parse_json(e.record), start), e.expected) << e.record;
  // No record at all gives no reason to exit, the same answer as for a record that names none.
  EXPECT_EQ(state_says_exit(std::nullopt, start), std::nullopt);
}

}  // namespace
}  // namespace vv::mcp_bridge
