#pragma once
// AI enhancement: the built-in instructions, the default `enhance` settings block and the
// settings check of a provider. (The providers themselves and `enhance_with` join this module
// with the enhancement runtime.)
#include <array>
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
// "local" always; "openai" and "claude" with a non-blank api_key; "ollama" with a non-blank
// base_url and model; anything else ("off" included) never.
bool provider_configured(const util::Json& cfg, std::string_view ref);

}  // namespace vv::text_enhance
