/*
 * Writes only warning, error and critical messages to standard error, and reduces text to a
 * character count.
 */
#include "veltrinvoice/logging_setup.h"

#include <cstdio>

namespace vv {

void log(std::string_view message, std::string_view level) {
  if (level == "warning" || level == "error" || level == "critical") {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
}

std::string redact(std::string_view value) {
  size_t count = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", two bytes long, gives "<1 chars>".
  for (unsigned char c : value)
    if ((c & 0xC0) != 0x80) ++count;
  return "<" + std::to_string(count) + " chars>";
}

}  // namespace vv
