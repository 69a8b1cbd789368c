#pragma once
// Logging calls every part of the system uses. Until the session log is started, lines go
// to standard error as bare messages (warnings and errors only).
#include <string>
#include <string_view>

namespace vv {

void log(std::string_view message, std::string_view level = "info");

// Dictated or clipboard text as its length only ("<N chars>"), unless debug logging is on.
std::string redact(std::string_view value);

}  // namespace vv
