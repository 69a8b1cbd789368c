/*
 * Answers HTTP requests in the shapes of several speech and chat APIs and keeps what it received
 * for a test to inspect. handle() is the server's callback: it picks the kind from the end of the
 * path, copies the settings under mu_, checks the key, parses the body, records the call and then
 * lets the fault hook replace the reply. For a known endpoint, a non-empty problem selects that
 * provider's error answer. The multipart and WAV parsers return nothing, plus a reason, when the
 * input breaks their format.
 */
#include "support/provider_stand_ins.h"

#include <cctype>
#include <string_view>

namespace vv::test {

namespace {

using Json = nlohmann::ordered_json;

// Equal sizes let one index serve both views. The casts matter because tolower is undefined for
// negative char values.
bool stand_in_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string stand_in_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The value of `key` among the ";"-separated parameters of a header value (quotes removed).
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Starts at the first semicolon, so the main value before it is not searched. For form-data;
  // name="file"; filename="audio.wav" and the key filename, the second item matches and gives
  // audio.wav without its quotes. The first match wins.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    size_t next = value.find(';', pos + 1);
    size_t len = next == std::string_view::npos ? std::string_view::npos : next - pos - 1;
    std::string item = stand_in_trim(value.substr(pos + 1, len));
    size_t eq = item.find('=');
    if (eq != std::string::npos && stand_in_iequal(stand_in_trim(item.substr(0, eq)), key)) {
      std::string v = stand_in_trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    pos = next;
  }
  return std::nullopt;
}

// Reads four bytes, lowest first: 10 00 00 00 in hex gives 16. The caller must have checked that
// they exist. Each byte is widened to unsigned before its shift, so the top one cannot run into a
// sign bit.
uint32_t u32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

bool fail(std::string* error, std::string why) {
  // A null error pointer means the caller does not want the reason.
  if (error) *error = std::move(why);
  return false;
}

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

}  // namespace

// Walks the body from one boundary to the next. At the top of the main loop pos stands just past a
// delimiter, and what follows tells whether another part begins. Parts keep their order, and
// repeated names are not merged.
std::optional<std::vector<FormPart>> parse_multipart(const std::string& content_type, const std::string& body,
                                                     std::string* error) {
  auto refuse = [&](std::string why) -> std::optional<std::vector<FormPart>> {
    fail(error, std::move(why));
    return std::nullopt;
  };
  if (!stand_in_iequal(stand_in_trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data"))
    return refuse("content type is not multipart/form-data");
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return refuse("no boundary in the content type");
  const std::string delim = "--" + *boundary;
  size_t pos;
  // The first delimiter may open the body with no line break before it. Otherwise text ahead of it
  // is skipped, and the 2 added below is the length of that line break.
  if (body.compare(0, delim.size(), delim) == 0) {
    pos = delim.size();
  } else {
    size_t first = body.find("\r\n" + delim);
    if (first == std::string::npos) return refuse("no opening boundary");
    pos = first + 2 + delim.size();
  }
  std::vector<FormPart> parts;
  while (true) {
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return refuse("a boundary is not followed by a line break");
    pos += 2;
    // The line break before a boundary belongs to the boundary, not to the part. Data that itself
    // ends in a line break therefore keeps its own.
    size_t end = body.find("\r\n" + delim, pos);
    if (end == std::string::npos) return refuse("a part is not terminated by a boundary");
    std::string part = body.substr(pos, end - pos);
    size_t head_end = part.find("\r\n\r\n");
    if (head_end == std::string::npos) return refuse("a part has no header block");
    FormPart fp;
    std::string head = part.substr(0, head_end);
    fp.data = part.substr(head_end + 4);
    bool disposition = false;
    size_t lp = 0;
    // The comparison includes equality so that an empty header block still gets one pass and is
    // refused for having no colon. After the last line lp lies two past the end, which stops the
    // loop.
    while (lp <= head.size()) {
      size_t le = head.find("\r\n", lp);
      if (le == std::string::npos) le = head.size();
      std::string line = head.substr(lp, le - lp);
      size_t colon = line.find(':');
      if (colon == std::string::npos) return refuse("a part header has no colon: " + line);
      std::string name = stand_in_trim(line.substr(0, colon)), value = stand_in_trim(line.substr(colon + 1));
      if (stand_in_iequal(name, "Content-Disposition")) {
        if (!stand_in_iequal(stand_in_trim(value.substr(0, value.find(';'))), "form-data"))
          return refuse("disposition is not form-data");
        auto n = header_param(value, "name");
        if (!n) return refuse("a part has no name");
        fp.name = *n;
        // Stays unset for a part without a filename, which differs from a filename that is present
        // but empty.
        fp.filename = header_param(value, "filename");
        disposition = true;
      } else if (stand_in_iequal(name, "Content-Type")) {
        fp.content_type = value;
      }
      lp = le + 2;
    }
    if (!disposition) return refuse("a part has no Content-Disposition");
    parts.push_back(std::move(fp));
    pos = end + 2 + delim.size();
  }
  return parts;
}

std::optional<WavInfo> parse_wav(const std::string& b, std::string* error) {
  auto refuse = [&](std::string why) -> std::optional<WavInfo> {
    fail(error, std::move(why));
    return std::nullopt;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return refuse("not RIFF/WAVE");
  // The size field counts what follows the first eight bytes, so a file of 1044 bytes must say
  // 1036.
  if (u32(b, 4) != b.size() - 8) return refuse("RIFF size does not match the file");
  WavInfo w;
  bool fmt = false, data = false;
  size_t pos = 12;
  while (pos < b.size()) {
    // Checked before the id and size are read, so both lie inside the buffer.
    if (pos + 8 > b.size()) return refuse("truncated chunk header");
    std::string id = b.substr(pos, 4);
    size_t size = u32(b, pos + 4);
    if (pos + 8 + size > b.size()) return refuse("chunk '" + id + "' runs past the end");
    if (id == "fmt ") {
      if (fmt) return refuse("two fmt chunks");
      // The fields read below take up exactly the first 16 bytes of the chunk, from pos + 8 to pos
      // + 23. A longer chunk is accepted and its extra bytes are ignored.
      if (size < 16) return refuse("fmt chunk too short");
      w.format = u16(b, pos + 8);
      w.channels = u16(b, pos + 10);
      w.sample_rate = static_cast<int>(u32(b, pos + 12));
      w.byte_rate = static_cast<int>(u32(b, pos + 16));
      w.block_align = u16(b, pos + 20);
      w.bits = u16(b, pos + 22);
      // For mono 16-bit audio this is 1 * 16 / 8 = 2 bytes per frame. At 16000 Hz the byte rate
      // must then be 32000.
      if (w.block_align != w.channels * w.bits / 8) return refuse("block alignment does not match");
      if (w.byte_rate != w.sample_rate * w.block_align) return refuse("byte rate does not match");
      fmt = true;
    } else if (id == "data") {
      // The sample width and frame size come from the fmt chunk, so data cannot be checked before
      // it.
      if (!fmt) return refuse("data before fmt");
      if (data) return refuse("two data chunks");
      if (w.bits != 16) return refuse("only 16-bit samples are read here");
      if (size % w.block_align) return refuse("data is not a whole number of frames");
      // The cast restores the sign: bytes FF FF read as 65535 and become -1. Samples of several
      // channels stay interleaved.
      for (size_t i = 0; i < size; i += 2) w.samples.push_back(static_cast<int16_t>(u16(b, pos + 8 + i)));
      data = true;
    }
    // Chunks are padded to an even length and the padding byte is not counted in size, so a chunk
    // of 5 bytes advances pos by 14. Chunks with other ids are passed over here.
    pos += 8 + size + (size & 1);
  }
  if (!fmt || !data) return refuse("missing fmt or data chunk");
  return w;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present, otherwise the percent sign is copied as it stands: a%20b
    // becomes "a b", while 100% is unchanged. Decoded characters are not scanned again, so %2525
    // gives %25.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // An empty query gives no pairs. A trailing separator does give one more: "a=1&" ends with a
  // pair whose name and value are both empty.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Splitting comes before decoding, so an escaped separator stays inside its value: k=a%26b
    // gives k and "a&b".
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      out.emplace_back(percent_decode(item), "");
    else
      out.emplace_back(percent_decode(item.substr(0, eq)), percent_decode(item.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The callback captures this, so the object must stay at its address for as long as the server can
// call it.
ProviderStandIn::ProviderStandIn(std::optional<TlsFiles> tls)
    : server_(std::make_unique<LoopbackServer>([this](const SeenRequest& r) { return handle(r); }, std::move(tls))) {}

// Locked because handle() reads the same settings when the server calls it. A request that has
// already copied them finishes with the old ones.
void ProviderStandIn::require_key(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}
void ProviderStandIn::set_transcript(std::string text) {
  std::lock_guard lock(mu_);
  transcript_ = std::move(text);
}
void ProviderStandIn::set_completion(std::string text) {
  std::lock_guard lock(mu_);
  completion_ = std::move(text);
}
void ProviderStandIn::set_fault(std::function<std::optional<Reply>(const ProviderCall&)> fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}
// Returns a copy made under the lock, so later requests do not alter what the test is looking at.
std::vector<ProviderCall> ProviderStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
ProviderCall ProviderStandIn::last_call() const {
  std::lock_guard lock(mu_);
  return calls_.empty() ? ProviderCall{} : calls_.back();
}
size_t ProviderStandIn::call_count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

Reply ProviderStandIn::handle(const SeenRequest& req) {
  using Kind = ProviderCall::Kind;
  ProviderCall call;
  call.request = req;
  // Only the end of the path is compared, so a base URL with another prefix works too. A path that
  // matches none keeps Kind::Other.
  if (ends_with(req.path, "/audio/transcriptions"))
    call.kind = Kind::Transcription;
  else if (ends_with(req.path, "/listen"))
    call.kind = Kind::Listen;
  else if (ends_with(req.path, "/chat/completions"))
    call.kind = Kind::Chat;
  else if (ends_with(req.path, "/v1/messages"))
    call.kind = Kind::Messages;

  std::string key, transcript, completion;
  std::function<std::optional<Reply>(const ProviderCall&)> fault;
  {
    // Copying here gives one request a consistent set of settings. It also lets the fault hook run
    // without the mutex, so a hook that calls calls() or a setter does not deadlock.
    std::lock_guard lock(mu_);
    key = key_;
    transcript = transcript_;
    completion = completion_;
    fault = fault_;
  }

  // Authentication first, the way each provider checks it.
  int auth_status = 0;
  if (!key.empty()) {
    auto auth = req.header("authorization");
    switch (call.kind) {
      case Kind::Transcription:
      case Kind::Chat:
        // A missing header is an empty optional, which never equals a string, so it fails just as
        // a wrong key does.
        if (auth != "Bearer " + key) auth_status = 401;
        break;
      case Kind::Listen:
        if (auth != "Token " + key) auth_status = 401;
        break;
      case Kind::Messages:
        if (req.header("x-api-key") != key) auth_status = 401;
        break;
      // An unknown path is not checked for a key and ends in the 404 answer.
      case Kind::Other:
        break;
    }
  }
  // Setting a problem here skips the parsing below, so a call with bad credentials is recorded
  // with its request but without form, wav or json.
  if (auth_status) call.problem = "bad credentials";

  // Parse what came, independently of the client that built it.
  std::string why;
  const std::string content_type = req.header("content-type").value_or("");
  if (call.problem.empty() && req.method != "POST") call.problem = "method " + req.method + " not allowed";
  if (call.problem.empty()) {
    switch (call.kind) {
      case Kind::Transcription: {
        auto parts = parse_multipart(content_type, req.body, &why);
        if (!parts) {
          call.problem = "malformed form: " + why;
          break;
        }
        call.form = *parts;
        // The loop goes on after a problem, so fields and field_order cover the whole form. When
        // several parts are wrong, the last problem found is the one reported.
        for (const auto& p : call.form) {
          call.field_order.push_back(p.name);
          if (p.name == "file") {
            if (p.content_type != "audio/wav" || p.filename != "audio.wav") call.problem = "file part is not audio.wav";
            call.wav = parse_wav(p.data, &why);
            if (!call.wav) call.problem = "file is not a valid WAV: " + why;
          } else {
            if (call.fields.count(p.name)) call.problem = "field '" + p.name + "' sent twice";
            call.fields[p.name] = p.data;
          }
        }
        // The checks for missing parts apply only when nothing was wrong so far, so they do not
        // replace a more exact reason.
        if (call.problem.empty() && !call.wav) call.problem = "no file part";
        if (call.problem.empty() && !call.fields.count("model")) call.problem = "no model field";
        break;
      }
      case Kind::Listen:
        // The query is recorded for the test but not validated. If both the content type and the
        // WAV are wrong, the WAV reason is reported.
        call.query = parse_query(req.query);
        if (content_type != "audio/wav") call.problem = "content type is not audio/wav";
        call.wav = parse_wav(req.body, &why);
        if (!call.wav) call.problem = "body is not a valid WAV: " + why;
        break;
      case Kind::Chat:
      case Kind::Messages: {
        if (content_type != "application/json") {
          call.problem = "content type is not application/json";
          break;
        }
        // A parse error becomes a 400 answer instead of an exception leaving the server's
        // callback.
        try {
          call.json = Json::parse(req.body);
        } catch (const std::exception& e) {
          call.problem = std::string("body is not JSON: ") + e.what();
          break;
        }
        const Json& j = call.json;
        // The order matters: contains() must come before the const operator[], which may not be
        // used with a key that is absent.
        if (!j.is_object() || !j.contains("model") || !j["model"].is_string()) call.problem = "no model";
        else if (!j.contains("messages") || !j["messages"].is_array() || j["messages"].empty())
          call.problem = "no messages";
        // The extra requirements are looked at only once the shared ones hold, so the first
        // missing item is named.
        if (call.kind == Kind::Messages && call.problem.empty()) {
          if (req.header("anthropic-version").value_or("").empty()) call.problem = "anthropic-version header missing";
          else if (!j.contains("max_tokens") || !j["max_tokens"].is_number_integer())
            call.problem = "max_tokens missing";
        }
        break;
      }
      case Kind::Other:
        call.problem = "no such endpoint";
        break;
    }
  }

  {
    // Recorded before the reply goes out, so a client that has its answer can already find the
    // call in calls(). Refused requests are recorded as well.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  // The hook also sees refused calls, with problem filled in. Returning nothing lets the normal
  // answer go ahead.
  if (fault)
    if (auto r = fault(call)) return *r;

  // Each provider's own error and answer shapes.
  auto openai_error = [](int status, const std::string& message, const char* code) {
    Json error = {{"message", message}, {"type", "invalid_request_error"}};
    // The 400 answers pass a null code and so leave this field out.
    if (code) error["code"] = code;
    return json_reply(status, {{"error", error}});
  };
  auto anthropic_error = [](int status, const char* type, const std::string& message) {
    return json_reply(status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
  };
  const std::string problem = call.problem;
  switch (call.kind) {
    case Kind::Transcription:
      // Bad credentials also set problem, so auth_status must be tested first. The other way
      // round, a wrong key would be answered with 400 instead of 401.
      if (auth_status) return openai_error(401, "Incorrect API key provided.", "invalid_api_key");
      if (!problem.empty()) return openai_error(400, problem, nullptr);
      return json_reply(200, {{"text", transcript}});
    case Kind::Listen: {
      if (auth_status) return json_reply(401, {{"err_code", "INVALID_AUTH"}, {"err_msg", "Invalid credentials."}});
      if (!problem.empty()) return json_reply(400, {{"err_code", "Bad Request"}, {"err_msg", problem}});
      Json alternative = {{"transcript", transcript}, {"confidence", 0.98}, {"words", Json::array()}};
      // Json::array forces a list. A bare brace list with one element can collapse into that
      // element, depending on the compiler.
      Json channel = {{"alternatives", Json::array({alternative})}};
      return json_reply(200, {{"metadata", {{"request_id", "stand-in"}, {"channels", 1}}},
                              {"results", {{"channels", Json::array({channel})}}}});
    }
    case Kind::Chat: {
      if (auth_status) return openai_error(401, "Incorrect API key provided.", "invalid_api_key");
      if (!problem.empty()) return openai_error(400, problem, nullptr);
      Json choice = {{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", completion}}},
                     {"finish_reason", "stop"}};
      // The request's model is echoed, and the checks above guarantee that it is a string by now.
      // The usage numbers are fixed and not counted from the text.
      return json_reply(200, {{"id", "chatcmpl-stand-in"},
                              {"object", "chat.completion"},
                              {"model", call.json["model"]},
                              {"choices", Json::array({choice})},
                              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}, {"total_tokens", 13}}}});
    }
    case Kind::Messages: {
      if (auth_status) return anthropic_error(401, "authentication_error", "invalid x-api-key");
      if (!problem.empty()) return anthropic_error(400, "invalid_request_error", problem);
      Json block = {{"type", "text"}, {"text", completion}};
      // The completion comes back as a single text block inside a list, unlike the plain content
      // string of the chat answer.
      return json_reply(200, {{"id", "msg_stand_in"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", call.json["model"]},
                              {"content", Json::array({block})},
                              {"stop_reason", "end_turn"},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}});
    }
    case Kind::Other:
      break;
  }
  return Reply::json(404, R"({"error": {"message": "not found"}})");
}

}  // namespace vv::test
