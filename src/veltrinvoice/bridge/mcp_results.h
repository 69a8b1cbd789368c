#pragma once
// How every tool answer an agent reads is shaped: the one JSON description of a capture (the
// capture payload, which is also the capture stream's event), the text, JSON and image blocks,
// and the cleaning of a question put to the user. All pure: they read their arguments only.
//
// A capture record (`BridgeCapture`, built by the host) is a map {text, ts, app, path, info,
// image, mime, downscaled, file_width, file_height, file_bytes, wire_width, wire_height,
// content_hash}; `image` holds the wire copy as a JSON binary value, or null.
#include <optional>
#include <string>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

// A number (not a boolean) cut toward zero when it fits 64 bits; anything else null.
util::Json _opt_int(const util::Json& value);

// The capture payload: keys ok, path, note, ts, app, mime, file, region, source, redacted,
// redactions, annotated, content_hash, the stitch fields of a stitched page, and with
// `include_wire` the `wire` record (null when the record carries no image bytes). A record
// without `info` reports redaction and mark-up as "unknown", never as false.
util::Json capture_payload(const util::Json& cap, bool include_wire = true);
// The capture stream's event: the payload without any `wire` key (the stream never inlines pixels).
util::Json capture_event(const util::Json& cap);

// The image bytes of a record or row (a JSON binary value, non-empty), else nothing.
const util::Json::binary_t* image_bytes(const util::Json& record);

// A JSON text as agents read it: one line, non-ASCII as is, a blank after each comma and colon.
std::string _json_text(const util::Json& value);
// {type: "image", data: standard base64 with padding, mimeType: `mime` or "image/png"}.
util::Json _image_block(const util::Json::binary_t& bytes, const std::string& mime);
// One text block with the JSON, and the same value as structuredContent.
util::Json _json_result(const util::Json& payload);
// The image block when the record carries bytes, then the payload (with `wire`) as JSON.
util::Json _capture_result(const util::Json& cap);
// A scroll result: only the scroll fields, after the capture payload when a file was captured.
util::Json _scroll_result(const util::Json& res);
// A mark-up result: the new file's payload, then marks, source_path, shown and the hint if any.
util::Json _annotate_result(const util::Json& res, const std::optional<std::string>& hint);
// {ok, answer, ts, question}, each a text.
util::Json _ask_result(const util::Json& res);

// The question as the user will see it: line feeds kept, carriage returns and tabs turned into
// blanks, every other unprintable character (no-break spaces and line separators included)
// dropped, blank runs collapsed, lines trimmed, empty lines dropped, at most 500 code points.
std::string clean_question(const util::Json& value);

}  // namespace vv::mcp_bridge
