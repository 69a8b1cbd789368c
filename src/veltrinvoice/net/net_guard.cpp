/*
 * Opens a URL and handles redirects itself, one hop at a time, so that each new address is checked
 * before it is contacted. In urlopen a 2xx response goes back to the caller, a redirect becomes
 * the next request, and other statuses end in HttpError. Refusals by the guard's own rules throw
 * TransportError instead. The body is not limited there; read_capped drains a response under a
 * size cap.
 */
#include "veltrinvoice/net/net_guard.h"

#include <map>

#include "veltrinvoice/core/secret_store.h"

namespace vv::net_guard {

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string status_message(const HttpResponse& resp, const std::string& detail = {}) {
  std::string msg = "HTTP Error " + std::to_string(resp.status()) + ": ";
  msg += detail.empty() ? resp.reason() : detail;
  return msg;
}

// Never returns, which is why urlopen can go on after each check without an else branch. A given
// detail replaces the server's reason in the message.
[[noreturn]] void fail_http(std::unique_ptr<HttpResponse> resp, const std::string& detail = {}) {
  std::shared_ptr<HttpResponse> shared(std::move(resp));
  std::string msg = status_message(*shared, detail);
  throw HttpError(shared, msg);
}

// The port a URL reaches: its own, else its scheme's default; empty when neither is known.
std::string effective_port(const util::UrlParts& url) {
  if (!url.port.empty()) {
    // "0443" and "443" reach the same port.
    const size_t first = url.port.find_first_not_of('0');
    // A port of zeros only, such as "000", becomes "0"; substr with npos would throw.
    return first == std::string::npos ? "0" : url.port.substr(first);
  }
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return {};
}

bool same_origin(const util::UrlParts& a, const util::UrlParts& b) {
  return util::iequals(a.scheme, b.scheme) && util::iequals(a.host, b.host) && effective_port(a) == effective_port(b);
}

}  // namespace

bool detail::same_origin(std::string_view from, std::string_view to) {
  auto a = util::parse_url(from);
  auto b = util::parse_url(to);
  // An address that does not parse shares an origin with nothing. The net_guard:: prefix is needed
  // because the plain name would find this function, not the UrlParts overload.
  return a && b && net_guard::same_origin(*a, *b);
}

std::unique_ptr<HttpResponse> urlopen(const HttpRequest& req, std::optional<double> timeout, const UrlOk& url_ok) {
  // The time-out is handed to each hop anew, so a chain of redirects can take longer than this in
  // total.
  const double t = timeout.value_or(util::DEFAULT_HTTP_TIMEOUT_S);
  HttpRequest current = req;
  std::map<std::string, int> visited;

  for (;;) {
    auto resp = util::http_open(current, t);
    const int status = resp->status();
    if (status >= 200 && status < 300) return resp;
    if (!is_redirect(status)) fail_http(std::move(resp));

    auto location = resp->headers().get("location");
    if (!location) location = resp->headers().get("uri");
    if (!location) fail_http(std::move(resp));

    // The standard rules first: where it points and whether this method follows this code.
    std::optional<std::string> target = util::resolve_url(current.url, *location);
    std::optional<util::UrlParts> target_parts = target ? util::parse_url(*target) : std::nullopt;
    // Falls back to the raw header value when it can't be resolved, so the error message still
    // shows the target.
    const std::string shown = target.value_or(*location);
    const std::string scheme = target_parts ? target_parts->scheme : std::string();
    // ftp passes this first test so that the https downgrade and url_ok checks below get to refuse
    // it with their own error first.
    if (!target_parts || (scheme != "http" && scheme != "https" && scheme != "ftp"))
      fail_http(std::move(resp), "Redirection to url '" + shown + "' is not allowed");

    const std::string method = current.effective_method();
    // A POST answered with 307 or 308 is not followed, nor is a PUT with any code; both end as
    // HttpError.
    const bool follow = method == "GET" || method == "HEAD" ||
                        (method == "POST" && (status == 301 || status == 302 || status == 303));
    if (!follow) fail_http(std::move(resp));

    // The guard's own checks, in this order.
    auto current_parts = util::parse_url(current.url);
    if (current_parts && current_parts->scheme == "https" && scheme != "https")
      throw TransportError("refusing redirect from https to insecure " + (scheme.empty() ? std::string("?") : scheme) +
                           "://");
    // Sees the fully resolved target, not the raw header. The starting URL is not passed to url_ok
    // here.
    if (url_ok && !url_ok(*target)) throw TransportError("refusing redirect to a non-allowed URL: '" + *target + "'");
    // This client speaks HTTP only; an FTP target is refused like any other foreign scheme.
    if (scheme != "http" && scheme != "https")
      fail_http(std::move(resp), "Redirection to url '" + shown + "' is not allowed");

    auto seen = visited.find(*target);
    // Two limits apply: how often one target may be followed, and how many distinct targets a call
    // may collect. Both are tested before the new hop is counted.
    if ((seen != visited.end() && seen->second >= MAX_REPEATS) || static_cast<int>(visited.size()) >= MAX_REDIRECTS) {
      // Copied out first, because the call below moves resp away and the order in which arguments
      // are evaluated is not fixed.
      const std::string reason = resp->reason();
      fail_http(std::move(resp),
                "The HTTP server returned a redirect error that would lead to an infinite loop. The last 30x error "
                "message was: " + reason);
    }
    ++visited[*target];

    HttpRequest next;
    next.url = *target;
    // A followed POST continues as GET, so the headers describing its content are removed below.
    next.method = method == "HEAD" ? "HEAD" : "GET";
    next.ca_file = current.ca_file;
    next.stop = current.stop;
    next.headers = current.headers;
    next.headers.remove("content-length");
    next.headers.remove("content-type");
    // A credential is whatever the vault would keep as a secret (API keys, tokens, cookies,
    // signatures under any header name); another scheme, host or port is another server.
    if (!current_parts || !same_origin(*current_parts, *target_parts)) {
      // Later hops copy their headers from this reduced set, so a chain that leaves the first
      // server and comes back does not regain its credentials.
      util::HttpHeaders kept;
      for (const auto& [name, value] : next.headers.items())
        if (!secret_store::is_credential_header(name)) kept.add(name, value);
      next.headers = kept;
    }
    // The next round resolves, compares and checks against this hop, not against the original
    // request.
    current = std::move(next);
  }
}

std::string read_capped(HttpResponse& resp, size_t cap) {
  std::string out;
  size_t total = 0;
  for (;;) {
    std::string chunk = resp.read(65536);
    if (chunk.empty()) break;
    total += chunk.size();
    // Tested before appending, so out never grows past cap; a body of exactly cap bytes is
    // accepted.
    if (total > cap) {
      // Whole megabytes, rounded down but at least 1: a cap of 1572864 bytes is reported as 1 MB,
      // and so is one of 500000.
      size_t mb = cap / 1048576;
      if (mb < 1) mb = 1;
      throw SizeLimitError("response exceeded the " + std::to_string(mb) + " MB size limit");
    }
    out += chunk;
  }
  return out;
}

}  // namespace vv::net_guard
