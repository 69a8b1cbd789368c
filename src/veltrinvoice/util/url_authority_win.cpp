#include "veltrinvoice/util/url_authority.h"

#include <windows.h>
#include <winhttp.h>

#include "veltrinvoice/util/win_text.h"

namespace vv::util {

namespace {

bool scheme_char(wchar_t c, bool first) {
  const bool alpha = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
  return alpha || (!first && ((c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.'));
}

}  // namespace

std::optional<UrlAuthority> url_authority(const std::string& url) {
  // A NUL inside would end the text early for WinHTTP, and the part after it would go unread.
  if (url.empty() || url.find('\0') != std::string::npos) return std::nullopt;
  std::wstring wide = win::wide(url);
  const std::size_t scheme_end = wide.find(L"://");
  if (scheme_end == std::wstring::npos || scheme_end == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme_end; ++i)
    if (!scheme_char(wide[i], i == 0)) return std::nullopt;
  // Only the authority is handed to WinHTTP, under http: it reads http and https alone, and the
  // authority is written the same under every scheme whatever follows it.
  const std::size_t authority_from = scheme_end + 3;
  const std::size_t path_at = std::min(wide.find_first_of(L"/?#", authority_from), wide.size());
  wide = L"http://" + wide.substr(authority_from, path_at - authority_from);
  const std::size_t authority_at = 7;  // after "http://"
  const std::wstring_view authority(wide.data() + authority_at, wide.size() - authority_at);

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  UrlAuthority out;
  // An '@' in the authority marks user information even where the parser reports none.
  out.has_user = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0 || authority.find(L'@') != std::wstring_view::npos;
  if (out.has_user) return out;
  if (!parts.lpszHostName || parts.dwHostNameLength == 0) return std::nullopt;
  // The host must start the authority and lie within it.
  const std::size_t host_at = static_cast<std::size_t>(parts.lpszHostName - wide.c_str());
  if (host_at != authority_at || parts.dwHostNameLength > authority.size()) return std::nullopt;
  std::wstring_view host(parts.lpszHostName, parts.dwHostNameLength);
  if (host.front() == L'[') {
    // Some WinHTTP builds (Wine's among them) end a bracketed IPv6 literal at its first colon;
    // the literal runs to its closing bracket, and only a port may follow.
    const std::size_t close = authority.find(L']');
    if (close == std::wstring_view::npos) return std::nullopt;
    if (close + 1 < authority.size() && authority[close + 1] != L':') return std::nullopt;
    host = authority.substr(0, close + 1);
  }
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  out.host.assign(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), out.host.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace vv::util
