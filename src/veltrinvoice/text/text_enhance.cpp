#include "veltrinvoice/text/text_enhance.h"

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::text_enhance {

const std::string_view POLISH_SYSTEM =
    "Fix grammar, spelling, punctuation, and capitalization in the dictated text, preserving the original "
    "wording, meaning, tone, and language.";

const std::string_view PROMPT_SYSTEM =
    "Turn the dictated notes into a single, clear, well-structured prompt for an AI assistant, preserving the "
    "user's intent and all details. For example, the notes \"write me an email to my boss asking for friday "
    "off\" become the prompt \"Write a polite, professional email to my boss requesting next Friday off.\"";

const std::array<std::pair<std::string_view, std::string_view>, 2> TASKS{{
    {"polish", POLISH_SYSTEM},
    {"prompt", PROMPT_SYSTEM},
}};

const util::Json DEFAULT_ENHANCE = {
    {"provider", "off"},
    {"local_model", "microsoft/Phi-4-mini-instruct-onnx"},
    {"openai", {{"base_url", "https://api.openai.com/v1"}, {"model", "gpt-5-mini"}, {"api_key", ""}}},
    {"claude", {{"model", "claude-haiku-4-5"}, {"api_key", ""}}},
    {"ollama", {{"base_url", "http://127.0.0.1:11434/v1"}, {"model", "llama3.2"}}},
};

namespace {

// The trimmed text of a sub-block field; a missing block or field, or a value that is not
// text, counts as blank.
std::string field(const util::Json& cfg, std::string_view block, std::string_view key) {
  if (!cfg.is_object()) return {};
  auto b = cfg.find(block);
  if (b == cfg.end() || !b->is_object()) return {};
  auto v = b->find(key);
  if (v == b->end()) return {};
  return util::trim(util::string_or_empty(*v));
}

}  // namespace

bool provider_configured(const util::Json& cfg, std::string_view ref) {
  if (ref == "local") return true;
  if (ref == "openai" || ref == "claude") return !field(cfg, ref, "api_key").empty();
  if (ref == "ollama") return !field(cfg, "ollama", "base_url").empty() && !field(cfg, "ollama", "model").empty();
  return false;
}

}  // namespace vv::text_enhance
