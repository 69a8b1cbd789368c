/*
 * Parses with libcurl's URL API, accepting schemes libcurl itself does not support. A URL with a
 * user name gives has_user and an empty host; a failed allocation, a failed parse or a missing
 * host gives nothing.
 */
#include "veltrinvoice/util/url_authority.h"

#include <curl/curl.h>

namespace vv::util {

std::optional<UrlAuthority> url_authority(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlAuthority> out;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* user = nullptr;
    char* host = nullptr;
    const bool has_user = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK && user;
    if (has_user)
      out = UrlAuthority{std::string(), true};
    else if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
      out = UrlAuthority{host, false};
    // curl_free accepts null, so the part that was not read needs no test.
    curl_free(user);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return out;
}

}  // namespace vv::util
