/*
 * Cleans the stored settings for output actions, picks the actions for a mode, fills their
 * templates and describes their targets. normalize rebuilds the whole block, definitions before
 * routes, because a route keeps just the ids that have a definition; resolve_route then turns a
 * mode's ids into a chain of definitions. Rendering and placeholder checks share one scanner, so
 * they agree on what a placeholder is. Host classification goes by the text of a host and never
 * looks it up. No mutable state is shared between calls, apart from the secret store that the last
 * function clears.
 */
#include "veltrinvoice/text/output_actions.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::output_actions {

namespace {

using util::field;

// A stored string field: trimmed and cut; any other type counts as empty.
std::string str_field(const Json& map, std::string_view key, std::size_t maxlen) {
  // Trimming comes before the cut, so leading blanks don't use up the allowed length.
  return util::cp_cut(util::trim(util::string_or_empty(field(map, key))), maxlen);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  // Compares exactly, so callers fold the case first where it should not matter.
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Removes every character below U+0020 (line breaks, tabs, NUL and the other controls).
std::string strip_controls(std::string_view s) {
  // Works on bytes. The unsigned comparison keeps the bytes of multi-byte UTF-8 characters, which
  // a signed char would show as negative and so below the limit.
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

// Line breaks and tabs stay, since an argument may need them. A NUL would end the argument early
// once it is passed on as a C string.
std::string strip_nul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out += c;
  return out;
}

// A whole number of seconds from a stored value (a number or numeric text, fractions cut
// toward zero), clamped; junk gives the default.
std::int64_t timeout_from(const Json& value, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
  auto n = util::to_number(value);
  // Infinity and NaN count as junk and are not clamped.
  if (!n || !std::isfinite(*n)) return fallback;
  const double t = std::trunc(*n);
  // The limits are compared as doubles before the cast, because converting a number like 1e300 to
  // an integer is undefined. With limits 1 and 60, 2.9 gives 2, 0.5 gives 1 and 1e300 gives 60.
  if (t <= static_cast<double>(lo)) return lo;
  if (t >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(t);
}

// Allows ASCII letters, digits and hyphens, so no colon, blank or line break can get into a header
// line through its name.
bool is_header_name(std::string_view name) {
  if (name.empty() || name.size() > HEADER_NAME_MAXLEN) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Authorization is refused here because coerce_action keeps it in `auth`. The others steer the
// connection and the framing of the request.
bool is_reserved_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReserved{"host", "connection", "authorization",
                                                             "content-length", "transfer-encoding"};
  return one_of(util::to_lower(name), kReserved);
}

Json normalize_headers(const Json& stored) {
  Json out = Json::object();
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    // Counts accepted headers, so refused ones use up no place.
    if (out.size() >= MAX_HEADERS) break;
    const std::string name = util::cp_cut(util::trim(it.key()), HEADER_NAME_MAXLEN);
    if (!is_header_name(name) || is_reserved_header(name)) continue;
    const std::string value =
        util::cp_cut(util::trim(strip_controls(util::text_form(it.value()))), HEADER_VALUE_MAXLEN);
    // Names that become equal after trimming collide, and the first one met wins.
    if (value.empty() || out.contains(name)) continue;
    out[name] = value;
  }
  return out;
}

// The stored Authorization header's value (any case, surrounding blanks ignored), or "".
std::string authorization_header(const Json& stored) {
  if (!stored.is_object()) return {};
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (util::to_lower(util::trim(it.key())) != "authorization") continue;
    // An entry with an empty value is passed over and the search goes on.
    std::string v = util::cp_cut(util::trim(util::text_form(it.value())), AUTH_MAXLEN);
    if (!v.empty()) return v;
  }
  return {};
}

// `definitions` must already be normalized, since ids are looked up there in their trimmed form.
// With "a" and "b" defined, the stored chain a, b, a, x becomes a, b.
Json normalize_route(const Json& stored, const Json& definitions) {
  Json chain = Json::array();
  const Json& raw = field(stored, "chain");
  if (raw.is_array()) {
    for (const auto& item : raw) {
      // Counts the ids kept, so unknown and repeated ones leave room for later entries.
      if (chain.size() >= MAX_CHAIN) break;
      const std::string id = util::cp_cut(util::trim(util::string_or_empty(item)), ID_MAXLEN);
      if (id.empty() || !definitions.contains(id)) continue;
      if (std::find(chain.begin(), chain.end(), Json(id)) != chain.end()) continue;
      chain.push_back(id);
    }
  }
  std::string deliver = util::to_lower(util::trim(util::string_or_empty(field(stored, "deliver"))));
  // "off" needs at least one action; with an empty chain the text would go nowhere.
  if (deliver != "off" || chain.empty()) deliver = "normal";
  return Json{{"chain", std::move(chain)}, {"deliver", deliver}};
}

// ---- URL pieces -----------------------------------------------------------------------------

}  // namespace

namespace detail {

std::optional<UrlSplit> split_url(std::string_view url) {
  UrlSplit out;
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    const bool alpha0 = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    const bool ok = alpha0 && std::all_of(scheme.begin(), scheme.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    });
    if (ok) {
      out.scheme = util::to_lower(scheme);
      rest = rest.substr(colon + 1);
    }
  }
  // Without the two slashes there is no host part, and host and port stay empty.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const auto end = rest.find_first_of("/?#");
    // When none of the three characters occurs, the substring runs to the end of the text.
    out.netloc = std::string(rest.substr(0, end));
    out.has_netloc = true;
  }
  const bool open = out.netloc.find('[') != std::string::npos;
  const bool close = out.netloc.find(']') != std::string::npos;
  if (open != close) return std::nullopt;
  std::string hostport = out.netloc;
  // Splits at the last "@", so one inside the user part does not end up in the host.
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  // An IPv6 address has colons of its own and is read up to its closing bracket first: "[::1]:443"
  // gives host "::1" and port "443".
  if (!hostport.empty() && hostport[0] == '[') {
    const auto rb = hostport.find(']');
    if (rb == std::string::npos) return std::nullopt;
    out.host = hostport.substr(1, rb - 1);
    std::string after = hostport.substr(rb + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      out.port = after.substr(1);
    }
  } else {
    // The first colon splits, so a further colon lands in the port text, where port_ok refuses it.
    const auto c = hostport.find(':');
    out.host = hostport.substr(0, c);
    if (c != std::string::npos) out.port = hostport.substr(c + 1);
  }
  out.host = util::to_lower(out.host);
  return out;
}

bool port_ok(const std::string& port) {
  if (port.empty()) return true;
  // Five digits at most, checked before the conversion, so std::stoi can neither throw nor
  // overflow. "99999" passes here and fails on its value.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(port) <= 65535;
}

}  // namespace detail

namespace {

// ---- Address classes ------------------------------------------------------------------------

struct V4Net {
  // The address as one number with its first part in the highest byte, as v4 builds it.
  std::uint32_t base;
  int bits;
};

bool in_v4(std::uint32_t a, const V4Net& n) {
  // A /12 gives the mask 0xFFF00000. Zero bits are handled apart because shifting a 32-bit value
  // by 32 is undefined.
  const std::uint32_t mask = n.bits == 0 ? 0 : (0xFFFFFFFFu << (32 - n.bits));
  return (a & mask) == (n.base & mask);
}

// The four parts in reading order: 10, 0, 0, 1 becomes 0x0A000001.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

std::string v4_kind(std::uint32_t a) {
  // The tables below have no entry for this range, so it must be answered first.
  if (in_v4(a, {v4(127, 0, 0, 0), 8})) return "loopback";
  // Not globally reachable by the IANA special-purpose registry (the shared address space
  // 100.64.0.0/10 is left public on purpose), plus link-local.
  static constexpr V4Net kExceptions[] = {{v4(192, 0, 0, 9), 32}, {v4(192, 0, 0, 10), 32}};
  static constexpr V4Net kPrivate[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},    {v4(192, 0, 0, 170), 31},  {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},  {v4(240, 0, 0, 0), 4},
      {v4(255, 255, 255, 255), 32}};
  for (const auto& n : kExceptions)
    if (in_v4(a, n)) return "public";
  for (const auto& n : kPrivate)
    if (in_v4(a, n)) return "private";
  return "public";
}

struct V6Net {
  // Kept in the byte order inet_pton writes, so addresses compare byte by byte.
  std::array<std::uint8_t, 16> base;
  int bits;
};

bool in_v6(const std::uint8_t* a, const V6Net& n) {
  int bits = n.bits;
  // Compares whole bytes, then the bits left over: a /23 checks two full bytes and seven bits of
  // the third with mask 0xFE.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (n.base[i] & mask)) return false;
  }
  return true;
}

// Meant for the fixed texts in the tables below: the parse result is not looked at, and a text
// that failed would leave the base all zeros.
V6Net v6net(const char* text, int bits) {
  V6Net n{{}, bits};
  ::inet_pton(AF_INET6, text, n.base.data());
  return n;
}

std::string v6_kind(const std::uint8_t* a) {
  static const std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(a, a + 16, kLoop)) return "loopback";
  // An IPv4-mapped address is judged by its IPv4 address.
  if (in_v6(a, v6net("::ffff:0:0", 96))) return v4_kind(v4(a[12], a[13], a[14], a[15]));
  // These ranges lie inside 2001::/23 of the private table, so they are tried before it. Both
  // tables are built once, on the first call that reaches them.
  static const V6Net kExceptions[] = {v6net("2001:1::1", 128), v6net("2001:1::2", 128), v6net("2001:3::", 32),
                                      v6net("2001:4:112::", 48), v6net("2001:20::", 28), v6net("2001:30::", 28)};
  static const V6Net kPrivate[] = {v6net("::", 128),       v6net("64:ff9b:1::", 48), v6net("100::", 64),
                                   v6net("2001::", 23),    v6net("2001:db8::", 32),  v6net("2002::", 16),
                                   v6net("3fff::", 20),    v6net("fc00::", 7),       v6net("fe80::", 10)};
  for (const auto& n : kExceptions)
    if (in_v6(a, n)) return "public";
  for (const auto& n : kPrivate)
    if (in_v6(a, n)) return "private";
  return "public";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Templates ------------------------------------------------------------------------------

char32_t next_cp(std::string_view s, std::size_t& i) {
  // `i` must be below the size; it moves past one character. Ill-formed bytes give U+FFFD and
  // still move it on, so loops over the text end.
  UChar32 c;
  auto n = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, n, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Letters and digits of all scripts count, so a placeholder name may be written in any language.
// U+FFFD is a symbol and ends a name, so broken bytes never form part of one.
bool is_word_cp(char32_t c) {
  if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0x80) return false;
  if (u_isalpha(static_cast<UChar32>(c))) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Calls `on_text` for literal stretches and `on_name` for each placeholder, in order.
template <class OnText, class OnName>
void scan_template(std::string_view t, OnText on_text, OnName on_name) {
  // `lit` marks where the pending literal text starts and `i` where the scan stands. "a{{b}}c"
  // yields the text "a", the name "b" with its whole form "{{b}}", then the text "c". Neighbouring
  // placeholders yield empty text between them.
  std::size_t i = 0, lit = 0;
  while (i < t.size()) {
    if (t[i] == '{' && i + 1 < t.size() && t[i + 1] == '{') {
      std::size_t j = i + 2;
      while (j < t.size()) {
        std::size_t k = j;
        // Tries the next character on a copy of the position, so `j` stops right before the first
        // one that can't belong to a name.
        if (!is_word_cp(next_cp(t, k))) break;
        j = k;
      }
      // Asks for at least one name character and both closing braces directly after it, so "{{}}"
      // and "{{ b }}" stay literal text.
      if (j > i + 2 && j + 1 < t.size() && t[j] == '}' && t[j + 1] == '}') {
        on_text(t.substr(lit, i - lit));
        on_name(t.substr(i, j + 2 - i), t.substr(i + 2, j - i - 2));
        i = j + 2;
        lit = i;
        continue;
      }
    }
    // Moves on by one byte even after a failed match, so in "{{{b}}" the first brace is literal
    // and the placeholder is found at the second. A brace byte never occurs inside a longer UTF-8
    // character.
    ++i;
  }
  on_text(t.substr(lit));
}

void json_escape_into(std::string_view s, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_cp(s, i);
    switch (c) {
      // `continue` here goes on with the while loop, so a character with a short escape skips the
      // code below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (c > 0x7E && c <= 0xFFFF)) {
      u(c);
    } else if (c > 0xFFFF) {
      // Characters beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      const char32_t v = c - 0x10000;
      u(0xD800 + (v >> 10));
      u(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The Id128 form has neither braces nor hyphens, so the first eight characters are all hex digits.
std::string uuid_prefix8() { return QUuid::createUuid().toString(QUuid::Id128).left(8).toLower().toStdString(); }

}  // namespace

// ---- Definitions and routes -----------------------------------------------------------------

const Json DEFAULT_OUTPUT_ACTIONS = {
    {"definitions", Json::object()},
    {"default", {{"chain", Json::array()}, {"deliver", "normal"}}},
    {"by_mode", Json::object()},
};

std::string default_label(std::string_view type) {
  if (type == "append_file") return "Append to file";
  if (type == "webhook") return "Webhook";
  if (type == "command") return "Run command";
  return {};
}

// Builds a new object from the known keys of the type, so unknown stored keys are dropped and the
// keys of that type are all present. A value that is no object, an id that is blank or an unknown
// type gives nothing.
std::optional<Json> coerce_action(std::string_view action_id, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string id = util::cp_cut(util::trim(action_id), ID_MAXLEN);
  const std::string type = util::to_lower(util::trim(util::string_or_empty(field(value, "type"))));
  if (id.empty() || !one_of(type, ACTION_TYPES)) return std::nullopt;

  std::string label = str_field(value, "label", LABEL_MAXLEN);
  if (label.empty()) label = default_label(type);
  Json out{{"id", id}, {"type", type}, {"label", label}};

  if (type == "append_file") {
    out["path"] = str_field(value, "path", PATH_MAXLEN);
    std::string line = str_field(value, "line", LINE_MAXLEN);
    // A line of nothing but blanks was trimmed to empty, so it gets the default too.
    out["line"] = line.empty() ? std::string(DEFAULT_LINE) : line;
  } else if (type == "webhook") {
    out["url"] = str_field(value, "url", URL_MAXLEN);
    std::string method = util::to_upper(util::trim(util::string_or_empty(field(value, "method"))));
    // An unknown or absent method becomes POST.
    out["method"] = one_of(method, WEBHOOK_METHODS) ? method : std::string("POST");
    std::string body = str_field(value, "body", BODY_MAXLEN);
    out["body"] = body.empty() ? std::string(DEFAULT_BODY) : body;
    out["service"] = util::to_lower(str_field(value, "service", SERVICE_MAXLEN));
    out["headers"] = normalize_headers(field(value, "headers"));
    std::string auth = str_field(value, "auth", AUTH_MAXLEN);
    // The field of its own wins. A header counts when that field is empty, which carries a value
    // stored among the headers over to `auth`, since normalize_headers drops it there.
    if (auth.empty()) auth = authorization_header(field(value, "headers"));
    // A line break left in the value could end the header line and start another.
    out["auth"] = strip_controls(auth);
    out["timeout_s"] =
        timeout_from(field(value, "timeout_s"), WEBHOOK_TIMEOUT_MIN, WEBHOOK_TIMEOUT_MAX, WEBHOOK_TIMEOUT_DEFAULT);
  } else {
    out["program"] = str_field(value, "program", PROGRAM_MAXLEN);
    Json argv = Json::array();
    const Json& raw = field(value, "argv");
    if (raw.is_array()) {
      std::size_t seen = 0;
      for (const auto& item : raw) {
        // Counts the stored entries, skipped ones included, so a long list of non-text values is
        // not walked to its end.
        if (seen++ >= MAX_ARGV) break;
        if (!item.is_string()) continue;
        // Arguments are neither trimmed nor dropped when empty, because blanks and empty arguments
        // mean something to a program.
        argv.push_back(util::cp_cut(strip_nul(item.get<std::string>()), ARG_MAXLEN));
      }
    }
    out["argv"] = std::move(argv);
    // An absent key means true, while a stored null or other value goes by its truthiness.
    out["stdin_text"] = value.contains("stdin_text") ? util::truthy(value["stdin_text"]) : true;
    out["timeout_s"] =
        timeout_from(field(value, "timeout_s"), COMMAND_TIMEOUT_MIN, COMMAND_TIMEOUT_MAX, COMMAND_TIMEOUT_DEFAULT);
    const Json& enabled = field(value, "enabled");
    // Just a stored boolean true enables a command; 1 or "true" leave it off.
    out["enabled"] = enabled.is_boolean() && enabled.get<bool>();
    out["confirmed_sig"] = str_field(value, "confirmed_sig", SIG_MAXLEN);
  }
  return out;
}

Json normalize(const Json& value) {
  Json definitions = Json::object();
  const Json& stored_defs = field(value, "definitions");
  if (stored_defs.is_object()) {
    for (auto it = stored_defs.begin(); it != stored_defs.end(); ++it) {
      // Counts accepted definitions, so malformed ones take no place.
      if (definitions.size() >= MAX_DEFINITIONS) break;
      auto defn = coerce_action(it.key(), it.value());
      if (!defn) continue;
      // The cleaned id is the key from here on. Stored keys " a" and "a" both become "a", and the
      // first one met is kept.
      const std::string id = (*defn)["id"].get<std::string>();
      if (definitions.contains(id)) continue;
      definitions[id] = std::move(*defn);
    }
  }
  Json by_mode = Json::object();
  const Json& stored_modes = field(value, "by_mode");
  if (stored_modes.is_object()) {
    for (auto it = stored_modes.begin(); it != stored_modes.end(); ++it) {
      const std::string mode = util::cp_cut(util::trim(it.key()), ID_MAXLEN);
      if (mode.empty() || by_mode.contains(mode)) continue;
      Json route = normalize_route(it.value(), definitions);
      // A mode without a usable chain gets no entry, so resolve_route falls back to the default
      // route for it.
      if (route["chain"].empty()) continue;
      by_mode[mode] = std::move(route);
    }
  }
  // Present even when nothing was stored, with an empty chain and normal delivery.
  Json def_route = normalize_route(field(value, "default"), definitions);
  return Json{{"definitions", std::move(definitions)}, {"default", std::move(def_route)}, {"by_mode", std::move(by_mode)}};
}

Route resolve_route(const Json& block, std::string_view mode_id) {
  const Json& by_mode = field(block, "by_mode");
  const Json* route = &field(by_mode, mode_id);
  // A mode's own route replaces the default one whole: neither its chain nor its delivery is
  // merged with it.
  if (!route->is_object()) route = &field(block, "default");
  const Json& definitions = field(block, "definitions");
  Route out;
  const Json& chain = field(*route, "chain");
  if (chain.is_array()) {
    for (const auto& id : chain) {
      if (!id.is_string()) continue;
      const Json& defn = field(definitions, id.get<std::string>());
      // An id without a definition is passed over and the rest of the chain keeps its order.
      if (defn.is_object()) out.chain.push_back(defn);
    }
  }
  const std::string deliver = util::string_or_empty(field(*route, "deliver"));
  // Decided on the chain found, not on the stored ids, so "off" lapses when none of them has a
  // definition.
  out.deliver = (deliver == "off" && !out.chain.empty()) ? "off" : "normal";
  return out;
}

bool any_active(const Json& block) {
  // Normalizing first means that a chain naming nothing but undefined actions does not count as
  // active.
  const Json norm = normalize(block);
  if (!norm["default"]["chain"].empty()) return true;
  for (const auto& [mode, route] : norm["by_mode"].items())
    if (!route["chain"].empty()) return true;
  return false;
}

// Gives the keys as stored, without the trimming that normalize applies.
std::vector<std::string> definition_ids(const Json& block) {
  std::vector<std::string> out;
  const Json& defs = field(block, "definitions");
  if (defs.is_object())
    for (auto it = defs.begin(); it != defs.end(); ++it) out.push_back(it.key());
  return out;
}

std::string new_action_id() { return "a_" + uuid_prefix8(); }

// ---- Templates ------------------------------------------------------------------------------

LocalTime local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The C library counts years from 1900 and months from 0.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

TemplateContext make_ctx(std::string_view text, const ContextFields& fields) {
  // One reading of the clock serves date, time and datetime, so they can't disagree around
  // midnight. 7 March 2031 at 9:05:02 gives "2031-03-07", "09:05" and "2031-03-07T09:05:02".
  const LocalTime now = fields.now.value_or(local_now());
  char year[16];
  std::snprintf(year, sizeof year, "%04d", now.year);
  const std::string date = std::string(year) + "-" + two(now.month) + "-" + two(now.day);
  const std::string hm = two(now.hour) + ":" + two(now.minute);
  return TemplateContext{
      {"text", std::string(text)},
      {"mode", fields.mode_title},
      {"mode_id", fields.mode_id},
      {"app", fields.app},
      {"image_path", fields.image_path},
      {"date", date},
      {"time", hm},
      {"datetime", date + "T" + hm + ":" + two(now.second)},
  };
}

std::string render_template(std::string_view tmpl, const TemplateContext& ctx, bool json_escape) {
  std::string out;
  out.reserve(tmpl.size());
  // Filled-in values are not scanned again, so a dictated "{{date}}" stays as spoken. Escaping
  // touches the values alone, never the template's own text.
  scan_template(
      tmpl, [&](std::string_view text) { out += text; },
      [&](std::string_view whole, std::string_view name) {
        auto it = ctx.find(name);
        if (it == ctx.end()) {
          // An unknown placeholder stays visible in the result exactly as it was written.
          out += whole;
        } else if (json_escape) {
          json_escape_into(it->second, out);
        } else {
          out += it->second;
        }
      });
  return out;
}

std::set<std::string> placeholders_in(std::string_view tmpl) {
  // Collects each name once, known or not, by the same rules render_template follows.
  std::set<std::string> names;
  scan_template(
      tmpl, [](std::string_view) {}, [&](std::string_view, std::string_view name) { names.emplace(name); });
  return names;
}

bool path_placeholders_ok(std::string_view path_template) {
  // A path without placeholders passes; a single name outside the list fails the whole template.
  for (const auto& name : placeholders_in(path_template))
    if (!one_of(name, PATH_TEMPLATE_KEYS)) return false;
  return true;
}

// ---- Hosts and summaries --------------------------------------------------------------------

std::string host_kind(std::string_view host_in) {
  // Tries the name localhost first, then literal addresses, and the endings of local names last.
  // Lower case and the removal of closing dots make "NAS.local." equal to "nas.local".
  std::string host = util::to_lower(util::trim(host_in));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return "public";
  if (host == "localhost" || ends_with(host, ".localhost")) return "loopback";
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // "fe80::1%eth0" is judged as "fe80::1". The colon test limits this to IPv6, since a percent
  // sign elsewhere marks no zone.
  if (auto pct = bare.find('%'); pct != std::string::npos && bare.find(':') != std::string::npos)
    bare = bare.substr(0, pct);  // an IPv6 zone
  std::uint8_t addr[16];
  // Takes the plain form of four decimal parts; other spellings go on to the tests below.
  if (::inet_pton(AF_INET, bare.c_str(), addr) == 1)
    return v4_kind(v4(addr[0], addr[1], addr[2], addr[3]));
  if (::inet_pton(AF_INET6, bare.c_str(), addr) == 1) return v6_kind(addr);
  // Each ending starts with a dot, so "mylocal.com" or "xlan" does not match by accident.
  for (std::string_view suffix : {".local", ".lan", ".home", ".internal", ".home.arpa"})
    if (ends_with(host, suffix)) return "private";
  // A name of one part, such as "nas", counts as a machine on the local network.
  if (host.find('.') == std::string::npos) return "private";
  return "public";
}

std::string webhook_host(std::string_view url) {
  auto parts = detail::split_url(util::trim(url));
  // An address that can't be split and one without a host both give an empty string.
  return parts ? parts->host : std::string();
}

std::string webhook_url_kind(std::string_view url) {
  auto parts = detail::split_url(util::trim(url));
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return {};
  return host_kind(parts->host);
}

std::string action_summary(const Json& defn) {
  const std::string type = util::string_or_empty(field(defn, "type"));
  if (type == "append_file") {
    std::string path = util::string_or_empty(field(defn, "path"));
    return path.empty() ? "no file set" : path;
  }
  if (type == "webhook") {
    // Shows the host alone, because the path of a webhook address often carries its access token.
    const std::string host = webhook_host(util::string_or_empty(field(defn, "url")));
    if (host.empty()) return "no URL set";
    std::string method = util::string_or_empty(field(defn, "method"));
    return (method.empty() ? std::string("POST") : method) + " " + host;
  }
  if (type == "command") {
    std::string program = util::string_or_empty(field(defn, "program"));
    if (program.empty()) return "no program set";
    const Json& argv = field(defn, "argv");
    // The ellipsis stands for arguments that are not shown.
    return (argv.is_array() && !argv.empty()) ? program + " \u2026" : program;
  }
  return {};
}

// These are partial definitions without an id; coerce_action fills in the keys they leave out. The
// command preset sets no `enabled`, so it comes out disabled.
std::vector<ActionPreset> presets() {
  const Json json_body = std::string(DEFAULT_BODY);
  return {
      {"journal", "Journal or daily note",
       {{"type", "append_file"}, {"label", "Journal"}, {"path", "~/notes/{{date}}.md"}, {"line", "- {{time}} {{text}}"}}},
      {"slack", "Slack", {{"type", "webhook"}, {"label", "Slack"}, {"service", "slack"}, {"body", json_body}}},
      {"discord", "Discord",
       {{"type", "webhook"}, {"label", "Discord"}, {"service", "discord"}, {"body", R"({"content": "{{text}}"})"}}},
      {"ntfy", "ntfy",
       {{"type", "webhook"},
        {"label", "ntfy"},
        {"service", "ntfy"},
        {"url", NTFY_BASE_URL},
        {"body", "{{text}}"},
        {"headers", {{"Title", "Dictation"}}}}},
      {"home_assistant", "Home Assistant",
       {{"type", "webhook"}, {"label", "Home Assistant"}, {"service", "home_assistant"}, {"body", json_body}}},
      {"webhook", "Custom endpoint",
       {{"type", "webhook"}, {"label", "Webhook"}, {"service", ""}, {"body", json_body}}},
      {"command", "Command or script",
       {{"type", "command"}, {"label", "Command"}, {"program", ""}, {"argv", Json::array()}, {"stdin_text", true}}},
  };
}

std::string auth_secret_name(std::string_view action_id) {
  // For the id "a_1" the name is "output_actions.definitions.a_1.auth". Storing and deleting must
  // use the same form, or a secret would stay behind.
  return "output_actions.definitions." + std::string(action_id) + ".auth";
}

void _sweep_output_action_secrets(const std::vector<std::string>& prev_ids, const std::vector<std::string>& new_ids) {
  for (const auto& id : prev_ids) {
    // Ids still present keep their secret. An empty id would name no action and is passed over.
    if (id.empty() || std::find(new_ids.begin(), new_ids.end(), id) != new_ids.end()) continue;
    // Guarded one id at a time, so a failure is logged and the remaining secrets are still
    // removed.
    try {
      if (!secret_store::delete_(auth_secret_name(id)))
        log("output actions: couldn't remove the stored secret of a deleted action (vault unavailable)", "warning");
    } catch (const std::exception& e) {
      log(std::string("output actions: couldn't remove the stored secret of a deleted action: ") + e.what(),
          "warning");
    }
  }
}

}  // namespace vv::output_actions
