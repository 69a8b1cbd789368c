// The update check: version rules, asset choice, signature, age, major line and the stamps,
// then the whole check against an update host on loopback HTTPS with a key made at test time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_keystores.h"
#include "support/log_files.h"
#include "support/test_env.h"
#include "support/update_fixtures.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/update/updater.h"

namespace vv::updater {
namespace {

using test::Reply;

// Lines logged since `from` that end with `text` at `level`.
int logged(size_t from, const std::string& level, const std::string& text) {
  // Callers take the log's line count before the step under test and pass it as `from`, so lines
  // left by earlier tests or loop rounds are not counted.
  const auto lines = test::process_log_lines();
  int n = 0;
  // The length test has to come before the compare: for a line shorter than `text` the unsigned
  // subtraction would wrap to a huge position, and compare would throw.
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("[" + level) != std::string::npos && lines[i].size() >= text.size() &&
        lines[i].compare(lines[i].size() - text.size(), text.size(), text) == 0)
      ++n;
  return n;
}

TEST(UpdateVersions, ParseCompareAndFolderSafeText) {
  using V = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  // Parsing does not fail on odd text. A part without leading digits counts as 0, missing parts
  // are 0, parts after the third are dropped, and a number too large for 64 bits stops at
  // INT64_MAX. "1.5.0/../x" therefore still parses as 1.5.0, which is why the text itself needs
  // the separate check below.
  const std::pair<const char*, V> parsed[] = {
      {" v1.4.0-beta.2+build.7 ", {1, 4, 0}}, {"1.4", {1, 4, 0}}, {"1.x.3", {1, 0, 3}}, {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}}, {"v", {0, 0, 0}}, {"1..2", {1, 0, 2}}, {"../../x", {0, 0, 0}}, {"VV2.0.1", {2, 0, 1}},
      {"1.5.0/../x", {1, 5, 0}}, {"99999999999999999999.1", {INT64_MAX, 1, 0}},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(parse_version(text), want) << text;

  EXPECT_TRUE(is_newer("1.4.1", "1.4.0"));
  EXPECT_TRUE(is_newer("2.0.0", "1.99.99"));
  EXPECT_FALSE(is_newer("1.4.0", "1.4.0"));
  EXPECT_FALSE(is_newer("v1.4.0", "1.4.0"));
  EXPECT_FALSE(is_newer("1.5.0-beta.1", "1.5.0"));  // a suffix has no order of its own
  EXPECT_FALSE(is_newer("1.3.9", "1.4.0"));

  // Here the text is judged, not the number: separators, spaces, line ends, non-ASCII letters and
  // empty parts are refused even where parse_version finds a usable number. Length is bounded too,
  // with 64 characters accepted and 65 refused.
  const std::string ok[] = {"1.5.0", "v1.5.0", "1.5.0-beta.1+build.7", "2", std::string(64, '1')};
  for (const std::string& v : ok) EXPECT_TRUE(version_text_ok(v)) << v;
  const std::string bad[] = {"", ".", "1..2", "../../x", "1.5.0/x", "1.5.0\\x", "1.5 0", "1.5.0\n", "\u00e4",
                             std::string(65, '1')};
  for (const std::string& v : bad) EXPECT_FALSE(version_text_ok(v)) << v;
}

TEST(UpdateAssets, ChoiceFollowsThePreferenceAndRefusesMistypedFields) {
  // Each platform entry carries one defect. The Linux installer has an empty URL and must be
  // passed over, the Windows portable is a string where an object belongs, and the macOS entry is
  // a list.
  const Json manifest = Json::parse(R"({"assets": {
      "linux-x86_64": {"installer": {"url": ""}, "deb": {"url": "https://h/a.deb", "sha256": "AB", "size": 12.7},
                       "portable": {"url": "https://h/a.tar.gz"}},
      "windows-amd64": {"installer": {"url": "https://h/setup.exe", "size": 5}, "portable": "not an object"},
      "macos-arm64": ["dmg"]}})");
  auto deb = select_asset(manifest, "linux-x86_64");
  ASSERT_TRUE(deb);
  EXPECT_EQ(deb->kind, "deb");
  EXPECT_EQ(deb->url, "https://h/a.deb");
  EXPECT_EQ(deb->sha256, "AB");
  // A fractional size is cut, not rounded: 12.7 becomes 12.
  EXPECT_EQ(deb->size, 12);
  // The same platform gives another kind under this preference: the deb is usable but is not
  // chosen, and the portable archive is. Its missing hash and size come back as "" and 0, not as a
  // failure.
  auto portable = select_asset(manifest, "linux-x86_64", SELFUPDATE_PREFERENCE);
  ASSERT_TRUE(portable);
  EXPECT_EQ(portable->kind, "portable");
  EXPECT_EQ(portable->sha256, "");
  EXPECT_EQ(portable->size, 0);
  EXPECT_EQ(select_asset(manifest, "windows-amd64", SELFUPDATE_PREFERENCE)->kind, "installer");
  EXPECT_FALSE(select_asset(manifest, "macos-arm64"));
  EXPECT_FALSE(select_asset(manifest, "linux-aarch64"));
  EXPECT_FALSE(select_asset(Json::object(), "linux-x86_64"));
  // An empty list under "assets" counts as having no assets, while the non-empty list below is a
  // type error and throws.
  EXPECT_FALSE(select_asset(Json::parse(R"({"assets": []})"), "linux-x86_64"));

  EXPECT_THROW(select_asset(Json::parse(R"({"assets": ["linux-x86_64"]})"), "linux-x86_64"), UpdateError);
  // A size given as text is refused and not converted, even though "12" would read as a number.
  EXPECT_THROW(select_asset(Json::parse(R"({"assets": {"p": {"portable": {"url": "https://h/x", "size": "12"}}}})"), "p"),
               UpdateError);
}

TEST(UpdateAssets, OnlyHttpsOnTheAllowedHost) {
  // The host is compared whole and without regard to case, with any user name and port left out of
  // the comparison. That is why dl.example.evil fails although it begins with the allowed name.
  const std::pair<const char*, bool> cases[] = {
      {"https://dl.example/a.zip", true},       {"HTTPS://DL.EXAMPLE:8443/a.zip", true},
      {"https://user@dl.example/a.zip", true},  {"http://dl.example/a.zip", false},
      {"https://other.example/a.zip", false},   {"https://dl.example.evil/a.zip", false},
      {"ftp://dl.example/a.zip", false},        {"https:///a.zip", false},
      {"dl.example/a.zip", false},              {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(asset_url_ok(url, "dl.example"), ok) << url;
  // An empty allowed host lifts the host rule only; the scheme must still be https.
  EXPECT_TRUE(asset_url_ok("https://anywhere.example/a.zip", ""));
  EXPECT_FALSE(asset_url_ok("http://anywhere.example/a.zip", ""));
}

TEST(UpdateSignature, OnlyTheExactBytesUnderTheRightKeyVerify) {
  test::SigningKey key, other;
  const std::string body = R"({"version": "1.5.0"})";
  const std::string sig = key.sign_b64(body);
  EXPECT_TRUE(verify_manifest(body, sig, key.public_b64()));
  EXPECT_TRUE(verify_manifest(body, "  " + sig + "\r\n", key.public_b64()));
  // Characters outside the alphabet are skipped, as the signature's text form allows.
  std::string spaced = sig;
  spaced.insert(10, " \xff\t");
  EXPECT_TRUE(verify_manifest(body, spaced, key.public_b64()));

  std::string flipped = body;
  // Flipping the lowest bit turns the 'e' of "version" into 'd', so the body stays well-formed
  // text and differs from the signed one by a single bit.
  flipped[3] ^= 1;
  EXPECT_FALSE(verify_manifest(flipped, sig, key.public_b64()));
  EXPECT_FALSE(verify_manifest(body, sig, other.public_b64()));
  EXPECT_FALSE(verify_manifest(body, other.sign_b64(body), key.public_b64()));
  // Four base64 characters carry three bytes, so 84 of them give 21 groups and 63 bytes, one short
  // of a full 64-byte signature.
  EXPECT_FALSE(verify_manifest(body, sig.substr(0, 84), key.public_b64()));  // 63 bytes
  EXPECT_FALSE(verify_manifest(body, "", key.public_b64()));
  EXPECT_FALSE(verify_manifest(body, "!!!!", key.public_b64()));
  EXPECT_FALSE(verify_manifest(body, sig, ""));
  // Keys of 31 and 33 bytes sit on either side of the 32 a public key needs; both must give false
  // and not throw.
  EXPECT_FALSE(verify_manifest(body, sig, test::base64(std::string(31, 'k'))));
  EXPECT_FALSE(verify_manifest(body, sig, test::base64(std::string(33, 'k'))));
}

TEST(UpdateAge, FourHundredWholeDaysIsTheLimit) {
  const double now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  // The clock is passed in, so these results do not depend on the day the test runs.
  auto stale = [&](const std::string& date) { return _manifest_stale(Json{{"pub_date", date}}, now); };
  EXPECT_FALSE(stale("2025-12-11T09:00:00Z"));          // 400 days and 23 hours
  EXPECT_TRUE(stale("2025-12-10T08:00:00Z"));           // 401 days
  EXPECT_TRUE(stale("2025-12-10"));                     // a date alone is midnight UTC
  EXPECT_TRUE(stale(" 2025-12-10T10:00:00+02:00 "));    // 08:00 UTC
  // The age is counted in whole days and must exceed 400. This date is 08:00:01 UTC, so the age is
  // 400 days, 23 hours, 59 minutes and 59 seconds, which still counts as 400.
  EXPECT_FALSE(stale("2025-12-10T10:00:01+02:00"));     // one second younger
  EXPECT_TRUE(stale("2025-12-10T08:00:00"));            // no zone: UTC
  EXPECT_FALSE(stale("2030-01-01T00:00:00Z"));          // the future
  // A date that cannot be read, is no real calendar day or has the wrong type counts as not stale,
  // so a missing pub_date alone does not stop an update.
  for (const char* fresh : {"", "   ", "yesterday", "2025-13-01", "2025-02-30", "2025-12-10T25:00:00Z", "1999"})
    EXPECT_FALSE(stale(fresh)) << fresh;
  EXPECT_FALSE(_manifest_stale(Json{{"pub_date", 12}}, now));
  EXPECT_FALSE(_manifest_stale(Json::object(), now));
}

TEST(UpdateFeedUrls, TheMajorLineLivesBesideLatestJsonOnly) {
  // The line's address is made by replacing a last path segment that is exactly latest.json. With
  // a query, another file name or a longer name ending the same way there is no line address, and
  // the result is empty.
  EXPECT_EQ(_major_line_url("https://h/feed/latest.json", 1), "https://h/feed/latest-1.json");
  EXPECT_FALSE(_major_line_url("https://h/feed/latest.json?x=1", 1));
  EXPECT_FALSE(_major_line_url("https://h/feed/stable.json", 1));
  EXPECT_FALSE(_major_line_url("https://h/feed/mylatest.json", 1));
}

TEST(UpdateStamps, ThrottleSkipAndTheirJunk) {
  // All cases use an interval of 86400 seconds. With now at 1000000, a check at 913600 is exactly
  // 86400 old and due again, while one at 999000 is only 1000 seconds old.
  const double now = 1'000'000;
  struct Case {
    const char* cfg;
    bool due;
  } cases[] = {
      {R"({})", true},
      {R"({"update_last_check": 999000})", false},
      {R"({"update_last_check": 913600})", true},  // exactly the interval
      {R"({"update_last_check": "not a number"})", true},
      {R"({"update_last_check": "999999"})", false},
      {R"({"auto_update_check": false})", false},
      {R"({"auto_update_check": 0})", false},
      {R"({"updates_blocked": true})", false},
      {R"({"updates_blocked": true, "auto_update_check": true})", false},
  };
  // A stamp written as numeric text is honoured, and one that is no number counts as never
  // checked. The switch also accepts 0 as off, and updates_blocked wins even when
  // auto_update_check is true.
  for (const Case& c : cases) EXPECT_EQ(should_auto_check(Json::parse(c.cfg), 86400, now), c.due) << c.cfg;

  Json cfg = Json::object();
  mark_checked(cfg, 1234.5);
  EXPECT_EQ(cfg["update_last_check"], 1234.5);
  EXPECT_FALSE(should_auto_check(cfg, 3600, 1234.5 + 3599));
  skip_version(cfg, "1.5.0");
  EXPECT_TRUE(is_skipped(cfg, "1.5.0"));
  // Skipping compares the text, not the parsed version, so "v1.5.0" is not covered by a skip of
  // "1.5.0" although both parse alike.
  EXPECT_FALSE(is_skipped(cfg, "v1.5.0"));
  EXPECT_FALSE(is_skipped(Json::object(), "1.5.0"));
}

TEST(UpdateFeedSeam, ATestProgramTakesTheFeedFromTheEnvironmentKeyIncluded) {
  // This first feed is the baseline and needs the VELTRINVOICE_TEST_UPDATE variables unset when
  // the test starts. The last line of the test checks that leaving the scope brings it back.
  const UpdateFeed plain = build_feed();
  EXPECT_EQ(plain.manifest_url, UPDATE_MANIFEST_URL);
  EXPECT_EQ(plain.public_key, UPDATE_PUBLIC_KEY);
  EXPECT_EQ(plain.asset_host, UPDATE_ASSET_HOST);
  {
    test::ScopedEnvVar url{"VELTRINVOICE_TEST_UPDATE_URL", std::string("https://127.0.0.1:1/latest.json")};
    // A variable that is set but empty still replaces the key. The host variable further down
    // behaves differently: empty there means the built-in host stays.
    test::ScopedEnvVar key{"VELTRINVOICE_TEST_UPDATE_KEY", std::string()};
    const UpdateFeed aimed = build_feed();
    EXPECT_EQ(aimed.manifest_url, "https://127.0.0.1:1/latest.json");
    // An empty key swapped in still verifies nothing: every fetch fails before a request.
    EXPECT_EQ(aimed.public_key, "");
    EXPECT_THROW(fetch_manifest(aimed), UpdateError);
    // Assets come from the built-in host unless the environment names another.
    EXPECT_EQ(aimed.asset_host, UPDATE_ASSET_HOST);
    EXPECT_FALSE(asset_url_ok("https://elsewhere.example/VeltrinVoice.tar.gz", aimed.asset_host));
    test::ScopedEnvVar empty_host{"VELTRINVOICE_TEST_UPDATE_ASSET_HOST", std::string()};
    EXPECT_EQ(build_feed().asset_host, UPDATE_ASSET_HOST);
    // This sets the same variable a second time. Destructors run in reverse order, so this guard
    // ends before empty_host and the two unwind one after the other.
    test::ScopedEnvVar host{"VELTRINVOICE_TEST_UPDATE_ASSET_HOST", std::string("127.0.0.1")};
    EXPECT_EQ(build_feed().asset_host, "127.0.0.1");
  }
  EXPECT_EQ(build_feed().manifest_url, UPDATE_MANIFEST_URL);
}

// The program an install ships links no feed seam: none of its variable names is in it. The
// test program, which links the seam, shows that the search finds them where they are.
TEST(UpdateFeedSeam, ThePackagedProgramCarriesNone) {
  const std::string shipped = test::read_bytes(test::packaged_exe());
  const std::string self = test::read_bytes("/proc/self/exe");
  // An empty or cut-off read would contain none of the names and let the search below pass for
  // nothing, so the size is checked first and ends the test.
  ASSERT_GT(shipped.size(), 100000u);
  for (const char* name : {"VELTRINVOICE_TEST_UPDATE_URL", "VELTRINVOICE_TEST_UPDATE_KEY",
                           "VELTRINVOICE_TEST_UPDATE_ASSET_HOST", "VELTRINVOICE_TEST_UPDATE_CA_FILE"}) {
    EXPECT_EQ(shipped.find(name), std::string::npos) << name;
    EXPECT_NE(self.find(name), std::string::npos) << name;
  }
}

// ---- The check against a real update host ------------------------------------------------------

class UpdateCheck : public ::testing::Test {
 protected:
  // Builds the body only; signing is left to the caller, so a test can pair it with a wrong
  // signature. The installer always has a usable URL of its own, which lets a test see that the
  // portable asset was the one chosen.
  std::string manifest(const std::string& version, const std::string& asset_url, const std::string& pub_date = "") {
    Json m = {{"version", version}, {"notes", "Faster.\nSmaller."}};
    if (!pub_date.empty()) m["pub_date"] = pub_date;
    m["assets"] = {{"linux-x86_64",
                    {{"installer", {{"url", host.url("/dl/setup.run")}}},
                     {"portable", {{"url", asset_url}, {"sha256", std::string(64, 'a')}, {"size", 1234}}}}}};
    return m.dump();
  }
  std::string asset(const std::string& name) { return host.url("/dl/" + name); }
  // Runs the check as version 1.4.0 unless told otherwise, trusting only the fixture's key. A
  // failed check throws out of here; use failure() where the message is what matters.
  std::optional<UpdateInfo> check(const std::string& current = "1.4.0") {
    return check_for_update(current, host.feed(key), "linux-x86_64");
  }
  // The message of the check's failure, or "" when it did not fail.
  std::string failure(const UpdateFeed& feed) {
    // An empty result covers both an offered update and none at all, so it proves only that
    // nothing was thrown.
    try {
      check_for_update("1.4.0", feed, "linux-x86_64");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The order of these members matters: host is built from a path under tmp, so tmp must come
  // first, and it is then also destroyed last.
  test::TempDir tmp;
  test::SigningKey key;
  test::UpdateHost host{tmp / "ca"};
};

TEST_F(UpdateCheck, AVerifiedNewerManifestGivesTheUpdateWithItsPortableAsset) {
  const std::string body = manifest("1.5.0", asset("app-1.5.0.tar.gz"), "2099-01-01T00:00:00Z");
  host.put_signed("/feed/latest.json", body, key);
  auto info = check();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "1.5.0");
  EXPECT_EQ(info->notes, "Faster.\nSmaller.");
  EXPECT_EQ(info->pub_date, "2099-01-01T00:00:00Z");
  EXPECT_EQ(info->asset_kind, "portable");
  EXPECT_EQ(info->asset_url, asset("app-1.5.0.tar.gz"));
  EXPECT_EQ(info->asset_sha256, std::string(64, 'a'));
  EXPECT_EQ(info->asset_size, 1234);
  EXPECT_EQ(info->manifest, Json::parse(body));

  const auto seen = host.server().requests();
  // Exactly one request for the manifest and one for its signature, in that order. The assertion
  // ends the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/feed/latest.json");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[1].path, "/feed/latest.json.sig");
  EXPECT_EQ(seen[1].header("accept"), "text/plain");
  for (const auto& r : seen) EXPECT_EQ(r.header("user-agent"), "VeltrinVoice/1.4.0 (+auto-update)");

  // Not newer: the same version, with or without a "v".
  EXPECT_FALSE(check("1.5.0"));
  host.put_signed("/feed/latest.json", manifest("v1.4.0", asset("a.tar.gz")), key);
  EXPECT_FALSE(check());
}

TEST_F(UpdateCheck, ANewMajorDefersToANewerReleaseOfTheRunningLine) {
  // This offer stays in place for every case; only the line manifest changes. The running version
  // is 1.4.0, so its line is major 1.
  host.put_signed("/feed/latest.json", manifest("2.0.0", asset("app-2.0.0.zip")), key);
  struct Case {
    // 1.4.2 wins because it is newer than 1.4.0 and still major 1. 1.4.0 is not newer, and 2.0.1
    // is newer but of the wrong major, so both leave the offer at 2.0.0.
    const char* line;  // the version latest-1.json offers; "" when it is missing
    const char* want;
    const char* want_asset;
  } cases[] = {
      {"1.4.2", "1.4.2", "app-1.4.2.zip"},
      {"1.4.0", "2.0.0", "app-2.0.0.zip"},
      {"2.0.1", "2.0.0", "app-2.0.0.zip"},
      {"", "2.0.0", "app-2.0.0.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (*c.line) host.put_signed("/feed/latest-1.json", manifest(c.line, asset(std::string("app-") + c.line + ".zip")), key);
    else host.remove("/feed/latest-1.json");
    const size_t before = test::process_log_lines().size();
    auto info = check();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, c.want);
    EXPECT_EQ(info->asset_url, asset(c.want_asset));
    if (!*c.line)
      EXPECT_EQ(logged(before, "INFO", "No major-line manifest at " + host.url("/feed/latest-1.json") +
                                           " (HTTP error 404) — offering the new major"),
                1);
  }
  // A line manifest under another key is no line at all.
  test::SigningKey stranger;
  // The same version as in the first case, which won there under the right key, so the signature
  // alone decides the outcome here. The bad line does not fail the check; the new major is offered
  // instead.
  host.put_signed("/feed/latest-1.json", manifest("1.4.2", asset("app-1.4.2.zip")), stranger);
  EXPECT_EQ(check()->version, "2.0.0");
}

TEST_F(UpdateCheck, EveryBadFeedFailsBeforeAFieldIsRead) {
  // Not JSON and not an object, so a failure that names the signature shows nothing was parsed.
  const std::string junk = "[not json";
  const std::string good = manifest("1.5.0", asset("a.zip"));
  std::string flipped = good;
  // The version now reads 9.5.0: still valid JSON and newer than the running one, so nothing but
  // the signature stands in its way.
  flipped[good.find("1.5.0")] = '9';
  test::SigningKey stranger;
  const std::string verify_failed = "update manifest signature verification failed";
  // The sizes sit right at the caps. A signature is 88 characters in base64, so 937 spaces make
  // 1025 bytes and fail, while 936 newlines make 1024 and pass. The manifest cap is 1048576 bytes,
  // and one more fails. The padding is whitespace, harmless to both base64 and JSON, so only the
  // length can matter.
  struct Case {
    const char* what;
    std::string body, sig;
    std::string want;
  } cases[] = {
      {"a flipped byte", flipped, key.sign_b64(good), verify_failed},
      {"another key", good, stranger.sign_b64(good), verify_failed},
      {"junk under a bad signature", junk, stranger.sign_b64(junk), verify_failed},
      {"a signature with a blank line around it", good, "\n" + key.sign_b64(good) + "\n\n", ""},
      {"a 1,025-byte signature", good, key.sign_b64(good) + std::string(1025 - 88, ' '),
       "update manifest signature could not be fetched: update response exceeded size cap"},
      {"exactly 1,024 bytes of signature", good, key.sign_b64(good) + std::string(1024 - 88, '\n'), ""},
      {"a 1,048,577-byte manifest", good + std::string(1048577 - good.size(), ' '), "", "update response exceeded size cap"},
      {"exactly 1,048,576 bytes of manifest", good + std::string(1048576 - good.size(), ' '), "", ""},
      {"signed junk", junk, key.sign_b64(junk), "update manifest is not valid JSON"},
      {"a signed list", "[1, 2]", key.sign_b64("[1, 2]"), "update manifest is not a JSON object"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty sig in the table means the body is signed as it stands, padding included.
    if (c.sig.empty()) c.sig = key.sign_b64(c.body);
    // Body and signature are put up separately because put_signed would always make them match.
    host.put("/feed/latest.json", Reply::json(200, c.body));
    host.put("/feed/latest.json.sig", Reply::text(200, c.sig));
    const std::string got = failure(host.feed(key));
    // Failures are compared by their beginning, since a message may go on with details. Success
    // needs its own branch: the empty string is a prefix of every message, so the prefix test
    // would pass on any failure.
    if (c.want.empty()) EXPECT_EQ(got, "");
    else EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }

  // A key that cannot verify anything refuses before any request.
  host.server().clear_requests();
  // The table covers no key, a blank one, one of 31 bytes and one that is not base64. Either
  // message is accepted, as what counts is the refusal and the request count of zero below.
  for (const std::string& bad_key : {std::string(), std::string("  "), test::base64(std::string(31, 'k')), std::string("!!")}) {
    UpdateFeed feed = host.feed(key);
    feed.public_key = bad_key;
    const std::string got = failure(feed);
    EXPECT_TRUE(got == "no update-signing key is configured — refusing to use an unsigned update manifest" ||
                got == "the update-signing key is malformed")
        << got;
  }
  EXPECT_EQ(host.server().request_count(), 0u);

  // No feed, no request.
  UpdateFeed none = host.feed(key);
  // An empty address means updates are not set up: the check returns nothing and does not throw,
  // unlike the key faults above.
  none.manifest_url.clear();
  EXPECT_FALSE(check_for_update("1.4.0", none, "linux-x86_64"));
  EXPECT_EQ(host.server().request_count(), 0u);
}

TEST_F(UpdateCheck, AVerifiedManifestStillOffersNothingOldUnusableOrOffHost) {
  // Every body here gets a valid signature, so each refusal comes from the content. The check must
  // end quietly with no update, not with an exception.
  struct Case {
    const char* what;
    std::string body;
    // "1..2" parses as 1.0.2, older than the running 1.4.0, yet its warning is still expected, so
    // the text is judged whether or not the number is newer. "9.0.0/../../x" parses as 9.0.0 and
    // would count as newer, so there the text rule is what stops it. The localhost case is refused
    // because hosts are compared by name.
    std::string warning;  // "" when none is expected
  } cases[] = {
      {"401 days old", manifest("1.5.0", asset("a.zip"), "2000-01-01T00:00:00Z"),
       "Update manifest is older than 400 days (pub_date='2000-01-01T00:00:00Z') — ignoring it; a signed-but-stale "
       "manifest can be a replayed feed hiding newer releases"},
      {"an http asset", manifest("1.5.0", "http://127.0.0.1/a.zip"),
       "Update 1.5.0 rejected: asset URL is not an allowed HTTPS host ('http://127.0.0.1/a.zip')"},
      {"a foreign host", manifest("1.5.0", host.url("/dl/a.zip", "localhost")),
       "Update 1.5.0 rejected: asset URL is not an allowed HTTPS host ('" + host.url("/dl/a.zip", "localhost") + "')"},
      {"no entry for this platform", R"({"version": "1.5.0", "assets": {"windows-amd64": {"portable": {"url": "https://127.0.0.1/a.zip"}}}})",
       "Update 1.5.0 available but no asset for this platform (linux-x86_64)"},
      {"a version that climbs out", manifest("../../x", asset("a.zip")), ""},
      {"a version with a double dot", manifest("1..2", asset("a.zip")),
       "Update manifest names an unusable version ('1..2') — ignoring it"},
      {"a version that hides a path", manifest("9.0.0/../../x", asset("a.zip")),
       "Update manifest names an unusable version ('9.0.0/../../x') — ignoring it"},
      {"just a v", manifest("v", asset("a.zip")), ""},
      {"no version", R"({"assets": {}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.put_signed("/feed/latest.json", c.body, key);
    const size_t before = test::process_log_lines().size();
    EXPECT_FALSE(check());
    // An empty warning means the log is not looked at for that case. Otherwise the line must
    // appear exactly once.
    if (!c.warning.empty()) EXPECT_EQ(logged(before, "WARNING", c.warning), 1);
  }
  // Mistyped fields fail the check outright.
  host.put_signed("/feed/latest.json", R"({"version": "1.5.0", "assets": "linux-x86_64"})", key);
  EXPECT_EQ(failure(host.feed(key)), "update manifest 'assets' is not an object");
  host.put_signed("/feed/latest.json",
                  R"({"version": "1.5.0", "assets": {"linux-x86_64": {"portable": {"url": "https://127.0.0.1/a", "size": "9"}}}})",
                  key);
  EXPECT_EQ(failure(host.feed(key)), "update manifest asset size is not a number");
}

TEST_F(UpdateCheck, ARedirectMayMoveTheFeedButNeverOffHttps) {
  // This server would answer with an otherwise acceptable manifest, so its request count of zero
  // shows that the redirect was refused before any contact.
  test::LoopbackServer plain([&](const test::SeenRequest&) { return Reply::json(200, manifest("1.5.0", asset("a.zip"))); });
  host.put("/feed/latest.json", Reply::redirect(302, plain.url("/feed/latest.json")));
  EXPECT_EQ(failure(host.feed(key)), "refusing redirect from https to insecure http://");
  EXPECT_EQ(plain.request_count(), 0u);

  // Another HTTPS place is fine: the signature, not the host, is what is trusted.
  host.put_signed("/mirror/latest.json", manifest("1.5.0", asset("a.zip")), key);
  // The manifest and its signature are fetched separately, so both need the redirect. The asset
  // URL inside the manifest keeps the feed's own host, because the host rule for assets still
  // applies after a move.
  host.put("/feed/latest.json", Reply::redirect(302, host.url("/mirror/latest.json", "localhost")));
  host.put("/feed/latest.json.sig", Reply::redirect(302, host.url("/mirror/latest.json.sig", "localhost")));
  EXPECT_EQ(check()->version, "1.5.0");
}

}  // namespace
}  // namespace vv::updater
