#pragma once
// Helpers for tests that read session logs and crash reports.
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vv::test {

// Files in `dir` whose names start with `prefix`, sorted by name.
std::vector<std::filesystem::path> files_with_prefix(const std::filesystem::path& dir, const std::string& prefix);
// Session logs (veltrinvoice_<digit>...) and crash reports (veltrinvoice_crash_...) in `dir`.
std::vector<std::filesystem::path> session_logs(const std::filesystem::path& dir);
std::vector<std::filesystem::path> crash_reports(const std::filesystem::path& dir);

// The time stamp that opens every log line, as a pattern for full_match/find_line.
inline const std::string LOG_STAMP = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\])";

std::vector<std::string> split_lines(const std::string& text);
// POSIX extended regular expression, matched against the whole text.
bool full_match(const std::string& text, const std::string& pattern);
// Index of the first line at or after `from` that fully matches, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& pattern, size_t from = 0);

// The lines this test process has logged so far. The first call starts the process's session
// log in a private folder that lives until the process ends, so lines of earlier tests in the
// same process stay in it: compare against a count taken before the action.
std::vector<std::string> process_log_lines();
// Starts this test process's session log in a private folder (the first start in a process
// wins: under ctest every test runs in its own process).
class SessionLogFile {
 public:
  SessionLogFile();
  // Waits until a line at `level` ("WARNING", "INFO"...) ends with `text`.
  bool has(const std::string& level, const std::string& text, double timeout_s = 5.0) const;

 private:
  TempDir dir_;
};

}  // namespace vv::test
