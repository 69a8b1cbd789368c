#pragma once
// The offline enhancement provider: a small instruct model run on this machine with ONNX
// Runtime GenAI. The model is a model-hub repository (downloaded once into the hub's per-user
// cache, narrowed to one CPU build) or a folder on disk used in place.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/text/text_enhance.h"

namespace vv::local_llm {

// Repository paths matching any of these (lower-cased) are never downloaded: GPU and
// full-precision builds cost time and disk and never run here.
inline constexpr std::string_view SKIP_VARIANTS[] = {"*cuda*", "*gpu*", "*directml*", "*fp32*"};
inline constexpr int MIN_NEW_TOKENS = 512;
inline constexpr int NEW_TOKEN_SLACK = 512;
inline constexpr int DEFAULT_CONTEXT = 4096;
inline constexpr const char* DEFAULT_MODEL_REPO = "microsoft/Phi-4-mini-instruct-onnx";
inline constexpr const char* MARKER_FILE = "genai_config.json";

// What `download` fetches: exactly `files` when set, else every file no skip pattern matches;
// `total_bytes` is the size of exactly that.
struct DownloadPlan {
  std::optional<std::vector<std::string>> files;
  std::uint64_t total_bytes = 0;
};

bool is_skipped_variant(std::string_view repo_path);
// The plan for a repository listing (sizes of 0 count as unknown-but-zero).
DownloadPlan plan_from_listing(const std::vector<hub::RepoFile>& listing);
// Orders folders that hold a build: "cpu" or "mobile" in the path (any case) first, then the
// shorter path; returns the best, or nothing for an empty list.
std::optional<std::string> best_build_folder(std::vector<std::string> folders);

// The total length budget (prompt plus answer) for a prompt of `prompt_tokens` tokens.
int token_budget(int prompt_tokens, int context_length);
// The answer without a reasoning block: the text after the last "</think>", stray "<think>"
// tags removed, trimmed.
std::string strip_reasoning(std::string_view text);
// The ChatML prompt used when the tokenizer has no usable chat template.
std::string chatml_prompt(std::string_view system, std::string_view user);
// `context_length` of the `model` object in a genai_config.json when it is an integer above 0,
// else DEFAULT_CONTEXT (also for an unreadable or malformed file).
int read_context_length(const std::filesystem::path& genai_config);
// The build folder to load below `root` (the root itself when none holds the marker).
std::filesystem::path model_folder(const std::filesystem::path& root);
// `repo`, with a leading "~" meaning the user's home folder, when it names a folder.
std::optional<std::filesystem::path> local_folder(const std::string& repo);
// The weight files an ONNX model keeps beside itself, by the location its tensors name
// (relative to the model's folder), each with the size it must at least have to hold every
// tensor stored in it. Empty for a model that keeps its weights inside, and for a file that
// can't be read as ONNX (its load will say what is wrong). Reads the graph's framing only.
std::map<std::string, std::uint64_t> onnx_external_data(const std::filesystem::path& onnx);

// What a load of the build in `folder` reads, relative to `folder`, each with its least size:
// the marker, the model files it names (every .onnx file of the folder when it names none)
// and their external weights. Nothing when the marker is missing or unreadable, names an
// unsafe path, or the folder holds no model file.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> required_model_files(
    const std::filesystem::path& folder);

// The first cached snapshot of `repo_id` whose build (the folder a load would take) is whole:
// every file `required_model_files` names resolves in the snapshot by the hub's completeness
// rule and is at least as large as needed, so a download another hub client left half done
// never counts. Reads the cache only and never throws.
std::optional<std::filesystem::path> cached_model_root(const std::string& repo_id,
                                                       const std::filesystem::path& cache_root);

// Which of the three prompt forms a prompt was built with.
enum class PromptForm { ChatTemplate, UserOnlyTemplate, ChatML };

class OnnxGenaiProvider : public text_enhance::LocalEnhanceProvider {
 public:
  // Nothing is loaded or fetched. `hub` tells where the hub and its cache are (default: the
  // user's settings and environment).
  explicit OnnxGenaiProvider(std::string model_repo, hub::HubOptions hub = {});
  ~OnnxGenaiProvider() override;

  std::string name() const override { return "local"; }
  bool available() override;
  std::string generate(const std::string& system, const std::string& user) override;

  std::string model_repo() const override { return model_repo_; }
  bool is_cached() override;
  void download() override;
  double download_total_mb() override;
  void prepare() override;
  bool is_loaded() override;
  void unload() override;

  // The prompt text for these messages and how it was formed (loads the model).
  std::pair<std::string, PromptForm> prompt_text(const std::string& system, const std::string& user);
  // The length budget `generate` would use for these messages (loads the model).
  int token_budget_for(const std::string& system, const std::string& user);
  // The context window read at the last load; 0 before any load.
  int context_length() const { return context_length_.load(); }
  // The plan `download` follows (resolved once; may ask the hub).
  DownloadPlan download_plan();

 private:
  struct Loaded;
  std::shared_ptr<Loaded> ensure_loaded();
  std::filesystem::path fetch();

  std::string model_repo_;
  hub::HubOptions hub_;
  std::mutex lock_;
  std::shared_ptr<Loaded> loaded_;  // under lock_
  std::atomic<bool> is_loaded_{false};
  std::mutex plan_lock_;
  std::optional<DownloadPlan> plan_;
  std::atomic<int> context_length_{0};
};

}  // namespace vv::local_llm
