// The local language-model provider: its download plan and cache check against the hub
// stand-in, and real inference with ONNX Runtime GenAI on the generated tiny models.
#include "veltrinvoice/text/local_llm.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/genai_fixtures.h"
#include "support/hub_stand_in.h"
#include "support/test_env.h"
#include "veltrinvoice/text/genai_runtime.h"

namespace vv::local_llm {
namespace {

namespace fs = std::filesystem;

// ---- Pure rules ---------------------------------------------------------------------------

TEST(LocalLlmRules, TokenBudgetGrowsWithThePromptUpToTheWindow) {
  // The expected values fit twice the prompt plus 512, capped at the context: 100 gives 2 * 100 +
  // 512 = 712, while 3000 gives 6512 and is cut to 4096. A prompt already longer than the window,
  // 600 in 512, still yields the window and not an error.
  struct Case {
    int prompt, context, budget;
  };
  for (const Case& c : std::vector<Case>{{100, 4096, 712}, {3000, 4096, 4096}, {100, 512, 512}, {0, 4096, 512},
                                         {1000, 8192, 2512}, {600, 512, 512}}) {
    EXPECT_EQ(token_budget(c.prompt, c.context), c.budget) << c.prompt << " in " << c.context;
  }
}

TEST(LocalLlmRules, ReasoningBlocksAreRemoved) {
  // Everything up to the last closing tag goes, so a second stray "</think>" takes the "b" before
  // it along. An opening tag that is never closed loses only the tag itself, because dropping the
  // rest would throw away the answer. What remains is trimmed, and may be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<think>plan it</think>\n  The answer.", "The answer."},
      {"<think>a</think>b</think> final ", "final"},
      {"<think>stray tag and text", "stray tag and text"},
      {"plain text", "plain text"},
      {"  ", ""},
      {"<think>only thinking</think>", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_reasoning(in), out) << in;
}

TEST(LocalLlmRules, ContextLengthFromTheConfigElseTheDefault) {
  test::TempDir dir;
  // Only a positive JSON number counts. Zero, negatives, a number in quotes, a wrong type at
  // either level, broken JSON and invalid UTF-8 all end in the default without an exception.
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"model": {"context_length": 512}})", 512},
      {R"({"model": {"context_length": 0}})", DEFAULT_CONTEXT},
      {R"({"model": {"context_length": -5}})", DEFAULT_CONTEXT},
      {R"({"model": {"context_length": "512"}})", DEFAULT_CONTEXT},
      {R"({"model": {}})", DEFAULT_CONTEXT},
      {R"({"model": 3})", DEFAULT_CONTEXT},
      {R"([1, 2])", DEFAULT_CONTEXT},
      {"not json {", DEFAULT_CONTEXT},
      {"\xff\xfe garbage", DEFAULT_CONTEXT},
  };
  // Each case overwrites the same file, so the length must come from what is on disk at the time
  // of the call.
  for (const auto& [text, expected] : cases) {
    test::write_text(dir / "genai_config.json", text);
    EXPECT_EQ(read_context_length(dir / "genai_config.json"), expected) << text;
  }
  EXPECT_EQ(read_context_length(dir / "missing.json"), DEFAULT_CONTEXT);
  EXPECT_EQ(read_context_length(dir.path()), DEFAULT_CONTEXT);  // a folder, not a file
}

TEST(LocalLlmRules, TheCpuBuildIsLoadedFromAFolderWithSeveralBuilds) {
  test::TempDir root;
  // The CPU build wins although "gpu" and "x" are shorter paths, so the preference for CPU is
  // applied before path length.
  for (const char* sub : {"cuda/fp16", "cpu_and_mobile/cpu-int4-rtn-block-32", "gpu", "x"})
    test::write_text(root / sub / "genai_config.json", "{}");
  EXPECT_EQ(model_folder(root.path()), root / "cpu_and_mobile/cpu-int4-rtn-block-32");
  test::TempDir flat;
  EXPECT_EQ(model_folder(flat.path()), flat.path());  // no build at all: the root itself
  test::write_text(flat / "genai_config.json", "{}");
  test::write_text(flat / "sub" / "genai_config.json", "{}");
  EXPECT_EQ(model_folder(flat.path()), flat.path());  // the shorter path among equals
}

TEST(LocalLlmRules, ChatMLFormIsExact) {
  EXPECT_EQ(chatml_prompt("Be brief.", "hi"),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

TEST(LocalLlmRules, CacheCheckNeedsTheMarkerAndWeightsTogether) {
  test::TempDir cache;
  const fs::path snap = cache / "models--owner--m" / "snapshots" / "0123abcd0123abcd0123abcd0123abcd0123abcd";
  // The config and the weights first sit in different folders of one snapshot, which must not add
  // up to a build. Once "cpu" holds both, the result is the snapshot root and not the build folder
  // inside it; choosing the build is left to model_folder.
  test::write_text(snap / "cpu" / "genai_config.json", "{}");
  test::write_text(snap / "other" / "model.onnx", "w");
  EXPECT_FALSE(cached_model_root("owner/m", cache.path()));
  test::write_text(snap / "cpu" / "model.onnx", "w");
  EXPECT_EQ(cached_model_root("owner/m", cache.path()), snap);
  EXPECT_FALSE(cached_model_root("owner/other", cache.path()));
  EXPECT_FALSE(cached_model_root("owner/m", cache / "nowhere"));
}

// ---- A build is cached only when every file its load reads is whole --------------------------

// ONNX protobuf written by hand: just enough framing for a graph whose weights live in files
// beside it (or inside it).
std::string varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. The do-while matters for zero, which still has to produce one byte.
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
// The key is the field number shifted left by three, with wire type 2 for length-delimited data in
// the low bits; field 7 gives 7 << 3 | 2 = 0x3A. Strings, raw bytes and nested messages share this
// form, so the other builders nest by passing their result in as the payload.
std::string len_field(std::uint32_t number, const std::string& payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + payload;
}
// One key/value pair of the external data list. The values are strings even for numbers, which is
// why offset and length go through std::to_string.
std::string entry(const std::string& key, const std::string& value) {
  return len_field(1, key) + len_field(2, value);
}
// A tensor whose bytes live in another file: field 8 is the name, each field 13 is one key/value
// pair, and field 14 set to 1 marks the data as external. Field 14 is a plain integer, so its key
// has wire type 0 and no length.
std::string external_tensor(const std::string& name, const std::string& location, std::uint64_t offset,
                            std::uint64_t length) {
  return len_field(8, name) + len_field(13, entry("location", location)) +
         len_field(13, entry("offset", std::to_string(offset))) + len_field(13, entry("length", std::to_string(length))) +
         varint(14 << 3) + varint(1);
}
// The counterpart with its bytes in field 9 of the graph itself, so it names no other file.
std::string inner_tensor(const std::string& name, const std::string& raw) {
  return len_field(8, name) + len_field(9, raw);
}
// Each tensor becomes an initializer, field 5 of the graph, and the graph is field 7 of the model.
// The leading pair is the IR version, field 1 with value 8.
std::string onnx_model(const std::vector<std::string>& tensors) {
  std::string graph = len_field(2, "g");
  for (const auto& t : tensors) graph += len_field(5, t);
  return varint(1 << 3) + varint(8) + len_field(7, graph);
}

TEST(LocalLlmCache, ExternalWeightsAreReadFromTheGraphFraming) {
  test::TempDir dir;
  test::write_text(dir / "split.onnx", onnx_model({inner_tensor("bias", std::string(5000, 'b')),
                                                   external_tensor("w1", "split.onnx.data", 0, 1000),
                                                   external_tensor("w2", "split.onnx.data", 1000, 3000),
                                                   external_tensor("w3", "more/extra.bin", 64, 36)}));
  // The size needed for a file is the furthest end of any tensor in it, not the sum of the
  // lengths: w2 ends at 1000 + 3000 = 4000, and w3 at 64 + 36 = 100 although only 36 bytes are
  // used. The "bias" tensor is stored inside the graph and adds no entry.
  EXPECT_EQ(onnx_external_data(dir / "split.onnx"),
            (std::map<std::string, std::uint64_t>{{"split.onnx.data", 4000}, {"more/extra.bin", 100}}));
  test::write_text(dir / "whole.onnx", onnx_model({inner_tensor("w", std::string(3000, 'w'))}));
  EXPECT_TRUE(onnx_external_data(dir / "whole.onnx").empty());
  // Files that don't parse give an empty map and no exception, the same answer as a graph without
  // external data. The caller can't tell the two apart from the result.
  for (const char* junk : {"www", "", "\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}) {
    test::write_text(dir / "junk.onnx", junk);
    EXPECT_TRUE(onnx_external_data(dir / "junk.onnx").empty()) << junk;
  }
  EXPECT_TRUE(onnx_external_data(dir / "missing.onnx").empty());
}

// The hub's cache as another hub client leaves it: blobs named by their etag (the SHA-256 for
// large files), a file still being fetched as "<etag>.incomplete" or "<etag>.<tag>.incomplete",
// and a link in the snapshot only for each finished file.
class InterruptedCache : public ::testing::Test {
 protected:
  // The order of these members matters, since they are initialized from top to bottom: files uses
  // weights, commit uses hub, repo and files, and repo_dir uses cache. Moving one above what it
  // depends on would read an object that isn't constructed yet.
  const std::string repo = "owner/llm";
  const std::string weights = std::string(4096, 'x');
  std::map<std::string, std::string> files = {
      {"cpu/genai_config.json", R"({"model": {"decoder": {"filename": "model.onnx"}, "context_length": 512}})"},
      {"cpu/model.onnx", onnx_model({external_tensor("w", "model.onnx.data", 0, 4096)})},
      {"cpu/model.onnx.data", weights},
      {"cpu/tokenizer.json", "{}"},
      {"README.md", "readme"},
  };
  test::HubStandIn hub;
  test::TempDir cache;
  std::string commit = hub.add_repo(repo, files);
  fs::path repo_dir = cache / "models--owner--llm";

  // Must name blobs the way the hub reports them, by SHA-256 from the large-file threshold up and
  // by git blob id below it. With another name the download could not match a blob already in the
  // cache to its file.
  std::string etag(const std::string& content) const {
    return content.size() >= test::HubStandIn::LFS_THRESHOLD ? test::HubStandIn::sha256_hex(content)
                                                              : test::HubStandIn::git_blob_id(content);
  }
  void put_ref() { test::write_text(repo_dir / "refs" / "main", commit); }
  // Writes the blob and then its snapshot link. The link target is relative to the link's own
  // folder, because that is where a relative symlink is resolved from. Creating a link that
  // already exists throws, so a path can be put only once per cache; a case that wants different
  // content has to skip the file first.
  void put_file(const std::string& path, const std::string& content) {
    const fs::path blob = repo_dir / "blobs" / etag(content);
    test::write_text(blob, content);
    const fs::path link = repo_dir / "snapshots" / commit / path;
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::relative(blob, link.parent_path()), link);
  }
  // An empty name skips nothing, as no file has an empty path. The skipped file gets neither blob
  // nor link, and the cases add their own leftovers afterwards.
  void put_all_but(const std::string& skipped) {
    put_ref();
    for (const auto& [path, content] : files)
      if (path != skipped) put_file(path, content);
  }
};

TEST_F(InterruptedCache, OnlyAWholeBuildCounts) {
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"every file in place", [&] { put_all_but(""); }, true},
      {"cut off in the middle of the weights",
       [&] {
         put_all_but("cpu/model.onnx.data");
         test::write_text(repo_dir / "blobs" / (etag(weights) + ".incomplete"), weights.substr(0, 1500));
       },
       false},
      {"cut off there by a client that tags its partial files",
       [&] {
         put_all_but("cpu/model.onnx.data");
         test::write_text(repo_dir / "blobs" / (etag(weights) + ".a1b2c3.incomplete"), weights.substr(0, 10));
       },
       false},
      {"weights linked but shorter than the graph says",
       [&] {
         // The blob is named after its own shortened content and the link resolves, so nothing but
         // the size gives it away: 4000 bytes where the graph needs 0 + 4096.
         put_all_but("cpu/model.onnx.data");
         put_file("cpu/model.onnx.data", weights.substr(0, 4000));
       },
       false},
      {"the model file the config names is missing", [&] { put_all_but("cpu/model.onnx"); }, false},
      {"a link whose blob is gone",
       [&] {
         // Removing the blob leaves the link in place but dangling, so a listing of the snapshot
         // still shows the tokenizer file.
         put_all_but("");
         fs::remove(repo_dir / "blobs" / etag(files.at("cpu/tokenizer.json")));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty repository folder, or blobs and links from the one before
    // would complete the build or clash with the new links. The free function and the provider are
    // both asked, so that they can't drift apart.
    fs::remove_all(repo_dir);
    c.leave();
    EXPECT_EQ(cached_model_root(repo, cache.path()).has_value(), c.cached);
    OnnxGenaiProvider p(repo, hub::HubOptions{hub.endpoint(), cache.path()});
    EXPECT_EQ(p.is_cached(), c.cached);
  }
}

TEST_F(InterruptedCache, TheDownloadFinishesWhatAnotherClientLeftHalfDone) {
  put_all_but("cpu/model.onnx.data");
  test::write_text(repo_dir / "blobs" / (etag(weights) + ".incomplete"), weights.substr(0, 1500));
  OnnxGenaiProvider p(repo, hub::HubOptions{hub.endpoint(), cache.path()});
  ASSERT_FALSE(p.is_cached());
  // Counting starts here so that only requests made by the download are seen. The four files
  // already linked must be accepted as they are, leaving a single request for the weights.
  hub.reset_counts();
  p.download();
  EXPECT_EQ(hub.download_requests(), 1u);  // only the missing weights
  EXPECT_TRUE(p.is_cached());
  EXPECT_EQ(test::read_text(repo_dir / "snapshots" / commit / "cpu" / "model.onnx.data"), weights);
}

TEST(LocalLlmCache, AvailableOnlyWhenTheRuntimeOpens) {
  // The library beside the speech runtime opens and offers every function; nothing else does:
  // not a file that isn't a library, not a missing one, not a library without the functions.
  EXPECT_TRUE(genai::library_available());
  test::TempDir dir;
  test::write_text(dir / genai::LIBRARY_NAME, "not a library");
  EXPECT_FALSE(genai::library_loadable((dir / genai::LIBRARY_NAME).string()));
  EXPECT_FALSE(genai::library_loadable((dir / "missing.so").string()));
  EXPECT_FALSE(genai::library_loadable((test::binary_dir() / "bin" / "libonnxruntime.so").string()));
  EXPECT_TRUE(OnnxGenaiProvider("owner/m").available());
  // The runtime opens here as well, so the empty model name alone makes the provider unavailable.
  EXPECT_FALSE(OnnxGenaiProvider("").available());
}

TEST(LocalLlmRules, ATildeFolderIsUsedInPlace) {
  test::PrivateHome home;
  fs::create_directories(home / "models" / "mine");
  // This must be an ASSERT, since the next line dereferences the optional. A path counts as a
  // folder only if it exists; a missing one and a hub name like "owner/name" both give no value.
  ASSERT_TRUE(local_folder("~/models/mine"));
  EXPECT_EQ(*local_folder("~/models/mine"), home / "models" / "mine");
  EXPECT_EQ(*local_folder("~"), home.path());
  EXPECT_FALSE(local_folder("~/models/missing"));
  EXPECT_FALSE(local_folder("owner/name"));
  EXPECT_FALSE(local_folder(""));

  // The endpoint is a dead address, so an attempt to fetch would show up as an error. The folder
  // is empty, yet it counts as cached: what is inside a local folder is not checked until it is
  // loaded. The cache folder must not even be created.
  OnnxGenaiProvider p("~/models/mine", hub::HubOptions{"http://127.0.0.1:9", home / "cache"});
  EXPECT_TRUE(p.is_cached());
  EXPECT_EQ(p.download_total_mb(), 0.0);
  EXPECT_NO_THROW(p.download());
  EXPECT_FALSE(fs::exists(home / "cache"));
}

// ---- The plan on the hub stand-in: reported total = what the download fetches -----------

std::uint64_t bytes_below(const fs::path& dir) {
  // Directory entries follow links for both the file test and the size, so a snapshot of symlinks
  // is counted by the size of its blobs.
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Iteration order is unspecified, so the paths are sorted to compare with the expected lists,
// which are written in sorted order for that reason.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalLlmPlan, DownloadsExactlyWhatItReports) {
  // The weights are no real ONNX graph, so they name no external files, and the config with
  // weights beside it is enough for is_cached once the download is done.
  const std::string cfg = "{}", w = std::string(3000, 'w');
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool narrowed;
    std::vector<std::string> fetched;
  };
  // A case is narrowed when the plan carries an explicit file list. GPU builds are left out either
  // way: in the first case one candidate remains and no list is needed. With two candidates the
  // list keeps the preferred build and the files at the root, so "LICENSE" stays while "int8" and
  // "model-fp32" go. "GPU-Build" shows that case doesn't matter. A config at the root means the
  // subfolders may belong to it, so everything is kept.
  const std::vector<Case> cases = {
      {"gpu_builds_skipped_single_cpu_left",
       {{"cuda/genai_config.json", cfg}, {"cuda/m.onnx", w}, {"directml/genai_config.json", cfg},
        {"directml/m.onnx", w}, {"cpu/genai_config.json", cfg}, {"cpu/m.onnx", w}, {"README.md", "r"},
        {"docs/notes.txt", "n"}},
       false,
       {"README.md", "cpu/genai_config.json", "cpu/m.onnx", "docs/notes.txt"}},
      {"two_candidates_cpu_preferred",
       {{"cpu-int4/genai_config.json", cfg}, {"cpu-int4/m.onnx", w}, {"int8/genai_config.json", cfg},
        {"int8/m.onnx", w}, {"LICENSE", "l"}, {"GPU-Build/genai_config.json", cfg}, {"model-fp32/x.onnx", w}},
       true,
       {"LICENSE", "cpu-int4/genai_config.json", "cpu-int4/m.onnx"}},
      {"mobile_counts_like_cpu",
       {{"mobile/genai_config.json", cfg}, {"mobile/m.onnx", w}, {"a/genai_config.json", cfg}, {"a/m.onnx", w}},
       true,
       {"mobile/genai_config.json", "mobile/m.onnx"}},
      {"root_build_is_not_narrowed",
       {{"genai_config.json", cfg}, {"m.onnx", w}, {"extra/genai_config.json", cfg}, {"extra/m.onnx", w}},
       false,
       {"extra/genai_config.json", "extra/m.onnx", "genai_config.json", "m.onnx"}},
  };
  test::HubStandIn hub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir cache;
    const std::string repo = "tests/" + c.name;
    hub.add_repo(repo, c.files);
    OnnxGenaiProvider p(repo, hub::HubOptions{hub.endpoint(), cache.path()});
    EXPECT_FALSE(p.is_cached());
    const DownloadPlan plan = p.download_plan();
    EXPECT_EQ(plan.files.has_value(), c.narrowed);
    // Asked before the download, so the figure can't come from files on disk. Megabytes are
    // decimal: the first case fetches 1 + 2 + 3000 + 1 = 3004 bytes and must report 0.003004.
    const double reported = p.download_total_mb();
    p.download();
    const auto snap = hub::scan_repo(repo, cache.path());
    ASSERT_TRUE(snap && !snap->revisions.empty());
    const fs::path root = snap->revisions.front().snapshot_path;
    EXPECT_EQ(files_below(root), c.fetched);
    EXPECT_DOUBLE_EQ(reported, static_cast<double>(bytes_below(root)) / 1e6);
    EXPECT_TRUE(p.is_cached());
  }
}

TEST(LocalLlmPlan, HostileOrPoorListingsNeverFail) {
  test::HubStandIn hub;
  test::TempDir cache;
  // Sizes missing: the total is unknown (0.0), the download still works.
  hub.add_repo("tests/nosize", {{"cpu/genai_config.json", "{}"}, {"cpu/m.onnx", std::string(2000, 'w')}});
  // Sizes are withheld only while the total is worked out; the unknown total must not stop the
  // later download.
  hub.omit_sizes(true);
  OnnxGenaiProvider nosize("tests/nosize", hub::HubOptions{hub.endpoint(), cache.path()});
  EXPECT_EQ(nosize.download_total_mb(), 0.0);
  hub.omit_sizes(false);
  EXPECT_NO_THROW(nosize.download());
  EXPECT_TRUE(nosize.is_cached());

  // A path outside the repository: no plan, and the download refuses rather than writing.
  hub.add_repo("tests/evil", {{"cpu/genai_config.json", "{}"}});
  // The path is added to the listing only, next to a valid config, so one bad entry has to refuse
  // the whole repository. Asking for the total swallows the problem and gives 0.0, while download
  // throws.
  hub.add_listed_path("tests/evil", "../../escape.onnx");
  OnnxGenaiProvider evil("tests/evil", hub::HubOptions{hub.endpoint(), cache.path()});
  EXPECT_EQ(evil.download_total_mb(), 0.0);
  EXPECT_THROW(evil.download(), hub::HubError);
  EXPECT_FALSE(fs::exists(cache.path().parent_path() / "escape.onnx"));
  EXPECT_FALSE(evil.is_cached());

  // Unknown repository, then it appears: the failed plan is kept for the instance.
  OnnxGenaiProvider later("tests/later", hub::HubOptions{hub.endpoint(), cache.path()});
  EXPECT_EQ(later.download_total_mb(), 0.0);
  // The repository is valid by now, but this provider still answers 0.0 from its first attempt. A
  // caller that wants a new answer needs a new provider.
  hub.add_repo("tests/later", {{"genai_config.json", "{}"}, {"m.onnx", "w"}});
  EXPECT_EQ(later.download_total_mb(), 0.0);

  // A dead hub: not cached, no size, and the download's own error.
  OnnxGenaiProvider dead("tests/dead", hub::HubOptions{"http://127.0.0.1:9", cache.path(), {}, 2.0});
  EXPECT_FALSE(dead.is_cached());
  EXPECT_EQ(dead.download_total_mb(), 0.0);
  EXPECT_THROW(dead.download(), hub::HubError);
}

// ---- Real inference -------------------------------------------------------------------------

const std::string SYSTEM = "Fix the grammar. Keep the meaning.";
// The tiny models give no meaningful correction, so the tests compare answers with each other or
// check that they aren't empty, and never look for particular words.
const std::string USER = "Text: this are a test of the model";

TEST(LocalLlmInference, HubDownloadLoadAndGenerateAreDeterministic) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::HubStandIn hub;
  test::TempDir cache;
  hub.add_repo("tests/tiny-chat", test::genai_hub_repo(models / "chatml"));
  OnnxGenaiProvider p("tests/tiny-chat", hub::HubOptions{hub.endpoint(), cache.path()});
  EXPECT_EQ(p.name(), "local");
  EXPECT_TRUE(p.available());
  EXPECT_FALSE(p.is_cached());
  EXPECT_FALSE(p.is_loaded());
  // The single call has to run the whole chain of plan, download, load and generation, as the
  // checks just above show that nothing was cached or loaded.
  const std::string first = p.generate(SYSTEM, USER);  // downloads and loads on demand
  EXPECT_TRUE(p.is_loaded());
  EXPECT_TRUE(p.is_cached());
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(p.generate(SYSTEM, USER), first);
  EXPECT_EQ(p.context_length(), 512);
  // The GPU builds were never fetched.
  const auto snap = hub::scan_repo("tests/tiny-chat", cache.path());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(fs::exists(snap->revisions.front().snapshot_path / "cuda"));
  EXPECT_FALSE(fs::exists(snap->revisions.front().snapshot_path / "directml"));

  // The same model as a folder on disk gives the same answer.
  OnnxGenaiProvider folder((models / "chatml").string());
  // Equal text from both providers shows that the download changed nothing in the model and that
  // the answer doesn't depend on where it was loaded from.
  EXPECT_EQ(folder.generate(SYSTEM, USER), first);
}

TEST(LocalLlmInference, BudgetFromTheRealTokenCountAndTooLongPrompts) {
  VV_REQUIRE_GENAI_MODELS(models);
  OnnxGenaiProvider p((models / "chatml").string());
  // By the rule tested above, about 100 tokens would ask for 2 * 100 + 512 = 712, so the 512 comes
  // from the window. With this model any prompt ends at 512, since even an empty one asks for that
  // much.
  std::string user = "Text:";
  for (int i = 0; i < 20; ++i) user += " one two three four";  // about 100 tokens with the template
  EXPECT_EQ(p.token_budget_for(SYSTEM, user), 512);  // capped by the model's 512-token window
  EXPECT_EQ(p.context_length(), 512);
  // A prompt longer than the window: the runtime's own error reaches the caller.
  std::string huge = "Text:";
  // 600 words can't fit in 512 tokens along with the template.
  for (int i = 0; i < 300; ++i) huge += " one two";
  try {
    p.generate(SYSTEM, huge);
    // The handler for EnhanceError stands before the general one so that a replaced error is
    // caught as such and reported, instead of passing as the runtime's own.
    ADD_FAILURE() << "a prompt longer than the window generated";
  } catch (const text_enhance::EnhanceError&) {
    ADD_FAILURE() << "the runtime's error was replaced";
  } catch (const std::exception& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_TRUE(p.is_loaded());  // the provider stays usable
  EXPECT_FALSE(p.generate(SYSTEM, USER).empty());
}

TEST(LocalLlmInference, ThreePromptFormsEachGenerate) {
  VV_REQUIRE_GENAI_MODELS(models);
  struct Case {
    const char* folder;
    PromptForm form;
  };
  // Each folder forces one branch: a template that takes a system message, one that takes only a
  // user message, and no template at all, where the ChatML text is built by hand.
  for (const Case& c : {Case{"chatml", PromptForm::ChatTemplate}, Case{"no-system", PromptForm::UserOnlyTemplate},
                        Case{"plain", PromptForm::ChatML}}) {
    SCOPED_TRACE(c.folder);
    OnnxGenaiProvider p((models / c.folder).string());
    const auto [prompt, form] = p.prompt_text(SYSTEM, USER);
    EXPECT_EQ(form, c.form);
    switch (c.form) {
      case PromptForm::ChatTemplate:
        EXPECT_EQ(prompt, chatml_prompt(SYSTEM, USER));  // the template happens to be ChatML
        break;
      case PromptForm::UserOnlyTemplate:
        // Without a system role the instructions must not get lost, so they are put in front of
        // the user text with a blank line between. Neither constant contains the word "system", so
        // finding it would mean that a system role was written after all.
        EXPECT_NE(prompt.find(SYSTEM + "\n\n" + USER), std::string::npos) << prompt;
        EXPECT_EQ(prompt.find("system"), std::string::npos) << prompt;
        break;
      case PromptForm::ChatML:
        EXPECT_EQ(prompt, chatml_prompt(SYSTEM, USER));
        break;
    }
    // The right text alone isn't enough; the model must also accept it and run.
    EXPECT_NO_THROW(p.generate(SYSTEM, USER));
  }
}

TEST(LocalLlmInference, UnloadIsHarmlessAndGenerateLoadsAgain) {
  VV_REQUIRE_GENAI_MODELS(models);
  OnnxGenaiProvider p((models / "chatml").string());
  // Unloading is allowed in any state, before the first load and twice in a row, and it doesn't
  // retire the provider: the next generate loads the model again and gives the same answer.
  p.unload();  // before any load
  p.prepare();
  EXPECT_TRUE(p.is_loaded());
  const std::string before = p.generate(SYSTEM, USER);
  p.unload();
  p.unload();
  EXPECT_FALSE(p.is_loaded());
  EXPECT_EQ(p.generate(SYSTEM, USER), before);
  EXPECT_TRUE(p.is_loaded());

  // An unload while a generation runs frees the model only after it: the answer is whole.
  std::string during;
  // The unload may land before, during or after the generation, and the answer has to be the same
  // in each order. That is also why is_loaded isn't checked afterwards. The string is read only
  // after the join, which makes the thread's write visible. An exception inside the thread would
  // end the whole test program.
  std::thread t([&] { during = p.generate(SYSTEM, USER); });
  p.unload();
  t.join();
  EXPECT_EQ(during, before);
}

TEST(LocalLlmInference, BrokenModelFoldersFailWithTheirOwnError) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::TempDir dir;
  // No weights beside the config.
  test::write_text(dir / "noweights" / "genai_config.json", test::read_text(models / "chatml" / "genai_config.json"));
  // A config that is not JSON.
  test::write_text(dir / "badconfig" / "genai_config.json", "{ not json");
  // The graph is copied in so that the unreadable config is the only thing wrong with this folder.
  fs::copy_file(models / "chatml" / "past.onnx", dir / "badconfig" / "past.onnx");
  for (const char* name : {"noweights", "badconfig"}) {
    SCOPED_TRACE(name);
    OnnxGenaiProvider p((dir / name).string());
    // Being cached says nothing about whether the model loads; a broken folder shows itself only
    // at generate. The failed load must leave the provider unloaded and not half set up.
    EXPECT_TRUE(p.is_cached());  // a folder is used in place
    try {
      p.generate(SYSTEM, USER);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(p.is_loaded());
  }
}

}  // namespace
}  // namespace vv::local_llm
