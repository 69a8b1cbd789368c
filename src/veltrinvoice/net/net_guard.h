#pragma once
// Every outbound HTTP call of the app opens its request here: redirects are followed by hand
// under a policy that never hands credentials to another origin and never downgrades from
// HTTPS, and bodies are read under a size cap. No shared state: safe from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "veltrinvoice/net/http.h"

namespace vv::net_guard {

using util::HttpError;
using util::HttpRequest;
using util::HttpResponse;
using util::TransportError;

inline constexpr int MAX_REDIRECTS = 5;
// No redirect target may be visited more often than this within one request.
inline constexpr int MAX_REPEATS = 4;

namespace detail {
// Whether a redirect from `from` to `to` stays on one origin: the same scheme, host and port
// (a URL that names no port has its scheme's default). Only then do credentials go along;
// a credential is any header the vault would keep as a secret
// (secret_store::is_credential_header).
bool same_origin(std::string_view from, std::string_view to);
}  // namespace detail

// Predicate over an absolute URL: may the request be redirected there?
using UrlOk = std::function<bool(const std::string& url)>;

// Opens `req` and follows redirects under the guard's policy. Returns the open response of a
// 2xx status. Throws HttpError for any other final status (also a redirect that is not
// followed or goes beyond the limits) and TransportError when there is no usable response
// (including a refused redirect, whose reason is the refusal text). The first URL is not
// passed to `url_ok`: callers test it themselves.
std::unique_ptr<HttpResponse> urlopen(const HttpRequest& req, std::optional<double> timeout = std::nullopt,
                                      const UrlOk& url_ok = nullptr);

// Value error of `read_capped`: "response exceeded the {N} MB size limit".
class SizeLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole body, read in 64 KiB chunks; throws SizeLimitError as soon as more than `cap`
// bytes came (a body of exactly `cap` bytes passes), TransportError when the connection fails.
std::string read_capped(HttpResponse& resp, size_t cap);

inline constexpr size_t PROVIDER_BODY_CAP = 4194304;  // online speech engines and enhancement providers
inline constexpr size_t WEBHOOK_BODY_CAP = 1048576;   // webhook answers
inline constexpr size_t ERROR_BODY_CAP = 65536;       // what callers read of an HTTP error's body

}  // namespace vv::net_guard
