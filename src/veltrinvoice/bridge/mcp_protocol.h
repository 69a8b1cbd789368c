#pragma once
// The JSON-RPC side of the bridge that needs no bridge state: protocol revisions and error
// codes, the reply shapes, the initialize and server/discover results, the era and header
// rules, and how a client's display name is found and cleaned. The server and the stdio
// connector both answer through these, so they can never answer differently.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr std::array<const char*, 2> LEGACY_VERSIONS{"2025-06-18", "2025-11-25"};  // oldest first
inline constexpr const char* NEWEST_LEGACY_VERSION = "2025-11-25";
inline constexpr const char* MODERN_VERSION = "2026-07-28";
inline constexpr std::array<const char*, 3> SUPPORTED_VERSIONS{"2026-07-28", "2025-11-25", "2025-06-18"};
inline constexpr const char* META_PREFIX = "io.modelcontextprotocol/";
inline constexpr const char* META_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* META_CLIENT_KEY = "io.modelcontextprotocol/clientInfo";
inline constexpr const char* META_SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";
inline constexpr int TOOLS_TTL_MS = 60000;
// What the modern era asks of every result and of the cacheable ones (tools/list and
// server/discover). The lists follow this user's own switches, so no cache may share them
// across access tokens.
inline constexpr const char* RESULT_TYPE_COMPLETE = "complete";
inline constexpr const char* CACHE_SCOPE = "private";

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;
// The body of a 401: a client library shows this instead of an empty reply.
inline constexpr int UNAUTHORIZED = -32001;

// The name of a client that gave none.
inline constexpr const char* GENERIC_CLIENT = "an MCP client";
inline constexpr std::size_t CLIENT_NAME_MAX = 80;
// A protocol message is a few levels deep; a body nested deeper is refused before anything
// copies or writes it recursively.
inline constexpr std::size_t MESSAGE_MAX_DEPTH = 64;

// Request headers as received, in order. Names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// The first header of that name, blanks around its value removed.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// What the dispatch answers: an HTTP status and a reply, or no reply (sent as 202, empty).
struct RpcAnswer {
  int status = 200;
  std::optional<util::Json> reply;
};

// Parses one protocol message. Refuses nesting deeper than MESSAGE_MAX_DEPTH. A lone
// surrogate escape (which no UTF-8 text can hold) reads as U+FFFD. With `repair_utf8`, invalid
// UTF-8 is replaced first (the connector's lines); without it, it fails (the HTTP body).
std::optional<util::Json> parse_message(std::string_view text, bool repair_utf8 = false);

// True when params._meta holds the protocol-version key: the request belongs to the modern era.
bool is_modern(const util::Json& body);

util::Json _rpc_result(const util::Json& id, util::Json result);
// A result of the modern era says what kind it is: `resultType` "complete" is added to the
// reply's result when it has none. Errors and replies without a result object are left alone.
void mark_complete(util::Json& reply);
util::Json _rpc_error(const util::Json& id, int code, const std::string& message,
                      std::optional<util::Json> data = std::nullopt);
// {content: [{type: "text", text}]}, plus isError: true for an error.
util::Json _tool_text(const std::string& text, bool is_error = false);

// protocolVersion is the proposal when it is a legacy revision, else the newest legacy one.
// `instructions` is left out when empty. Keys in the order clients see them.
util::Json build_initialize_result(const util::Json& proposed, const std::string& server_name,
                                   const std::string& server_version, const std::string& instructions = {},
                                   bool list_changed = false);
// Also carries what the modern era requires of it: resultType, ttlMs and cacheScope.
util::Json build_discover_result(const std::string& server_name, const std::string& server_version,
                                 const std::string& instructions = {}, bool list_changed = false);
// {code: -32022, message, data: {supported, requested}}; `requested` keeps its type.
util::Json unsupported_version_error(const util::Json& requested);

// Null when the request may go on, else the answer that refuses it (400, -32600, the request
// id). Without headers every rule is skipped.
std::optional<RpcAnswer> _check_era_headers(const util::Json& body, const Headers* headers,
                                            const std::string& method);

// The client's cleaned display name: the modern _meta client information, then the
// X-VeltrinVoice-Client header, then the legacy clientInfo; GENERIC_CLIENT when none is usable.
std::string client_name_from(const util::Json& body, const Headers* headers = nullptr);
// One bounded printable line, possibly empty: every unprintable character (control, format,
// surrogate, private-use, unassigned, any separator but the ASCII space; U+FFFD, which stands
// for bytes or escapes that were not text) becomes a blank, runs of blanks collapse, the ends
// are trimmed, and the first CLIENT_NAME_MAX code points are kept.
std::string _clean_client_name(const util::Json& value);

}  // namespace vv::mcp_bridge
