/*
 * Runs one HTTP request on the calling thread and hands its body out in pieces. http_open checks
 * the URL, sets up a curl handle and pumps it until the final headers are in; HttpResponse::read
 * then pumps the same transfer whenever its buffer runs short. Curl's callbacks fill the shared
 * Impl during pump, and pump alone decides when the transfer is over, by completion, cancellation
 * or silence. The URL helpers and the header list serve callers as well as http_open.
 */
#include "veltrinvoice/net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "veltrinvoice/util/unicode.h"

namespace vv::util {

namespace {

void global_init() {
  // curl_global_init must finish before other curl calls, so every entry point that uses curl
  // comes through here first; threads arriving during the first call wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Owns a CURLU handle.
struct UrlHandle {
  // Null when curl can't provide a handle, so users test h before calling get.
  CURLU* h = curl_url();
  ~UrlHandle() { if (h) curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // A part the URL lacks comes back as an error code, which becomes nullopt. The text belongs to
    // curl and has to go back through curl_free once copied.
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Schemes curl doesn't know still parse, which lets http_open name the scheme it refuses. Spaces
// are let through too, and resolve_url encodes them afterwards.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

std::string encode_spaces(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are checked first, so the loop can index both views.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  // Removing before adding means a replaced header moves to the end of the list.
  remove(name);
  add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) { items_.emplace_back(std::string(name), std::string(value)); }

size_t HttpHeaders::remove(std::string_view name) {
  size_t before = items_.size();
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
               items_.end());
  return before - items_.size();
}

std::string HttpRequest::effective_method() const {
  if (!method.empty()) {
    // Upper-casing lets http_open compare with plain "GET", "HEAD" and "POST"; "put" is sent as
    // "PUT".
    return to_upper(method);
  }
  return body.empty() ? "GET" : "POST";
}

std::optional<UrlParts> parse_url(std::string_view url) {
  global_init();
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = to_lower(u.get(CURLUPART_SCHEME).value_or(""));
  parts.host = to_lower(u.get(CURLUPART_HOST).value_or(""));
  parts.port = u.get(CURLUPART_PORT).value_or("");
  parts.path = u.get(CURLUPART_PATH).value_or("");
  parts.query = u.get(CURLUPART_QUERY).value_or("");
  if (parts.scheme.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view ref) {
  global_init();
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string b(base), r = trim(ref);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  if (r.empty()) return u.get(CURLUPART_URL);
  if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  auto out = u.get(CURLUPART_URL);
  if (!out) return std::nullopt;
  return encode_spaces(*out);
}

// ---------------------------------------------------------------------------------------
// One transfer driven through a private multi handle, so the body can be pulled piece by piece.

struct HttpResponse::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;  // keeps the body alive while curl sends it
  double timeout_s = DEFAULT_HTTP_TIMEOUT_S;

  std::string buffer;
  // Bytes before this position were already handed to the reader; those after it are still
  // waiting.
  size_t buffer_pos = 0;
  bool headers_done = false;
  // Set on success as well as failure; only a non-empty failure tells the two apart.
  bool done = false;
  bool attached = false;
  std::string failure;  // non-empty: the transfer failed with this reason

  int status = 0;
  std::string reason;
  HttpHeaders headers;
  // Curl writes here during the transfer, so it has to live as long as the easy handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_up = 0, last_down = 0;

  ~Impl() {
    // The easy handle leaves the multi handle before either is destroyed, and the header list goes
    // last because curl only borrows it.
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  size_t available() const { return buffer.size() - buffer_pos; }

  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    size_t len = size * n;
    self->last_activity = Clock::now();
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response starts (after 1xx answers): forget what came before.
      self->headers = HttpHeaders();
      self->headers_done = false;
      std::string l = trim(line);
      size_t sp = l.find(' ');
      self->status = 0;
      self->reason.clear();
      if (sp != std::string::npos) {
        // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; "HTTP/2 200" leaves
        // the reason empty.
        self->status = std::atoi(l.c_str() + sp + 1);
        size_t sp2 = l.find(' ', sp + 1);
        if (sp2 != std::string::npos) self->reason = trim(std::string_view(l).substr(sp2 + 1));
      }
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      // The blank line after a 1xx answer doesn't count as the end, so http_open keeps waiting for
      // the final response.
      if (self->status >= 200) self->headers_done = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && !self->headers_done)
      self->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    size_t len = size * n;
    self->last_activity = Clock::now();
    self->headers_done = true;
    // Storage is reused only when everything in it has been read; otherwise new bytes go behind
    // the unread ones.
    if (self->buffer_pos > 0 && self->buffer_pos == self->buffer.size()) {
      self->buffer.clear();
      self->buffer_pos = 0;
    }
    self->buffer.append(data, len);
    return len;
  }

  static int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(ud);
    // Curl also calls this when nothing has moved. Refreshing the clock only on a change is what
    // lets a stalled peer time out. Returning zero lets the transfer go on.
    if (dlnow != self->last_down || ulnow != self->last_up) {
      self->last_down = dlnow;
      self->last_up = ulnow;
      self->last_activity = Clock::now();
    }
    return 0;
  }

  // One round of work; waits at most a short while for the socket.
  void pump() {
    if (done) return;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    // Completion is looked at before cancellation and the time-out, so a transfer that ended in
    // this round keeps its real result.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        CURLcode rc = msg->data.result;
        if (rc != CURLE_OK) failure = describe(rc);
      }
    }
    if (done) return;
    if (request.stop.stop_requested()) {
      done = true;
      failure = "cancelled";
      return;
    }
    auto idle = std::chrono::duration<double>(Clock::now() - last_activity).count();
    // The limit applies to silence, not to total time: each header, body piece or progress change
    // restarts it.
    if (idle > timeout_s) {
      done = true;
      failure = "timed out";
      return;
    }
    double remaining_ms = (timeout_s - idle) * 1000.0;
    // The cap of 100 ms keeps a stop request from waiting long. With a 30 s limit and 29.95 s
    // idle, the wait is about 50 ms; the floor of 1 ms avoids a busy loop.
    int wait_ms = static_cast<int>(std::clamp(remaining_ms, 1.0, 100.0));
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  // The connection stands and every byte of the request went out: what follows is the
  // server's to answer.
  bool request_sent() const {
    if (status != 0) return true;
    curl_off_t pretransfer = 0;
    // This time stays zero until the connection is ready to carry the request, so a refused
    // connection or failed TLS handshake returns false.
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0)
      return false;
    // last_up comes from on_progress. For an empty body the ready connection is enough, as 0 >= 0.
    return last_up >= static_cast<curl_off_t>(request.body.size());
  }

  std::string describe(CURLcode rc) const {
    if (rc == CURLE_OPERATION_TIMEDOUT) return "timed out";
    // The error buffer holds the more detailed text, but curl may leave it empty; then the general
    // text for the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::read(size_t max_bytes) {
  if (max_bytes == 0) return {};
  Impl& s = *impl_;
  while (s.available() < max_bytes && !s.done) s.pump();
  // Bytes that arrived before a failure are delivered first, and the exception comes on a later
  // call, once the buffer is empty. The loop above waits for max_bytes or the end of the transfer,
  // so a slow stream doesn't return early with a short piece.
  if (s.available() == 0) {
    if (!s.failure.empty()) throw TransportError(s.failure, true);
    return {};
  }
  size_t n = std::min(max_bytes, s.available());
  std::string out = s.buffer.substr(s.buffer_pos, n);
  s.buffer_pos += n;
  if (s.buffer_pos == s.buffer.size()) {
    s.buffer.clear();
    s.buffer_pos = 0;
  } else if (s.buffer_pos > (1u << 20)) {
    // Dropping the read part only after more than 1 MiB limits memory without shifting the
    // remaining bytes on every read.
    s.buffer.erase(0, s.buffer_pos);
    s.buffer_pos = 0;
  }
  return out;
}

std::string HttpResponse::read_all(size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    // A limit of 100000 asks for 65536 bytes, then 34464. The size is never zero here, so an empty
    // piece can only mean the end.
    std::string piece = read(std::min<size_t>(65536, max_bytes - out.size()));
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}

HttpError::HttpError(std::shared_ptr<HttpResponse> response, const std::string& message)
    : std::runtime_error(message),
      response_(std::move(response)),
      status_(response_ ? response_->status() : 0),
      headers_(response_ ? response_->headers() : HttpHeaders()),
      url_(response_ ? response_->url() : std::string()) {}

std::string HttpError::read_body(size_t max_bytes) const {
  if (!response_) return {};
  try {
    // This consumes the shared response, so a second call continues where the first stopped. If
    // the transfer breaks, the pieces already gathered are lost and the result is empty.
    return response_->read_all(max_bytes);
  } catch (const std::exception&) {
    return {};
  }
}

std::unique_ptr<HttpResponse> http_open(const HttpRequest& request, double timeout_s) {
  global_init();
  auto parts = parse_url(request.url);
  if (!parts) throw TransportError("invalid URL '" + request.url + "'");
  if (parts->scheme != "http" && parts->scheme != "https")
    throw TransportError("unsupported URL scheme " + parts->scheme + "://");
  if (parts->host.empty()) throw TransportError("no host in URL '" + request.url + "'");
  // Written as a negated test so that NaN gets the default too, along with zero and negative
  // values.
  if (!(timeout_s > 0)) timeout_s = DEFAULT_HTTP_TIMEOUT_S;

  auto impl = std::make_unique<HttpResponse::Impl>();
  // The request is copied because curl is given pointers into its body, which are used long after
  // this call returns.
  impl->request = request;
  impl->timeout_s = timeout_s;
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (!impl->multi || !impl->easy) throw TransportError("the HTTP client could not start");
  CURL* e = impl->easy;
  const HttpRequest& req = impl->request;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which isn't suitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl check that the certificate matches the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = req.ca_file;
  if (ca.empty()) {
    if (const char* env_ca = std::getenv("SSL_CERT_FILE"); env_ca && *env_ca) ca = env_ca;
  }
  if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_s * 1000.0));
  // A proxy's answer to CONNECT would otherwise reach on_header and be taken for the server's
  // status.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr moves into the
  // HttpResponse, since the Impl itself doesn't move.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Impl::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
  // Curl calls the progress function only when this is off, and both the idle clock and
  // request_sent depend on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const std::string method = req.effective_method();
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the verb; the body options below make curl send data. A DELETE without a
    // body skips them, while a POST sets its size even when that is 0.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !req.body.empty()) {
      // The explicit size lets the body contain zero bytes; without it curl would measure the text
      // as a C string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  bool has_agent = false;
  for (const auto& [name, value] : req.headers.items()) {
    if (iequals(name, "user-agent")) has_agent = true;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
  }
  // A large upload must not wait for a "100 Continue" that plain servers never send.
  impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  if (!has_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, "VeltrinVoice/" VV_VERSION);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);

  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK) throw TransportError("the HTTP client could not start");
  impl->attached = true;
  impl->last_activity = Clock::now();
  while (!impl->headers_done && !impl->done) impl->pump();
  // The transfer ended before a full set of final headers. request_sent tells the caller whether
  // the server may already have acted on the request.
  if (!impl->headers_done) {
    if (!impl->failure.empty()) throw TransportError(impl->failure, impl->request_sent());
    if (impl->status < 200) throw TransportError("the server sent no response", impl->request_sent());
  }

  int status = impl->status;
  std::string reason = impl->reason;
  HttpHeaders headers = impl->headers;
  // The constructor is private and open to this friend function, so make_unique can't be used.
  // Status, reason and headers were copied out beforehand because impl is empty after the move.
  auto resp = std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl)));
  resp->status_ = status;
  resp->reason_ = std::move(reason);
  resp->headers_ = std::move(headers);
  resp->url_ = request.url;
  return resp;
}

}  // namespace vv::util
