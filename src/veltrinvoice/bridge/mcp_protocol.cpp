/*
 * Turns message text into JSON, judges whether a request's headers agree with its body, and builds
 * the replies. parse_message comes first; the later functions look into the parsed body through
 * meta_of and params_of, which stand in an empty object for missing or mistyped parts. is_modern
 * tests for the version key in _meta, and _check_era_headers picks its version rules by that
 * answer. Nothing here keeps state between calls, so each result follows from the arguments alone.
 */
#include "veltrinvoice/bridge/mcp_protocol.h"

#include <algorithm>
#include <cctype>

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter too: tolower is undefined for a negative char.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's text, so it must not outlive it; header_value copies it into a
// string.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Reads exactly four hex digits at `at`, for example `d83d` as 0xD83D. Gives -1 when the text ends
// too soon or a character is no hex digit, a value that neither is_high nor is_low accepts.
int hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// JSON lets a string escape half of a surrogate pair, which no UTF-8 text can hold and the
// parser refuses. Such an escape is read as U+FFFD, so one odd client name cannot make a whole
// request unreadable. Escaped backslashes are copied as they are, so "\\ud800" stays text.
std::string without_lone_surrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    // Copying the backslash together with the character after it keeps the scan in step: the
    // second backslash of an escaped pair is never taken for the start of a new escape.
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const int unit = hex_unit(text, i + 2);
    // Ordinary and malformed escapes pass through unchanged; the parser decides on the malformed
    // ones.
    if (unit < 0 || !(is_high(unit) || is_low(unit))) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(unit) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        is_low(hex_unit(text, i + 8))) {
      out.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

// The result refers into `body` or to a shared empty object, so `body` must outlive it. The type
// checks at each level let callers search it without checking the shape of a client's message
// again.
const Json& meta_of(const Json& body) {
  static const Json empty = Json::object();
  if (!body.is_object()) return empty;
  auto p = body.find("params");
  if (p == body.end() || !p->is_object()) return empty;
  auto m = p->find("_meta");
  if (m == p->end() || !m->is_object()) return empty;
  return *m;
}

const Json& params_of(const Json& body) {
  static const Json empty = Json::object();
  if (!body.is_object()) return empty;
  auto p = body.find("params");
  return p != body.end() && p->is_object() ? *p : empty;
}

// Keeps the order of SUPPORTED_VERSIONS, newest first.
Json supported_list() {
  Json list = Json::array();
  for (const char* v : SUPPORTED_VERSIONS) list.push_back(v);
  return list;
}

// Comparing through string_view compares the characters; two plain char pointers would compare
// addresses.
bool is_legacy_revision(std::string_view v) {
  return std::any_of(LEGACY_VERSIONS.begin(), LEGACY_VERSIONS.end(), [&](const char* l) { return v == l; });
}

// The header text equals the body's value only when that value is text with the same content.
bool same_text(const std::string& header, const Json& value) { return value.is_string() && value == header; }

}  // namespace

// A header that is present but blank gives an empty string, not nothing, so the checks that
// compare it still run.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return std::string(trim_ows(v));
  return std::nullopt;
}

std::optional<Json> parse_message(std::string_view text, bool repair_utf8) {
  struct TooDeep {};
  std::string source = without_lone_surrogates(repair_utf8 ? util::utf8_repair(text) : std::string(text));
  try {
    // The outermost object or array arrives with depth 0, so 64 nested levels pass and the 65th
    // throws. Throwing stops the parse at once, before the deeper levels are built.
    Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= MESSAGE_MAX_DEPTH)
        throw TooDeep{};
      return true;
    };
    // The catch below takes TooDeep and the parser's own errors alike, so the caller cannot tell
    // why a message was refused.
    return Json::parse(source.begin(), source.end(), guard);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_modern(const Json& body) { return meta_of(body).contains(META_VERSION_KEY); }

Json _rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Changes the reply in place. A resultType already set is kept, so calling this on a discover
// result or twice on one reply does no harm.
void mark_complete(Json& reply) {
  if (!reply.is_object()) return;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object() || result->contains("resultType")) return;
  (*result)["resultType"] = RESULT_TYPE_COMPLETE;
}

// `data` appears in the error only when given; a JSON null passed as data is still written.
Json _rpc_error(const Json& id, int code, const std::string& message, std::optional<Json> data) {
  Json error = Json{{"code", code}, {"message", message}};
  if (data) error["data"] = std::move(*data);
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// isError is left out on success rather than written as false.
Json _tool_text(const std::string& text, bool is_error) {
  Json out = Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (is_error) out["isError"] = true;
  return out;
}

Json build_initialize_result(const Json& proposed, const std::string& server_name, const std::string& server_version,
                             const std::string& instructions, bool list_changed) {
  Json out = Json::object();
  // The initialize handshake only ever settles on a legacy revision: a proposal of `2026-07-28`,
  // an unknown date or a non-string is answered with `2025-11-25`, while `2025-06-18` is echoed
  // back.
  out["protocolVersion"] =
      proposed.is_string() && is_legacy_revision(proposed.get_ref<const std::string&>())
          ? proposed.get<std::string>()
          : std::string(NEWEST_LEGACY_VERSION);
  out["capabilities"] = Json{{"tools", Json{{"listChanged", list_changed}}}};
  out["serverInfo"] = Json{{"name", server_name}, {"version", server_version}};
  if (!instructions.empty()) out["instructions"] = instructions;
  return out;
}

Json build_discover_result(const std::string& server_name, const std::string& server_version,
                           const std::string& instructions, bool list_changed) {
  const Json info = Json{{"name", server_name}, {"version", server_version}};
  Json out = Json::object();
  // The same server information goes out twice, at the top level and under the _meta key.
  out["serverInfo"] = info;
  out["_meta"] = Json{{META_SERVER_INFO_KEY, info}};
  out["capabilities"] = Json{{"tools", Json{{"listChanged", list_changed}}}};
  out["supportedVersions"] = supported_list();
  if (!instructions.empty()) out["instructions"] = instructions;
  out["resultType"] = RESULT_TYPE_COMPLETE;
  out["ttlMs"] = TOOLS_TTL_MS;
  out["cacheScope"] = CACHE_SCOPE;
  return out;
}

// Builds just the error member, without jsonrpc or id; the caller has to put it in a reply.
Json unsupported_version_error(const Json& requested) {
  return Json{{"code", UNSUPPORTED_PROTOCOL_VERSION},
              {"message", "Unsupported protocol version"},
              {"data", Json{{"supported", supported_list()}, {"requested", requested}}}};
}

std::optional<RpcAnswer> _check_era_headers(const Json& body, const Headers* headers, const std::string& method) {
  if (!headers) return std::nullopt;
  // A request without an id, or a body that is no object, is refused with a null id.
  const Json id = body.is_object() && body.contains("id") ? body["id"] : Json();
  auto refuse = [&](const std::string& message) {
    return RpcAnswer{400, _rpc_error(id, INVALID_REQUEST, message)};
  };
  // A header that is absent is no disagreement; only one that is present and differs refuses the
  // request. The method name is compared with regard to case.
  if (auto m = header_value(*headers, "Mcp-Method"); m && *m != method)
    return refuse("Mcp-Method header and body method disagree");
  if (method == "tools/call") {
    const Json& params = params_of(body);
    auto name = params.find("name");
    // A call without a name passes here, as there is nothing to compare. A name that is not text
    // never equals the header.
    if (auto h = header_value(*headers, "Mcp-Name"); h && name != params.end() && !same_text(*h, *name))
      return refuse("Mcp-Name header and tool name disagree");
  }
  const auto version = header_value(*headers, "MCP-Protocol-Version");
  if (is_modern(body)) {
    // is_modern has just shown that the key exists, which the lookup on a const object relies on.
    // Only agreement is checked here, not whether the version is a supported one.
    if (version && !same_text(*version, meta_of(body)[META_VERSION_KEY]))
      return refuse("MCP-Protocol-Version header and _meta disagree");
    return std::nullopt;
  }
  // initialize negotiates its version in the body, so its header is not judged. For other requests
  // without the modern key, a missing header or a legacy revision is enough.
  if (method == "initialize" || !version || is_legacy_revision(*version)) return std::nullopt;
  if (*version == MODERN_VERSION)
    return refuse("modern MCP-Protocol-Version header on a request without modern _meta metadata");
  return refuse("unsupported MCP-Protocol-Version: '" + *version + "'");
}

std::string _clean_client_name(const Json& value) {
  const std::string text = value.is_null() ? std::string() : util::printed_form(value);
  std::string out;
  bool pending_blank = false;
  for (char32_t cp : util::utf8_decode(text)) {
    if (cp == U' ' || cp == util::kReplacementChar || !util::is_printable(cp)) {
      // Marks a blank only once some text is out, which drops leading ones. It is written when the
      // next printable character comes, so trailing blanks vanish and a run becomes one: tab,
      // `Foo`, newline, space, `Bar`, space gives `Foo Bar`.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    util::utf8_append(out, cp);
  }
  // Cuts by code points rather than bytes, so no character is split.
  return util::cp_cut(out, CLIENT_NAME_MAX);
}

std::string client_name_from(const Json& body, const Headers* headers) {
  // Collected in order of preference; the loop below takes the first that still has text after
  // cleaning. A modern name made only of control characters therefore gives way to the header, and
  // that to the legacy clientInfo.
  std::vector<Json> candidates;
  const Json& meta = meta_of(body);
  if (auto info = meta.find(META_CLIENT_KEY); info != meta.end() && info->is_object() && info->contains("name"))
    candidates.push_back((*info)["name"]);
  if (headers)
    if (auto h = header_value(*headers, "X-VeltrinVoice-Client")) candidates.emplace_back(*h);
  const Json& params = params_of(body);
  if (auto info = params.find("clientInfo"); info != params.end() && info->is_object() && info->contains("name"))
    candidates.push_back((*info)["name"]);
  for (const Json& c : candidates) {
    if (!util::truthy(c)) continue;
    std::string name = _clean_client_name(c);
    if (!name.empty()) return name;
  }
  return GENERIC_CLIENT;
}

}  // namespace vv::mcp_bridge
