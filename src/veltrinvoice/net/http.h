#pragma once
// The one blocking HTTP client of the program, on libcurl, for worker threads. One call here
// makes exactly one request (curl's own redirect following is always off): the redirect
// policy lives in net_guard, which drives this client hop by hop. TLS peers are always
// verified; a response body is read in pieces so that callers can stop early (size caps)
// and stream large files to disk.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::util {

// Header list that keeps order and compares names without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items);

  // The first value of `name`, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every header of that name with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Removes every header of that name; returns how many were removed.
  size_t remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string url;
  std::string method;   // empty: POST when there is a body, else GET
  HttpHeaders headers;
  std::string body;
  // Extra trust anchors (a PEM file) used instead of the system store; when empty the
  // standard SSL_CERT_FILE variable is honoured, else the system store is used.
  std::string ca_file;
  // Stops the transfer (TransportError "cancelled") within a fraction of a second.
  std::stop_token stop;

  std::string effective_method() const;
};

// Parts of an absolute URL, as curl's URL parser reads them (scheme and host lower-cased).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;   // empty when the URL names none
  std::string path;
  std::string query;
};

// Parses an absolute URL; nothing when it is not one.
std::optional<UrlParts> parse_url(std::string_view url);

// Resolves `ref` (absolute, scheme-relative "//host/x", absolute path or relative path)
// against the absolute URL `base`; nothing when the result is not a valid URL.
std::optional<std::string> resolve_url(std::string_view base, std::string_view ref);

// Percent-encodes everything but unreserved characters (and "/" when `keep_slash`).
std::string url_quote(std::string_view text, bool keep_slash = false);

// The transport error kind: no usable response (refused connection, TLS failure, time-out,
// a connection that closed mid-body, a refused redirect). `what()` is the reason text.
// `request_sent()` tells a server that took the whole request and then never answered (or
// went away) from one that could not be reached at all.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& reason, bool request_sent = false)
      : std::runtime_error(reason), request_sent_(request_sent) {}
  std::string reason() const { return what(); }
  bool request_sent() const { return request_sent_; }

 private:
  bool request_sent_;
};

// A response still on the wire: status and headers are known, the body is read on demand.
// Not thread-safe: one thread reads one response.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::string& url() const { return url_; }

  // Up to `max_bytes` of the body; the empty string at its end. Throws TransportError when
  // the peer stops answering for longer than the time-out or the connection breaks.
  std::string read(size_t max_bytes);
  // The rest of the body, but never more than `max_bytes` (the rest is left unread).
  std::string read_all(size_t max_bytes);

  struct Impl;

 private:
  friend std::unique_ptr<HttpResponse> http_open(const HttpRequest&, double);
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::string reason_;
  HttpHeaders headers_;
  std::string url_;
};

// The HTTP error kind: a response with a status outside 2xx (including a redirect that is not
// followed). Carries the status, the headers and the still readable body.
class HttpError : public std::runtime_error {
 public:
  HttpError(std::shared_ptr<HttpResponse> response, const std::string& message);
  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::string& url() const { return url_; }
  // Up to `max_bytes` of the error body, as read from the wire (empty when it can't be read).
  std::string read_body(size_t max_bytes = 65536) const;
  std::shared_ptr<HttpResponse> response() const { return response_; }

 private:
  std::shared_ptr<HttpResponse> response_;
  int status_;
  HttpHeaders headers_;
  std::string url_;
};

inline constexpr double DEFAULT_HTTP_TIMEOUT_S = 30.0;

// Sends one request and returns once the response's status line and headers are in, whatever
// the status (redirects are not followed here). `timeout_s` bounds the connection and every
// wait for data afterwards (a stalled peer), not the whole transfer. Only http and https
// URLs are accepted. Throws TransportError.
std::unique_ptr<HttpResponse> http_open(const HttpRequest& request, double timeout_s = DEFAULT_HTTP_TIMEOUT_S);

}  // namespace vv::util
