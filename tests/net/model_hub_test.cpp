// The hub client against a loopback stand-in that speaks the hub's URL layout.
#include "veltrinvoice/net/model_hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/hub_stand_in.h"
#include "support/test_env.h"

namespace hub = vv::hub;
namespace fs = std::filesystem;
using vv::test::HubStandIn;

namespace {

// Fills n bytes from a repeatable pattern, so two calls with the same arguments give equal content
// and the tests can rebuild the expected bytes at will. 7919 leaves 50 when divided by 61, so the
// offsets from seed run 0, 50, 39 and so on, and repeat after 61 bytes. A piece joined at a wrong
// offset therefore shows up in a content comparison, unless it is off by a multiple of 61.
std::string big(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 61);
  return s;
}

// repo_dir() spells out the cache folder for this id by hand, so the two must change together.
const std::string REPO = "acme/tiny-asr";

// The sizes matter to the tests below: only model.onnx (300000 bytes) is longer than the 100000
// and 65536 byte points where downloads are cut or stalled. README.md and weights.fp16.onnx are
// there to be filtered out by patterns. The five files add up to 305040 bytes.
std::map<std::string, std::string> tiny_files() {
  return {{"config.json", "{\"model_type\": \"tdnn\"}"},
          {"model.onnx", big(300000, 'a')},
          {"sub/dir/tokens.txt", "<blk> 0\na 1\n"},
          {"README.md", "# tiny"},
          {"weights.fp16.onnx", big(5000, 'q')}};
}

class HubTest : public ::testing::Test {
 protected:
  vv::test::TempDir tmp;
  HubStandIn stand_in;
  hub::HubOptions options;
  std::string commit;

  void SetUp() override {
    commit = stand_in.add_repo(REPO, tiny_files());
    options.endpoint = stand_in.endpoint();
    // Only the path is set here. The folder is left uncreated because some tests check that a
    // lookup or a listing doesn't create it.
    options.cache_dir = tmp / "hub-cache";
    options.timeout_s = 5;
  }
  fs::path repo_dir() const { return options.cache_dir / "models--acme--tiny-asr"; }
};

// The environment is passed in as a map, so these cases don't depend on the variables of the test
// process.
TEST(HubLayout, CacheRootFollowsTheHubVariables) {
  const fs::path home = "/home/u";
  struct Case {
    vv::util::Environ env;
    fs::path root;
  };
  // Each case adds a stronger variable to show the order: HF_HUB_CACHE, then
  // HUGGINGFACE_HUB_CACHE, both used as they are; then HF_HOME with "/hub" added; then
  // XDG_CACHE_HOME with "/huggingface/hub"; then the home folder's .cache. A value of only spaces
  // counts as unset, so the last case falls through three variables to /xdg. A leading "~" is
  // replaced by the home argument.
  const Case cases[] = {
      {{}, "/home/u/.cache/huggingface/hub"},
      {{{"XDG_CACHE_HOME", "/xdg"}}, "/xdg/huggingface/hub"},
      {{{"HF_HOME", "~/hf"}, {"XDG_CACHE_HOME", "/xdg"}}, "/home/u/hf/hub"},
      {{{"HUGGINGFACE_HUB_CACHE", "/legacy"}, {"HF_HOME", "/hf"}}, "/legacy"},
      {{{"HF_HUB_CACHE", "/direct"}, {"HUGGINGFACE_HUB_CACHE", "/legacy"}, {"HF_HOME", "/hf"}}, "/direct"},
      {{{"HF_HUB_CACHE", ""}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {{{"HF_HUB_CACHE", "  "}, {"HUGGINGFACE_HUB_CACHE", ""}, {"HF_HOME", " "}, {"XDG_CACHE_HOME", "/xdg"}},
       "/xdg/huggingface/hub"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::cache_root(c.env, home), c.root);
  EXPECT_EQ(hub::repo_folder_name("owner/name"), "models--owner--name");
  EXPECT_EQ(hub::repo_cache_dir("k2/zipformer-en", "/c"), fs::path("/c/models--k2--zipformer-en"));
}

TEST(HubLayout, RepoIdsPathsAndPatterns) {
  for (const char* ok : {"owner/name", "gpt2", "Org_1/Model-v2.5", "a/b"}) EXPECT_TRUE(hub::valid_repo_id(ok)) << ok;
  // An id has at most one slash, and neither part may be empty or climb out of the folder. A "--"
  // inside a part is refused because the folder name uses it as separator: own--er/x would become
  // models--own--er--x, which can't be split back with certainty.
  for (const char* bad : {"", "/name", "owner/", "a/b/c", "../x", "a/..", "own--er/x", "a/b c", "a/-b", "a/b.",
                          "a\\b"})
    EXPECT_FALSE(hub::valid_repo_id(bad)) << bad;

  // Dots are judged by whole path segment, so "a..b" is an ordinary name while ".." alone is not.
  for (const char* ok : {"model.onnx", "sub/dir/tokens.txt", ".gitattributes", "a..b/c", "onnx/cpu-int4/x.onnx"})
    EXPECT_TRUE(hub::safe_repo_path(ok)) << ok;
  // Drive letters and backslashes are refused on every platform, not only where they have a
  // meaning. Empty and "." segments are refused too, so "a//b" and "a/" don't pass as other
  // spellings of a plain path.
  for (const char* bad : {"", "../evil", "a/../../b", "/etc/passwd", "C:\\x", "c:/x", "a\\b", "a//b", "a/./b", "a/",
                          "..", "bad\nname"})
    EXPECT_FALSE(hub::safe_repo_path(bad)) << bad;

  EXPECT_TRUE(hub::matches_pattern("sub/dir/x.onnx", "*.onnx"));  // "*" crosses folders, as hub clients do
  // A pattern that ends in a slash selects everything below that folder.
  EXPECT_TRUE(hub::matches_pattern("onnx/cpu/model.onnx", "onnx/"));
  EXPECT_TRUE(hub::matches_pattern("weights.fp16.onnx", "*fp16*"));
  EXPECT_FALSE(hub::matches_pattern("README.md", "*.onnx"));
  // "[[]" is a set holding just "[", which is how a pattern names a literal bracket. Written
  // plainly, "a[1].txt" would match "a1.txt" instead.
  EXPECT_TRUE(hub::matches_pattern("a[1].txt", "a[[]1].txt"));
}

TEST_F(HubTest, SnapshotDownloadLaysOutTheHubCacheAndSecondCallFetchesNothing) {
  options.token = "hf_secret";
  hub::DownloadProgress progress;
  hub::SnapshotRequest req;
  // Leaves three of the five files: config.json, model.onnx and sub/dir/tokens.txt.
  req.ignore_patterns = {"*.md", "*fp16*"};
  req.progress = &progress;
  const fs::path snap = hub::snapshot_download(REPO, req, options);

  EXPECT_EQ(snap, repo_dir() / "snapshots" / commit);
  // The branch name is resolved through this small file, whose whole content is the commit that
  // names the snapshot folder.
  EXPECT_EQ(vv::test::read_text(repo_dir() / "refs" / "main"), commit);
  const auto files = tiny_files();
  for (const std::string name : {"config.json", "model.onnx", "sub/dir/tokens.txt"}) {
    const fs::path pointer = snap / name;
    ASSERT_TRUE(fs::is_symlink(pointer)) << name;
    const std::string content = files.at(name);
    // Blobs are named by the etag the hub gives: the SHA-256 of the content for large files, the
    // git blob id for small ones.
    const std::string etag = content.size() >= HubStandIn::LFS_THRESHOLD ? HubStandIn::sha256_hex(content)
                                                                         : HubStandIn::git_blob_id(content);
    // Links are relative to the folder they stand in. config.json needs two steps up, out of the
    // commit folder and out of snapshots; sub/dir/tokens.txt has two slashes and so needs four.
    const int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
    std::string up;
    for (int i = 0; i < depth + 2; ++i) up += "../";
    EXPECT_EQ(fs::read_symlink(pointer), fs::path(up + "blobs/" + etag)) << name;
    EXPECT_EQ(vv::test::read_text(pointer), content) << name;
  }
  EXPECT_FALSE(fs::exists(snap / "README.md"));
  EXPECT_FALSE(fs::exists(snap / "weights.fp16.onnx"));
  // A finished blob has a bare hash as its name. An extension here would be a leftover
  // ".incomplete" file.
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
    EXPECT_EQ(e.path().extension(), "") << "left-over " << e.path();

  // Only the selected files count towards progress: 22 + 300000 + 12 = 300034 bytes. The ignored
  // README.md and fp16 weights must not be in the total, or the fraction would never reach 1.
  const uint64_t expected = files.at("config.json").size() + files.at("model.onnx").size() +
                            files.at("sub/dir/tokens.txt").size();
  EXPECT_EQ(progress.bytes_total.load(), expected);
  EXPECT_EQ(progress.bytes_done.load(), expected);
  EXPECT_EQ(progress.files_done.load(), 3);
  EXPECT_EQ(progress.files_total.load(), 3);
  EXPECT_TRUE(progress.finished.load());
  EXPECT_DOUBLE_EQ(progress.fraction(), 1.0);

  // The token goes to the hub, never to the storage host the large file is served from.
  for (const auto& r : stand_in.server().requests()) {
    const bool storage = r.path.rfind("/lfs-storage/", 0) == 0;
    // Checked in both directions: a hub request without the token fails here just as a storage
    // request with it does.
    EXPECT_EQ(r.has_header("authorization"), !storage) << r.target;
    if (!storage) EXPECT_EQ(r.header("authorization").value_or(""), "Bearer hf_secret");
  }

  // A lookup that selects what was downloaded finds it, by branch or by commit; one that wants
  // the whole repository doesn't (README.md and the fp16 weights were never fetched).
  hub::SnapshotRequest same;
  same.ignore_patterns = req.ignore_patterns;
  EXPECT_EQ(hub::cached_snapshot(REPO, same, options), snap);
  same.revision = commit;
  EXPECT_EQ(hub::cached_snapshot(REPO, same, options), snap);
  // is_cached takes no patterns, so it asks about the whole repository.
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));

  // The counters are cleared so that the zero below speaks for the second call alone.
  stand_in.reset_counts();
  EXPECT_EQ(hub::snapshot_download(REPO, req, options), snap);
  EXPECT_EQ(stand_in.file_requests(), 0u);

  // Widening the selection fetches only what is new.
  req.ignore_patterns = {"*.md"};
  hub::snapshot_download(REPO, req, options);
  EXPECT_EQ(stand_in.download_requests(), 1u);
  EXPECT_TRUE(fs::is_regular_file(snap / "weights.fp16.onnx"));
}

TEST_F(HubTest, AllowPatternsAndExactFileLists) {
  hub::SnapshotRequest req;
  // "*.json" picks config.json and "sub/" picks the tokens file; a file is taken when either
  // pattern matches.
  req.allow_patterns = {"*.json", "sub/"};
  fs::path snap = hub::snapshot_download(REPO, req, options);
  EXPECT_TRUE(fs::exists(snap / "config.json"));
  EXPECT_TRUE(fs::exists(snap / "sub/dir/tokens.txt"));
  EXPECT_FALSE(fs::exists(snap / "model.onnx"));

  hub::SnapshotRequest exact;
  // An exact list adds to the same snapshot folder, since the commit is the same. model.onnx is
  // still absent because neither call asked for it.
  exact.files = std::vector<std::string>{"README.md"};
  snap = hub::snapshot_download(REPO, exact, options);
  EXPECT_TRUE(fs::exists(snap / "README.md"));
  EXPECT_FALSE(fs::exists(snap / "model.onnx"));

  // A named file the repository lacks, or patterns that select nothing, must be an error.
  // Otherwise the caller would get a snapshot path without the files it needs.
  exact.files = std::vector<std::string>{"not-there.bin"};
  EXPECT_THROW(hub::snapshot_download(REPO, exact, options), hub::HubError);
  hub::SnapshotRequest nothing;
  nothing.allow_patterns = {"*.safetensors"};
  EXPECT_THROW(hub::snapshot_download(REPO, nothing, options), hub::HubError);
}

TEST_F(HubTest, LocalOnlyNeverTouchesTheNetwork) {
  hub::SnapshotRequest local;
  local.local_only = true;
  EXPECT_THROW(hub::snapshot_download(REPO, local, options), hub::NotCachedError);
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
  EXPECT_EQ(stand_in.server().request_count(), 0u);
  // A failed lookup leaves no trace on disk, not even an empty cache folder.
  EXPECT_FALSE(fs::exists(options.cache_dir));

  hub::snapshot_download(REPO, {}, options);
  const size_t before = stand_in.server().request_count();
  EXPECT_EQ(hub::snapshot_download(REPO, local, options), repo_dir() / "snapshots" / commit);
  EXPECT_EQ(stand_in.server().request_count(), before);

  // The hub's own offline switch makes every request local-only.
  setenv("HF_HUB_OFFLINE", "1", 1);
  stand_in.add_repo("acme/new", {{"a.txt", "a"}});
  EXPECT_THROW(hub::snapshot_download("acme/new", {}, options), hub::NotCachedError);
  EXPECT_EQ(hub::snapshot_download(REPO, {}, options), repo_dir() / "snapshots" / commit);
  EXPECT_EQ(stand_in.server().request_count(), before);
  // The variable holds for the whole process. Left set, it would make the acme/new download below
  // fail.
  unsetenv("HF_HUB_OFFLINE");

  // The hub's address can also come from HF_ENDPOINT, as for other hub tools.
  setenv("HF_ENDPOINT", (stand_in.endpoint() + "/").c_str(), 1);
  hub::HubOptions from_env;
  from_env.cache_dir = options.cache_dir;
  EXPECT_EQ(from_env.resolved_endpoint(), stand_in.endpoint());
  EXPECT_NO_THROW(hub::snapshot_download("acme/new", {}, from_env));
  unsetenv("HF_ENDPOINT");

  // A snapshot whose blob went missing is not a usable snapshot.
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) fs::remove(e.path());
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
}

TEST_F(HubTest, InterruptedDownloadIsNeverReportedCachedAndResumes) {
  hub::DownloadProgress progress;
  hub::SnapshotRequest req;
  req.progress = &progress;
  // Cuts model.onnx after a third of its 300000 bytes. The other files are shorter than the limit.
  stand_in.cut_downloads_after(100000);
  EXPECT_THROW(hub::snapshot_download(REPO, req, options), hub::HubError);
  // finished is set on failure too, so code that waits on it doesn't hang after an error.
  EXPECT_TRUE(progress.finished.load());

  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
  EXPECT_FALSE(hub::is_cached(REPO, commit, options));
  hub::SnapshotRequest local;
  local.local_only = true;
  EXPECT_THROW(hub::snapshot_download(REPO, local, options), hub::NotCachedError);
  auto scanned = hub::scan_repo(REPO, options.cache_dir);
  ASSERT_TRUE(scanned);
  // A revision may be listed after the cut, but it must not be shown as complete.
  for (const auto& rev : scanned->revisions) EXPECT_FALSE(rev.complete);

  // The next call picks up where the cut left off.
  stand_in.server().clear_requests();
  hub::DownloadProgress again;
  req.progress = &again;
  const fs::path snap = hub::snapshot_download(REPO, req, options);
  bool resumed = false;
  // Bytes 0 to 99999 are already on disk, so the request starts at offset 100000. Without this
  // check, a full download from zero would pass the content comparison as well.
  for (const auto& r : stand_in.server().requests())
    if (r.header("range").value_or("") == "bytes=100000-") resumed = true;
  EXPECT_TRUE(resumed);
  EXPECT_EQ(vv::test::read_text(snap / "model.onnx"), tiny_files().at("model.onnx"));
  EXPECT_EQ(again.bytes_done.load(), again.bytes_total.load());
  EXPECT_TRUE(hub::is_cached(REPO, "main", options));
  scanned = hub::scan_repo(REPO, options.cache_dir);
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->revisions.size(), 1u);
  EXPECT_TRUE(scanned->revisions[0].complete);
}

TEST_F(HubTest, CancelFromAnotherThreadMidFile) {
  stand_in.stall_downloads_after(65536);
  hub::DownloadProgress progress;
  std::stop_source stop;
  hub::SnapshotRequest req;
  req.progress = &progress;
  req.stop = stop.get_token();
  options.timeout_s = 30;  // only the stop can end this download quickly
  // Waits until the stalled file has delivered its bytes, so the stop arrives in the middle of a
  // file. Watching finished as well ends the wait early if the download fails by itself. The
  // thread is declared after progress and stop, so it is joined before the objects it refers to
  // are destroyed.
  std::jthread poller([&] {
    vv::test::wait_until([&] { return progress.bytes_done.load() >= 65536 || progress.finished.load(); }, 10);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    hub::snapshot_download(REPO, req, options);
    ADD_FAILURE() << "not cancelled";
  } catch (const hub::HubError& e) {
    EXPECT_STREQ(e.what(), "download cancelled");
  }
  // The limit lies below the 30 second timeout, so a download that ended by timing out instead of
  // by the stop would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_GE(progress.bytes_done.load(), 65536u);
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
}

TEST_F(HubTest, UnsafeListedPathsAreRefusedBeforeAnythingIsWritten) {
  for (const std::string bad : {"../escape.txt", "a/../../escape.txt", "/etc/evil", "C:\\evil.dll", "c:/evil",
                                "ok/../../../evil"}) {
    HubStandIn hostile;
    hostile.add_repo("bad/repo", {{"fine.txt", "fine"}});
    hostile.add_listed_path("bad/repo", bad);
    hub::HubOptions o = options;
    o.endpoint = hostile.endpoint();
    try {
      hub::snapshot_download("bad/repo", {}, o);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const hub::HubError& e) {
      EXPECT_NE(std::string(e.what()).find("unsafe file path"), std::string::npos) << e.what();
    }
    EXPECT_THROW(hub::list_repo_files("bad/repo", "main", o), hub::HubError) << bad;
    // The listing also holds a harmless fine.txt. That it isn't fetched either shows that the
    // whole listing is checked before the first file is requested.
    EXPECT_FALSE(fs::exists(o.cache_dir / "models--bad--repo")) << bad;
    EXPECT_EQ(hostile.file_requests(), 0u) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
  EXPECT_FALSE(fs::exists(options.cache_dir / "escape.txt"));
}

TEST_F(HubTest, CorruptLargeFileIsNotKept) {
  const std::string content = tiny_files().at("model.onnx");
  std::string wrong = content;
  // Changes one byte and keeps the length, so a size check can't notice it; only the SHA-256 of
  // the content can.
  wrong[12345] ^= 0x55;
  stand_in.corrupt_blob(HubStandIn::sha256_hex(content), wrong);
  try {
    hub::snapshot_download(REPO, {}, options);
    ADD_FAILURE() << "corrupt file accepted";
  } catch (const hub::HubError& e) {
    EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / HubStandIn::sha256_hex(content)));
  // The partial file must go too. A later call resumes from what it finds there, and would carry
  // the wrong byte along each time.
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / (HubStandIn::sha256_hex(content) + ".incomplete")));
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
}

TEST_F(HubTest, ListingWithSizesAcrossPages) {
  // Five files don't fit on a page of two, so the client has to follow the links to further pages
  // to get the full list.
  stand_in.set_page_size(2);
  auto files = hub::list_repo_files(REPO, "main", options);
  std::map<std::string, uint64_t> sizes;
  for (const auto& f : files) sizes[f.path] = f.size;
  std::map<std::string, uint64_t> expected;
  for (const auto& [p, c] : tiny_files()) expected[p] = c.size();
  EXPECT_EQ(sizes, expected);
  for (const auto& f : files) {
    if (f.path == "model.onnx") EXPECT_EQ(f.lfs_sha256, HubStandIn::sha256_hex(tiny_files().at("model.onnx")));
    // Only large files carry a SHA-256 in the listing; for small ones the field stays empty.
    if (f.path == "config.json") EXPECT_TRUE(f.lfs_sha256.empty());
  }
  EXPECT_FALSE(fs::exists(options.cache_dir));  // listing writes nothing
}

TEST_F(HubTest, HubFailuresAreReadableErrors) {
  try {
    hub::snapshot_download("acme/missing", {}, options);
    ADD_FAILURE();
  } catch (const hub::HubError& e) {
    EXPECT_EQ(std::string(e.what()), "'acme/missing' was not found on the model hub (HTTP 404)");
  }
  EXPECT_THROW(hub::list_repo_files("acme/missing", "main", options), hub::HubError);
  EXPECT_THROW(hub::snapshot_download("../../etc", {}, options), hub::HubError);
  hub::SnapshotRequest bad_rev;
  // The revision names a file below refs, so a value that climbs out of that folder is refused
  // like a bad id.
  bad_rev.revision = "../main";
  EXPECT_THROW(hub::snapshot_download(REPO, bad_rev, options), hub::HubError);

  // Unreachable hub: nothing cached is an error; a cached snapshot is used as it is.
  hub::HubOptions offline = options;
  {
    // The server lives just long enough to be given a port. After the block nothing listens there,
    // so connecting fails without any outside network.
    vv::test::LoopbackServer gone(nullptr);
    offline.endpoint = gone.url("");
  }
  offline.timeout_s = 2;
  // The user reads the sentence every unreachable online service gets.
  try {
    hub::snapshot_download(REPO, {}, offline);
    ADD_FAILURE();
  } catch (const hub::HubUnreachableError& e) {
    const std::string why = e.what();
    // Only the start and end are compared, because the middle carries the cause of the failure.
    EXPECT_TRUE(why.starts_with("Couldn't reach Hugging Face: ")) << why;
    EXPECT_TRUE(why.ends_with(". Check your internet connection.")) << why;
  }
  const fs::path snap = hub::snapshot_download(REPO, {}, options);
  EXPECT_EQ(hub::snapshot_download(REPO, {}, offline), snap);
}

TEST_F(HubTest, DownloadThatNeverAnswersTimesOut) {
  stand_in.hang_downloads(true);
  // Far below the fixture's 5 seconds, to keep the wait short.
  options.timeout_s = 0.3;
  EXPECT_THROW(hub::snapshot_download(REPO, {}, options), hub::HubError);
  EXPECT_FALSE(hub::is_cached(REPO, "main", options));
  stand_in.hang_downloads(false);
}

TEST_F(HubTest, ScanCacheListsReposRevisionsAndSizes) {
  // The cache folder doesn't exist yet; that reads as an empty cache, not as an error.
  EXPECT_TRUE(hub::scan_cache(options.cache_dir).empty());
  hub::snapshot_download(REPO, {}, options);
  stand_in.add_repo("other/model", {{"a.txt", "alpha"}});
  hub::snapshot_download("other/model", {}, options);
  fs::create_directories(options.cache_dir / "datasets--x--y");  // not a model: ignored

  auto repos = hub::scan_cache(options.cache_dir);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].repo_id, REPO);
  EXPECT_EQ(repos[1].repo_id, "other/model");
  ASSERT_EQ(repos[0].revisions.size(), 1u);
  EXPECT_EQ(repos[0].revisions[0].commit, commit);
  EXPECT_EQ(repos[0].revisions[0].refs, std::vector<std::string>{"main"});
  EXPECT_TRUE(repos[0].revisions[0].complete);
  uint64_t total = 0;
  for (const auto& [p, c] : tiny_files()) total += c.size();
  // 305040 bytes. Refs and snapshot links add nothing, so a file isn't counted twice through its
  // link.
  EXPECT_EQ(repos[0].size_on_disk, total);  // blobs only
  EXPECT_FALSE(hub::scan_repo("nobody/here", options.cache_dir));
}

// Caches as another hub tool leaves them: it writes refs/<revision> before any file, fetches
// into "<etag>.incomplete" (or "<etag>.<random>.incomplete"), and links each file into the
// snapshot as soon as its blob is done. Each case: is the snapshot usable as it stands, and
// what does a download then fetch?
TEST_F(HubTest, CachesLeftByAnotherHubToolAreCompleteOnlyWhenEveryNeededFileResolves) {
  const auto files = tiny_files();
  auto etag = [&](const std::string& name) {
    const std::string& c = files.at(name);
    return c.size() >= HubStandIn::LFS_THRESHOLD ? HubStandIn::sha256_hex(c) : HubStandIn::git_blob_id(c);
  };
  auto blob = [&](const std::string& name) { return repo_dir() / "blobs" / etag(name); };
  auto put_ref = [&] { vv::test::write_text(repo_dir() / "refs" / "main", commit); };
  auto put_blob = [&](const std::string& name) { vv::test::write_text(blob(name), files.at(name)); };
  auto put_link = [&](const std::string& name) {
    const fs::path pointer = repo_dir() / "snapshots" / commit / name;
    fs::create_directories(pointer.parent_path());
    // create_symlink throws if the link is already there. The cases that start with a cut download
    // can use this only because that download leaves no links behind.
    fs::create_symlink(fs::relative(blob(name), pointer.parent_path()), pointer);
  };
  // The four files the request below selects, which is everything but README.md.
  const std::vector<std::string> wanted = {"config.json", "model.onnx", "sub/dir/tokens.txt", "weights.fp16.onnx"};
  auto put_file = [&](const std::string& name) {
    put_blob(name);
    put_link(name);
  };
  // What the engine asks for: the repository without its README, and the files it loads.
  hub::SnapshotRequest request;
  request.ignore_patterns = {"README.md"};
  // These patterns name what must be present when no file list was recorded. The usable cases hold
  // model.onnx in lower case, so matching has to ignore case.
  request.required = {"MODEL.onnx", "*tokens.txt"};
  // Marks a commit whose download has begun but isn't known to be whole. It is there after a cut
  // and gone once the snapshot is complete.
  const fs::path marker = repo_dir() / ".incomplete-snapshots" / commit;

  // leave builds the starting state in an empty cache, usable is what a lookup must say about it,
  // and fetched is how many downloads then complete it.
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool usable;
    size_t fetched;  // downloads that carry file bytes
  };
  const std::vector<Case> cases = {
      {"a ref and nothing else", [&] { put_ref(); }, false, 4},
      {"a ref and some links", [&] {
         put_ref();
         put_file("config.json");
         put_file("sub/dir/tokens.txt");
       }, false, 2},
      {"partial blobs, ours and another tool's", [&] {
         put_ref();
         put_file("config.json");
         put_file("sub/dir/tokens.txt");
         // A true prefix of the file, of the length a cut leaves. The other partial holds bytes
         // that aren't from the weights, so using it would break the content check. Both files
         // still cost one download each, hence 2.
         vv::test::write_text(blob("model.onnx").string() + ".incomplete", files.at("model.onnx").substr(0, 100000));
         vv::test::write_text(blob("weights.fp16.onnx").string() + ".7c2a91.incomplete", "half");
       }, false, 2},
      {"every blob but no snapshot links", [&] {
         put_ref();
         // All the bytes are here, but a lookup goes by the links. The download only has to create
         // them, so it fetches nothing.
         for (const auto& f : wanted) put_blob(f);
       }, false, 0},
      {"a whole snapshot whose file list was never recorded", [&] {
         put_ref();
         for (const auto& f : wanted) put_file(f);
       }, true, 0},
      {"a whole snapshot with a dangling link", [&] {
         put_ref();
         for (const auto& f : wanted) put_file(f);
         // The weights aren't among the required patterns, yet a link that leads nowhere makes the
         // snapshot unusable. One download repairs it.
         fs::remove(blob("weights.fp16.onnx"));
       }, false, 1},
      {"our download cut short, then finished by another tool", [&] {
         stand_in.cut_downloads_after(100000);
         EXPECT_THROW(hub::snapshot_download(REPO, request, options), hub::HubError);
         EXPECT_TRUE(fs::exists(marker));
         EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / commit)) << "no link before every blob is in place";
         put_ref();
         for (const auto& f : wanted) {
           // Keeps the blobs our cut download finished and supplies the rest, as a tool sharing
           // the cache would.
           if (!fs::exists(blob(f))) put_blob(f);
           put_link(f);
         }
         fs::remove(blob("model.onnx").string() + ".incomplete");
       }, true, 0},
      {"our download cut short, then partly continued by another tool", [&] {
         stand_in.cut_downloads_after(100000);
         EXPECT_THROW(hub::snapshot_download(REPO, request, options), hub::HubError);
         put_ref();
         put_file("config.json");
         // Our marker is still there, and the tokens file, which is required, has no link. The
         // tokens and the fp16 weights remain to be fetched.
         put_file("model.onnx");
       }, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases must not inherit blobs, links or markers from one another.
    fs::remove_all(options.cache_dir);
    c.leave();
    // Comes after leave, because the two cut cases make requests of their own that must not count.
    stand_in.reset_counts();
    hub::SnapshotRequest local = request;
    local.local_only = true;
    if (c.usable) {
      // The lookups run before the full download, which would repair the cache and hide the
      // answer.
      EXPECT_EQ(hub::cached_snapshot(REPO, request, options), repo_dir() / "snapshots" / commit);
      EXPECT_NO_THROW(hub::snapshot_download(REPO, local, options));
      EXPECT_FALSE(fs::exists(marker)) << "our marker doesn't outlive a complete snapshot";
    } else {
      EXPECT_FALSE(hub::cached_snapshot(REPO, request, options).has_value());
      EXPECT_THROW(hub::snapshot_download(REPO, local, options), hub::NotCachedError);
    }
    EXPECT_EQ(stand_in.file_requests(), 0u) << "lookups stay off the network";

    const fs::path snap = hub::snapshot_download(REPO, request, options);
    EXPECT_EQ(stand_in.download_requests(), c.fetched);
    // Read through the links, so this checks both the blob content and where each link leads.
    for (const auto& f : wanted) EXPECT_EQ(vv::test::read_text(snap / f), files.at(f)) << f;
    EXPECT_EQ(hub::cached_snapshot(REPO, request, options), snap);
    EXPECT_FALSE(fs::exists(marker));
    for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
      EXPECT_EQ(e.path().extension(), "") << "left-over partial file " << e.path();
    // Nothing more to fetch now, and the recorded file list makes a plain lookup exact too.
    stand_in.reset_counts();
    hub::snapshot_download(REPO, request, options);
    EXPECT_EQ(stand_in.download_requests(), 0u);
    hub::SnapshotRequest everything;
    EXPECT_FALSE(hub::cached_snapshot(REPO, everything, options).has_value()) << "README.md was never fetched";
  }
}

TEST_F(HubTest, ScanCountsFinishedBlobsOnly) {
  hub::snapshot_download(REPO, {}, options);
  uint64_t total = 0;
  for (const auto& [p, c] : tiny_files()) total += c.size();
  // Both names of partial files are tried, 10000 bytes in all. The size must stay at 305040, not
  // 315040.
  vv::test::write_text(repo_dir() / "blobs" / "0123abcd.incomplete", std::string(7000, 'p'));
  vv::test::write_text(repo_dir() / "blobs" / "0123abcd.x1y2.incomplete", std::string(3000, 'p'));
  vv::test::write_text(repo_dir() / ".incomplete-snapshots" / "feedface", "feedface");
  auto scanned = hub::scan_repo(REPO, options.cache_dir);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->size_on_disk, total);
}

TEST(HubTls, DownloadsOverHttpsWithTheTestCa) {
  vv::test::TempDir tmp;
  vv::test::TestCa ca(tmp / "ca");
  HubStandIn secure(ca.server);
  secure.add_repo(REPO, tiny_files());
  hub::HubOptions o;
  o.endpoint = secure.endpoint();
  o.cache_dir = tmp / "cache";
  // The test authority isn't known to the system, so the client has to be told to accept it.
  o.ca_file = ca.ca_file.string();
  const fs::path snap = hub::snapshot_download(REPO, {}, o);
  EXPECT_EQ(vv::test::read_text(snap / "model.onnx"), tiny_files().at("model.onnx"));
  // A storage address that would drop to plain HTTP is refused before any byte moves.
  HubStandIn plain;
  plain.add_repo(REPO, tiny_files());
  // Set before acme/other is added. The hub itself still speaks HTTPS; only the address it gives
  // for large files is plain HTTP.
  secure.set_storage_base(plain.endpoint());
  secure.add_repo("acme/other", {{"big.bin", big(4096, 'k')}});
  try {
    hub::snapshot_download("acme/other", {}, o);
    ADD_FAILURE() << "downgrade accepted";
  } catch (const hub::HubError& e) {
    EXPECT_NE(std::string(e.what()).find("insecure"), std::string::npos) << e.what();
  }
  // No request at all reached the plain server, so the refusal comes before the client contacts
  // it.
  EXPECT_EQ(plain.server().request_count(), 0u);

  o.ca_file.clear();
  // The first cache folder already holds a complete snapshot of this repository. Since a call that
  // can't reach the hub may return a cached snapshot, reusing that folder could turn the expected
  // error into a success.
  o.cache_dir = tmp / "cache2";
  setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  EXPECT_THROW(hub::snapshot_download(REPO, {}, o), hub::HubError);
  // Clears the process-wide setting so that later tests don't inherit it.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
