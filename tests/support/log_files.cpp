/*
 * Finds and reads the log files that tests check. Lookups by name go through `files_with_prefix`,
 * while the two log readers ask `session_log_path()` for the current file and read it afresh on
 * each look, so lines written in the meantime are seen.
 */
#include "support/log_files.h"

#include <regex.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "support/test_env.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::test {

namespace fs = std::filesystem;

// Errors go into `ec` instead of being thrown: a missing folder gives an empty list, and an error
// midway ends the walk with what was found so far.
std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> session_logs(const fs::path& dir) {
  auto all = files_with_prefix(dir, "veltrinvoice_");
  // The prefix is 13 characters long, so n[13] is the first one after it. Requiring a digit there
  // drops "veltrinvoice_crash_" files, and a length over 17 leaves room for it before ".log".
  std::erase_if(all, [](const fs::path& p) {
    const std::string n = p.filename().string();
    return n.size() <= 17 || !std::isdigit(static_cast<unsigned char>(n[13])) || n.substr(n.size() - 4) != ".log";
  });
  return all;
}

std::vector<fs::path> crash_reports(const fs::path& dir) { return files_with_prefix(dir, "veltrinvoice_crash_"); }

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool full_match(const std::string& text, const std::string& pattern) {
  regex_t re;
  // The group makes the anchors hold for the whole pattern: "a|b" becomes "^(a|b)$", not "^a|b$".
  // A pattern that does not compile counts as no match.
  if (::regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool ok = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return ok;
}

int find_line(const std::vector<std::string>& lines, const std::string& pattern, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (full_match(lines[i], pattern)) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> process_log_lines() {
  // The static initializer runs once, so later calls skip the set-up and just read the log again.
  static TempDir* dir = [] {
    auto* d = new TempDir();  // kept to the end of the process: logging writes there until then
    vv::detail::init_logging_at(d->path(), false);
    return d;
  }();
  (void)dir;
  auto path = session_log_path();
  return path ? split_lines(read_text(*path)) : std::vector<std::string>{};
}

SessionLogFile::SessionLogFile() { vv::detail::init_logging_at(dir_.path(), false); }

bool SessionLogFile::has(const std::string& level, const std::string& text, double timeout_s) const {
  return wait_until(
      [&] {
        auto path = session_log_path();
        if (!path) return false;
        // The level is matched without its closing bracket, so padding after it does no harm. The
        // length check must come before the compare, whose start position would otherwise wrap
        // around.
        for (const auto& line : split_lines(read_text(*path)))
          if (line.find("[" + level) != std::string::npos && line.size() >= text.size() &&
              line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
        return false;
      },
      timeout_s);
}

}  // namespace vv::test
