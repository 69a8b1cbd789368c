// The verified download against an update host on loopback HTTPS: names, digests, caps,
// progress, redirects, and no file left behind by any failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/test_env.h"
#include "support/update_fixtures.h"
#include "veltrinvoice/update/updater.h"

namespace vv::updater {
namespace {

namespace fs = std::filesystem;
using test::Reply;

TEST(DownloadNames, TheRawLastSegmentOrTheFallback) {
  // The query and fragment go before the path is split: in the first row, splitting at the last
  // slash first would yield "z". A backslash separates as well, while a name with a colon, a dot
  // name or an empty one gives the fallback. `%2F` is not decoded, so it cannot turn into a
  // separator.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/1.5.0/app-windows-amd64.zip?sig=abc&x=/y#frag/z", "app-windows-amd64.zip"},
      {"https://h/1.5.0/app.zip#x?y", "app.zip"},
      {"https://h/1.5.0/..", "VeltrinVoice-update"},
      {"https://h/1.5.0/.", "VeltrinVoice-update"},
      {"https://h/1.5.0/", "VeltrinVoice-update"},
      {"https://h/1.5.0/..\\..\\evil.exe", "evil.exe"},
      {"https://h/C:evil.exe", "VeltrinVoice-update"},
      {"https://h/a%2F..%2Fb.zip", "a%2F..%2Fb.zip"},  // escapes stay as they are
      {"https://h/x.zip?", "x.zip"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(_safe_asset_name(url), name) << url;
}

TEST(DownloadNames, ADigestIsSixtyFourHexDigits) {
  EXPECT_TRUE(_is_sha256(std::string(64, 'a')));
  EXPECT_TRUE(_is_sha256(std::string(64, 'F')));
  // Blanks around the digits pass this check, but the comparison after a download does not strip
  // them, as a case in EveryFailureLeavesNoFile shows.
  EXPECT_TRUE(_is_sha256("  " + std::string(64, '0') + "\n"));
  EXPECT_FALSE(_is_sha256(std::string(63, 'a')));
  EXPECT_FALSE(_is_sha256(std::string(65, 'a')));
  EXPECT_FALSE(_is_sha256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(_is_sha256(""));
}

// Starts each test with a served body, its correct digest and options that let the download
// succeed, so a test only changes the one thing it is about.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    body = std::string(200000, '\0');
    // Varied bytes make lost or reordered data show up. Only the low eight bits are kept: i = 1
    // gives 989, stored as 221.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
    digest = test::sha256_hex(body);
    host.put("/dl/app.tar.gz", body);
    opts.expected_sha256 = digest;
    opts.feed = host.feed(key);
  }
  // The download's failure text; "" when it succeeded.
  std::string failure(const std::string& url) {
    // The returned path is dropped; tests that need it call download_asset directly.
    try {
      download_asset(url, dest, opts);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // A missing folder counts as empty and is tested first, because fs::is_empty throws for a path
  // that does not exist.
  bool empty_dest() const { return !fs::exists(dest) || fs::is_empty(dest); }

  // The order of these members matters: `host` and `dest` are initialised from `tmp`, so it has to
  // be declared before them. It is also destroyed after them.
  test::TempDir tmp;
  test::SigningKey key;
  test::UpdateHost host{tmp / "ca"};
  fs::path dest = tmp / "staging" / "dl";
  std::string body, digest;
  DownloadOptions opts;
};

TEST_F(Download, StreamsHashesAndReportsProgress) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  opts.progress = [&](std::uint64_t got, std::uint64_t total) { calls.emplace_back(got, total); };
  opts.expected_sha256 = std::string(digest);
  // An upper-case digest must match too. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : opts.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path out = download_asset(host.url("/dl/app.tar.gz?token=1#part"), dest, opts);
  EXPECT_EQ(out, dest / "app.tar.gz");
  EXPECT_EQ(test::read_bytes(out), body);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
  // Progress is cumulative and strictly rising, so a repeated or empty report would fail here.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  const auto seen = host.server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "VeltrinVoice/1.4.0 (+auto-update)");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a length the total is 0 all along; an earlier file of that name is replaced.
  calls.clear();
  host.put("/dl/app.tar.gz", Reply{.body = body, .chunked = true});
  // Comparing the whole content afterwards shows that the old text was neither kept nor appended
  // to.
  test::write_text(out, "older and longer than nothing");
  download_asset(host.url("/dl/app.tar.gz"), dest, opts);
  EXPECT_EQ(test::read_bytes(out), body);
  ASSERT_FALSE(calls.empty());
  for (const auto& [got, total] : calls) EXPECT_EQ(total, 0u);
  EXPECT_EQ(calls.back().first, body.size());
}

TEST_F(Download, TheCapHoldsToTheByteAnnouncedOrNot) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "streamed" : "with a length");
    host.put("/dl/app.tar.gz", Reply{.body = body, .chunked = chunked});
    // The limit is inclusive: 200000 bytes pass with a cap of 200000 and fail with 199999.
    opts.max_bytes = body.size();
    EXPECT_EQ(failure(host.url("/dl/app.tar.gz")), "");
    // Removes the successful download, so the check below speaks only about the refused one.
    fs::remove(dest / "app.tar.gz");
    opts.max_bytes = body.size() - 1;
    // With a length the header alone is enough to refuse. A chunked body announces none, so the
    // excess is found only while counting bytes, hence the different message.
    EXPECT_EQ(failure(host.url("/dl/app.tar.gz")),
              chunked ? "update asset exceeds size cap" : "update asset exceeds size cap (Content-Length)");
    EXPECT_TRUE(empty_dest());
  }
  // A server that announces less than it has gives a short file, which fails its digest.
  host.put("/dl/app.tar.gz", Reply{.body = body}.header("Content-Length", "10"));
  // Far above the 10 bytes announced, so the cap is not what makes this download fail.
  opts.max_bytes = 100;
  const std::string got = failure(host.url("/dl/app.tar.gz"));
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(empty_dest());
}

TEST_F(Download, EveryFailureLeavesNoFile) {
  // Throws on the third report, when part of the body has already arrived. The exception must
  // reach the caller unchanged and the partial file must be gone.
  opts.progress = [n = 0](std::uint64_t, std::uint64_t) mutable {
    if (++n == 3) throw std::runtime_error("cancelled by the user");
  };
  EXPECT_EQ(failure(host.url("/dl/app.tar.gz")), "cancelled by the user");
  EXPECT_TRUE(empty_dest());
  opts.progress = nullptr;

  // `arrange` spoils one thing in an otherwise valid setup. A `want` of "*" accepts any message as
  // long as there is one.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"another digest", [&] { opts.expected_sha256 = std::string(64, 'a'); },
       "downloaded update failed sha256 verification"},
      {"the digest with blanks around it", [&] { opts.expected_sha256 = " " + digest + " "; },
       "downloaded update failed sha256 verification"},
      {"a body cut short", [&] { host.put("/dl/app.tar.gz", Reply{.body = body, .cut_after = 70000}); }, "*"},
      {"a server error", [&] { host.put("/dl/app.tar.gz", Reply::text(500, "no")); }, "HTTP Error 500: Internal Server Error"},
      {"a length that is no number",
       [&] { host.put("/dl/app.tar.gz", Reply::text(200, body).header("Content-Length", "12abc")); }, "*"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Digest and reply are restored before `arrange` runs, as changes made by the previous case
    // would otherwise carry over.
    opts.expected_sha256 = digest;
    host.put("/dl/app.tar.gz", body);
    c.arrange();
    const std::string got = failure(host.url("/dl/app.tar.gz"));
    if (c.want == "*") EXPECT_FALSE(got.empty());
    else EXPECT_EQ(got, c.want);
    EXPECT_TRUE(empty_dest());
  }
}

TEST_F(Download, RefusalsComeBeforeAnyRequestOrFile) {
  struct Case {
    const char* what;
    std::string url;
    std::string sha;
    std::string want;
  } cases[] = {
      {"http", "http://127.0.0.1:1/app.zip", digest, "refusing to download non-allowlisted asset URL: 'http://127.0.0.1:1/app.zip'"},
      {"another host", host.url("/dl/app.tar.gz", "localhost"), digest,
       "refusing to download non-allowlisted asset URL: '" + host.url("/dl/app.tar.gz", "localhost") + "'"},
      {"no digest", host.url("/dl/app.tar.gz"), "", "refusing to download update without a valid sha256"},
      {"a short digest", host.url("/dl/app.tar.gz"), digest.substr(1), "refusing to download update without a valid sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opts.expected_sha256 = c.sha;
    EXPECT_EQ(failure(c.url), c.want);
    // The fixture never creates this folder, so its absence shows that the refusal came before any
    // work on disk.
    EXPECT_FALSE(fs::exists(dest));
  }
  // Covers all four cases together, including the one that names this same server as "localhost".
  EXPECT_EQ(host.server().request_count(), 0u);

  // Checks off: any HTTPS host and no digest to compare.
  opts.expected_sha256.clear();
  opts.require_checksum = false;
  // The "localhost" URL refused above now succeeds, so the host name alone was the reason for that
  // refusal.
  opts.enforce_host = false;
  EXPECT_EQ(failure(host.url("/dl/app.tar.gz", "localhost")), "");
  EXPECT_EQ(test::read_bytes(dest / "app.tar.gz"), body);
}

TEST_F(Download, ARedirectOffTheHostFailsBeforeTheFileExists) {
  // The folder must exist beforehand to have a modification time to compare, and so that the
  // download does not create it.
  fs::create_directories(dest);
  struct stat before {};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  host.put("/dl/app.tar.gz", Reply::redirect(302, host.url("/mirror/app.tar.gz", "localhost")));
  // The target really serves the body, so following the redirect would have succeeded and been
  // noticed.
  host.put("/mirror/app.tar.gz", body);
  EXPECT_EQ(failure(host.url("/dl/app.tar.gz")),
            "refusing redirect to a non-allowed URL: '" + host.url("/mirror/app.tar.gz", "localhost") + "'");
  // Creating and removing a file would have touched the folder.
  struct stat after {};
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The nanoseconds count as well, since a file could be created and removed within the same
  // second.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(empty_dest());
  // Only the first path was asked for: the redirect target is judged before it is contacted.
  EXPECT_EQ(host.requested(), std::vector<std::string>{"/dl/app.tar.gz"});

  // On the same host a redirect is followed.
  host.put("/dl/app.tar.gz", Reply::redirect(302, host.url("/mirror/app.tar.gz")));
  EXPECT_EQ(failure(host.url("/dl/app.tar.gz")), "");
}

TEST_F(Download, ALinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path elsewhere = tmp / "elsewhere.txt";
  test::write_text(elsewhere, "keep me");
  fs::create_directories(dest);
  // The link carries the name the URL will produce, so writing through it would overwrite the file
  // outside the destination.
  fs::create_symlink(elsewhere, dest / "app.tar.gz");
  EXPECT_EQ(failure(host.url("/dl/app.tar.gz")), "refusing unsafe download path outside the destination");
  EXPECT_EQ(test::read_text(elsewhere), "keep me");
  // The path is checked before the network is used, so a refused destination costs no request.
  EXPECT_EQ(host.server().request_count(), 0u);
}

}  // namespace
}  // namespace vv::updater
