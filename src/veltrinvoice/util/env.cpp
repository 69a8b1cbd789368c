/*
 * Reads the process environment through one set of functions on Windows and POSIX. current_environ
 * splits the system's entries into a map that env_get searches, while getenv_opt asks the live
 * environment, so a later change shows only there. On Windows, values pass through utf8, so
 * callers get UTF-8. home_dir skips empty variables and ends at a fixed root.
 */
#include "veltrinvoice/util/env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>

#ifndef _WIN32
extern char** environ;
#endif

namespace vv::util {

#ifdef _WIN32
namespace {
std::string utf8(const wchar_t* w, int n) {
  // The first call only measures. With an explicit length no terminator is counted or written, and
  // a length of 0 makes the call return 0, which gives an empty string.
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}
}  // namespace

// The system's own UTF-16 block, not the C runtime's copy in the ANSI code page.
Environ current_environ() {
  Environ env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // Entries lie end to end, each with its own terminator, and an empty one closes the block.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::string entry = utf8(p, static_cast<int>(wcslen(p)));
    // The hidden per-drive entries ("=C:=C:\\work") start with '='; their name runs to the next one.
    auto eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return env;
}
#else
Environ current_environ() {
  Environ env;
  // The array pointer itself can be null, for example after clearenv.
  for (char** p = environ; p && *p; ++p) {
    std::string entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so "A=b=c" gives "A" and "b=c"; emplace keeps the first entry of
    // a repeated name.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}
#endif

std::optional<std::string> env_get(const Environ& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

#ifdef _WIN32
std::optional<std::string> getenv_opt(const char* name) {
  std::wstring wname;
  for (const char* c = name; *c; ++c) wname += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // n counts the terminator but got does not, so the text is cut to got.
  std::wstring w(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), w.data(), n);
  return utf8(w.data(), static_cast<int>(got));
}

// %USERPROFILE%, the profile folder every Windows user has; $HOME when a shell set only that.
std::string home_dir() {
  if (auto h = getenv_opt("USERPROFILE"); h && !h->empty()) return *h;
  if (auto h = getenv_opt("HOME"); h && !h->empty()) return *h;
  return "C:\\";
}
#else
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
#endif

}  // namespace vv::util
