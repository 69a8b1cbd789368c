#pragma once
// AI enhancement: the built-in instructions and the guard texts around every instruction and
// input, the default `enhance` settings block, the provider contract with the two online
// providers (any OpenAI-compatible chat server, Ollama included, and Anthropic's Messages API),
// the settings check of a provider, and `enhance_with`, the entry point of every voice mode.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "veltrinvoice/util/json_text.h"

namespace vv::text_enhance {

// The built-in instructions; the voice-mode presets are seeded with them.
extern const std::string_view POLISH_SYSTEM;
extern const std::string_view PROMPT_SYSTEM;

// Task name -> instruction.
extern const std::array<std::pair<std::string_view, std::string_view>, 2> TASKS;

// The `enhance` block used when the document has none: provider "off", the default local
// model, and the openai / claude / ollama sub-blocks.
extern const util::Json DEFAULT_ENHANCE;

// Whether provider `ref` has the settings it needs, judged from `cfg` alone (no network):
// "local" when the language-model runtime can be loaded (the model downloads on first use);
// "openai" and "claude" with a non-blank api_key; "ollama" with a non-blank
// base_url and model; anything else ("off" included) never.
bool provider_configured(const util::Json& cfg, std::string_view ref);

// Appended to every instruction: the model transforms the input and never answers it.
extern const std::string_view GUARDRAIL;
// Put before every input text.
extern const std::string_view INPUT_PREFIX;

// A result can't be produced (settings, network, the provider's answer). The message is one
// sentence for the user and is shown unchanged.
class EnhanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every enhancement back end. `generate` blocks (up to the provider's time-out) and runs on
// worker threads only.
class EnhanceProvider {
 public:
  virtual ~EnhanceProvider() = default;
  // "local", "openai", "ollama" or "claude".
  virtual std::string name() const = 0;
  // Whether the provider can run at all with its settings.
  virtual bool available() = 0;
  // One completion; throws EnhanceError (the local runtime fails with its own error).
  virtual std::string generate(const std::string& system, const std::string& user) = 0;
};

// The local language-model providers: the model is downloaded once and kept loaded.
class LocalEnhanceProvider : public EnhanceProvider {
 public:
  // A model-hub repository id or a local folder.
  virtual std::string model_repo() const = 0;
  // Whether the model loads without the network; never fails.
  virtual bool is_cached() = 0;
  // Fetches the model files when missing, without loading them; blocks.
  virtual void download() = 0;
  // Size of what `download` fetches, in MB of 1,000,000 bytes; 0.0 when unknown.
  virtual double download_total_mb() = 0;
  // Downloads when needed, then loads; blocks.
  virtual void prepare() = 0;
  virtual bool is_loaded() = 0;
  // Releases the model now; safe at any time.
  virtual void unload() = 0;
};

// Rewrites `text` by `instruction` through `provider` (null: none configured) and removes one
// outer wrapping from the answer. Throws EnhanceError "No enhancement provider configured",
// "This mode has no instruction" or "Nothing to enhance" before any request; the provider's
// failures pass through unchanged.
std::string enhance_with(EnhanceProvider* provider, std::string_view instruction, std::string_view text);

// `enhance_with` with the instruction of a built-in task; "Unknown task: <task>" otherwise.
std::string enhance(EnhanceProvider* provider, std::string_view task, std::string_view text);

// The answer trimmed, without one code fence (and its language-tag line) and without the quote
// and bracket pairs that wrap all of it.
std::string _strip_wrapping(std::string_view answer);

// Any OpenAI-compatible `/chat/completions` server (OpenAI, Ollama, a local server).
class OpenAICompatProvider : public EnhanceProvider {
 public:
  // `base_url` loses its trailing slashes; `api_key` empty sends no Authorization header;
  // `extra_body` fields are written last into every request body (a non-object adds nothing).
  OpenAICompatProvider(std::string base_url, std::string model, std::string api_key = {},
                       std::string name = "openai", util::Json extra_body = util::Json::object());
  std::string name() const override { return name_; }
  bool available() override;  // base URL and model both set
  std::string generate(const std::string& system, const std::string& user) override;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

 protected:
  void set_timeout_s(double seconds) { timeout_s_ = seconds; }  // tests only

 private:
  std::string base_url_, model_, api_key_, name_;
  util::Json extra_body_;
  double timeout_s_;
};

// Anthropic's Messages API at its fixed public address.
class AnthropicProvider : public EnhanceProvider {
 public:
  AnthropicProvider(std::string model, std::string api_key);
  std::string name() const override { return "claude"; }
  bool available() override;  // API key and model both set
  std::string generate(const std::string& system, const std::string& user) override;

  // max(2048, min(8192, 2 * max(1, floor(characters / 3)) + 512)) for a user message.
  static int max_tokens_for(std::string_view user);

 protected:
  // Tests point the provider at a stand-in of the Messages endpoint.
  AnthropicProvider(std::string model, std::string api_key, std::string endpoint);
  void set_timeout_s(double seconds) { timeout_s_ = seconds; }

 private:
  std::string model_, api_key_, endpoint_;
  double timeout_s_;
};

// The provider a voice mode routes to: `ref` (else the block's `provider`, else "off") with
// `model_override` (trimmed; blank counts as none) in place of that provider's model. "local"
// runs the model in a worker process where the machine allows it, else in this process;
// credentials and addresses always come from `cfg`'s sub-blocks. Null for "off", an unknown
// kind, and a null block with no reference.
std::unique_ptr<EnhanceProvider> build_provider(const util::Json* cfg, const std::optional<std::string>& ref = std::nullopt,
                                                const std::optional<std::string>& model_override = std::nullopt);

}  // namespace vv::text_enhance
