#pragma once
// Stand-ins for command-line tools that replay recorded answers. Each tool is a small script
// in bin() (put it first on PATH with ScopedPath) that records every call (its arguments, its
// standard input, where its three standard streams lead) and answers as told: a fixture file
// on standard output, a text on standard error, an exit code, a hang, or a pause before it
// exits.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vv::test {

// A file in tests/support/fixtures/macos/.
std::filesystem::path macos_fixture(const std::string& name);

class ToolReplay {
 public:
  ToolReplay(const std::filesystem::path& dir, const std::vector<std::string>& tools);
  std::filesystem::path bin() const { return dir_ / "bin"; }

  struct Answer {
    std::optional<std::filesystem::path> out;  // copied to standard output
    std::string err;                           // written to standard error
    int exit_code = 0;
    bool hang = false;          // never answers: the caller's time-out must fire
    double linger_s = 0;        // pause after recording the call, before answering
  };
  void answer(const std::string& tool, const Answer& answer);

  struct Call {
    std::vector<std::string> argv;  // without the program name
    std::string stdin_text;
    std::string stdin_target, stdout_target, stderr_target;  // what each stream leads to
  };
  std::vector<Call> calls(const std::string& tool) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vv::test
