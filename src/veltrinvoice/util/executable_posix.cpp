/*
 * Asks the system for the program's path: macOS fills a buffer sized by a first call, other
 * systems read the link in /proc.
 */
#include "veltrinvoice/util/executable.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#else
#include <filesystem>
#endif

namespace vv::util {

std::optional<std::string> own_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With size 0 this call fails on purpose and stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  if (buf.empty()) return std::nullopt;
  return buf;
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // A program whose file was replaced while it runs (an update) reads "<path> (deleted)".
  static const std::string deleted = " (deleted)";
  std::string s = exe.string();
  // The suffix goes only when no file really bears that name: "/opt/a (deleted)" becomes "/opt/a".
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      !std::filesystem::exists(exe, ec))
    s.resize(s.size() - deleted.size());
  return s;
#endif
}

}  // namespace vv::util
