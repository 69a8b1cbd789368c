/*
 * Builds the sentences for failed provider calls by decoding bytes to code points, tidying them
 * there and encoding the result as UTF-8. For an HTTP failure, api_error_message sends the body
 * through _extract_message and _message_from_obj, then falls back to the status hint and finally
 * to a fixed phrase. Transport failures have no body, so their wording depends on whether the
 * request had already gone out. Both paths name the provider through provider_label, and calls
 * share nothing but constant tables.
 */
#include "veltrinvoice/net/net_errors.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

namespace vv::net_errors {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and gives a negative c for an ill-formed one, so
    // the loop advances on bad bytes too.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    // U8_APPEND sets err instead of writing when the value is no encodable code point, such as a
    // surrogate; the three bytes below are U+FFFD.
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    if (err) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

// The characters that split words and get trimmed: the same set as the usual Unicode-aware
// string split (including the information separators 0x1C-0x1F).
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  // The test above covers the ASCII blanks, so ICU decides only for characters such as U+00A0.
  if (c < 0x80) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string strip(const std::u32string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::u32string collapse(const std::u32string& s) {
  std::u32string out;
  bool pending = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      // A run of blanks is only remembered here and written before the next visible character, so
      // leading and trailing runs vanish: "  a \n b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(U' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

bool non_blank_string(const nlohmann::ordered_json& v) {
  // The type test must come first, because get_ref throws on a value that is not a string.
  return v.is_string() && !strip(decode(v.get_ref<const std::string&>())).empty();
}

std::string title_case(const std::u32string& s) {
  std::u32string out;
  bool previous_cased = false;
  for (char32_t c : s) {
    UChar32 u = static_cast<UChar32>(c);
    out.push_back(static_cast<char32_t>(previous_cased ? u_tolower(u) : u_totitle(u)));
    // Any uncased character starts a new word, not just a blank: "my-host2go" becomes
    // "My-Host2Go".
    previous_cased = u_hasBinaryProperty(u, UCHAR_CASED);
  }
  return encode(out);
}

std::string_view status_hint(int status) {
  for (const auto& [code, hint] : detail::STATUS_HINT)
    if (code == status) return hint;
  return {};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return encode(decode(bytes)); }

std::string provider_label(std::string_view provider) {
  const std::u32string text = decode(provider);
  std::u32string key = strip(text);
  for (char32_t& c : key) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  if (key.empty()) return "The online provider";
  const std::string key8 = encode(key);
  for (const auto& [id, label] : detail::LABELS)
    if (id == key8) return std::string(label);
  // An unlisted name that starts with a capital keeps its spelling: "MyHost" stays, while "myHost"
  // becomes "Myhost".
  if (!text.empty() && u_isUUppercase(static_cast<UChar32>(text.front()))) return encode(text);
  return title_case(text);
}

std::string _clip(std::string_view text, size_t limit) {
  std::u32string s = collapse(decode(text));
  if (s.size() <= limit) return encode(s);
  // Leaves room for the ellipsis. With limit 6, "abcd efgh" is cut to "abcd ", loses the blank and
  // ends as "abcd…".
  s.resize(limit > 0 ? limit - 1 : 0);
  while (!s.empty() && is_space(s.back())) s.pop_back();
  s.push_back(U'\u2026');
  return encode(s);
}

std::string _message_from_obj(const nlohmann::ordered_json& data) {
  if (data.is_string()) return data.get<std::string>();
  if (!data.is_object()) return {};
  // "error" is tried first, as an object or as plain text; a blank or missing message there falls
  // through to the top-level keys. {"error":{"code":5},"message":"bad key"} gives "bad key".
  if (auto err = data.find("error"); err != data.end()) {
    if (err->is_object()) {
      for (const char* key : {"message", "msg", "detail"}) {
        auto it = err->find(key);
        if (it != err->end() && non_blank_string(*it)) return it->get<std::string>();
      }
    } else if (non_blank_string(*err)) {
      return err->get<std::string>();
    }
  }
  for (const char* key : {"message", "err_msg", "error_message", "detail", "reason", "description"}) {
    auto it = data.find(key);
    if (it != data.end() && non_blank_string(*it)) return it->get<std::string>();
  }
  return {};
}

std::string _extract_message(std::string_view body) {
  if (body.empty()) return {};
  const std::u32string trimmed = strip(decode(body));
  const std::string text = encode(trimmed);
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Valid JSON is settled here even when it holds no message: the body 42 gives the empty text,
  // and the caller moves on to the status hint.
  if (!parsed.is_discarded() && !text.empty()) return _clip(_message_from_obj(parsed));
  if (!trimmed.empty() && (trimmed.front() == U'<' || trimmed.front() == U'{' || trimmed.front() == U'['))
    return {};
  // Counts code points after trimming. A plain body of 250 characters passes but _clip still
  // shortens it, while one of 301 is dropped entirely.
  if (trimmed.size() <= PLAIN_BODY_LIMIT) return _clip(text);
  return {};
}

std::string api_error_message(std::string_view provider, int status, std::string_view body) {
  std::string detail = _extract_message(body);
  if (detail.empty()) detail = std::string(status_hint(status));
  if (detail.empty()) detail = "returned an unexpected error";
  // Status 0 adds no suffix. For "groq", 429 and an empty body the result is "Groq: rate limit or
  // quota exceeded — check the account's plan and billing (HTTP 429)".
  std::string code = status != 0 ? " (HTTP " + std::to_string(status) + ")" : std::string();
  return provider_label(provider) + ": " + detail + code;
}

std::string network_error_message(std::string_view provider, std::string_view reason) {
  std::string why = encode(collapse(decode(reason)));
  if (why.empty()) why = "the connection failed";
  return "Couldn't reach " + provider_label(provider) + ": " + why + ". Check your internet connection.";
}

std::string no_answer_message(std::string_view provider, std::string_view reason) {
  const std::string why = encode(collapse(decode(reason)));
  const std::string label = provider_label(provider);
  // Only the exact text "timed out", after blanks are collapsed, counts as a time-out; other
  // reasons are quoted in the sentence below.
  if (why.empty() || why == "timed out") return label + ": the service didn't answer in time \u2014 try again shortly";
  return label + ": the service stopped answering (" + why + ") \u2014 try again shortly";
}

std::string transport_error_message(std::string_view provider, std::string_view reason, bool request_sent) {
  return request_sent ? no_answer_message(provider, reason) : network_error_message(provider, reason);
}

}  // namespace vv::net_errors
