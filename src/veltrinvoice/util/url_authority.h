#pragma once
// Who an absolute URL names: its host, and whether it carries a user name. The bridge reads it
// from a browser's Origin header. libcurl's URL parser answers on Linux and macOS, WinHTTP's on
// Windows.
#include <optional>
#include <string>

namespace vv::util {

struct UrlAuthority {
  std::string host;  // as written; an IPv6 literal keeps its brackets
  bool has_user = false;
};

// Nothing when `url` is not an absolute URL with a host.
std::optional<UrlAuthority> url_authority(const std::string& url);

}  // namespace vv::util
