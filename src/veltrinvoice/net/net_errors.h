#pragma once
// Turns a failed call to an online provider into one short sentence that names the provider
// first and shows the provider's own message where there is one. Never fails on any input.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vv::net_errors {

namespace detail {
// Display names keyed by the trimmed, lower-cased provider id.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> LABELS = {{
    {"openai", "OpenAI"},
    {"openai-compatible", "OpenAI-compatible"},
    {"compatible", "OpenAI-compatible"},
    {"groq", "Groq"},
    {"ollama", "Ollama"},
    {"claude", "Claude"},
    {"anthropic", "Claude"},
    {"deepgram", "Deepgram"},
}};

// What a status means when the provider's body holds no usable message.
inline constexpr std::array<std::pair<int, std::string_view>, 13> STATUS_HINT = {{
    {400, "the request was rejected as invalid"},
    {401, "the API key was rejected — check it in Settings"},
    {402, "payment is required — check the account's plan and billing"},
    {403, "access was denied — the key may not have permission for this"},
    {404, "the model or endpoint was not found"},
    {408, "the request timed out — try again"},
    {413, "the request was too large"},
    {422, "the request was rejected as invalid"},
    {429, "rate limit or quota exceeded — check the account's plan and billing"},
    {500, "the provider had a server error — try again shortly"},
    {502, "the provider was unreachable (bad gateway) — try again shortly"},
    {503, "the provider is temporarily unavailable — try again shortly"},
    {504, "the provider timed out — try again shortly"},
}};
}  // namespace detail

inline constexpr size_t MESSAGE_LIMIT = 220;     // characters of a provider's own message
inline constexpr size_t PLAIN_BODY_LIMIT = 300;  // a non-JSON body longer than this is never shown

// Display name of a provider id; "The online provider" for an empty one.
std::string provider_label(std::string_view provider);

// White-space runs become one blank, ends trimmed; longer than `limit` characters: the first
// limit-1, trailing white space removed, then "…".
std::string _clip(std::string_view text, size_t limit = MESSAGE_LIMIT);

// The provider's own message inside a parsed JSON body, or the empty text.
std::string _message_from_obj(const nlohmann::ordered_json& data);

// The provider's own message inside a raw body (markup and broken JSON are never shown).
std::string _extract_message(std::string_view body);

// "{label}: {detail} (HTTP {status})" for an HTTP error.
std::string api_error_message(std::string_view provider, int status, std::string_view body);

// "Couldn't reach {label}: {why}. Check your internet connection." for a transport error.
std::string network_error_message(std::string_view provider, std::string_view reason);

// For a transport error after the whole request went out (the server took it and then never
// answered, or dropped the connection): the service is at fault, not the user's connection.
// "{label}: the service didn't answer in time — try again shortly" for a time-out, else
// "{label}: the service stopped answering ({why}) — try again shortly".
std::string no_answer_message(std::string_view provider, std::string_view reason);

// The sentence for any transport error: no_answer_message once the request was sent,
// network_error_message before.
std::string transport_error_message(std::string_view provider, std::string_view reason, bool request_sent);

// Text as valid UTF-8: every invalid byte sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vv::net_errors
