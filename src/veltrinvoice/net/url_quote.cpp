// Percent-encoding, kept apart from the transfers in http.cpp: the connectors quote their query
// values with it and link no HTTP library.
#include "veltrinvoice/net/http.h"

#include <cctype>

namespace vv::util {

std::string url_quote(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vv::util
