#pragma once
// Shared helpers for tests: private temporary folders, paths of the built programs, and
// running those programs as real processes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::test {

// A fresh folder under the system temporary folder, removed again by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// HOME pointed at a fresh temporary folder for the life of the object, with XDG_CONFIG_HOME
// unset (or, with ConfigHome::Inside, pointed at <home>/xdg); both come back afterwards.
class PrivateHome {
 public:
  enum class ConfigHome { Default, Inside };
  explicit PrivateHome(ConfigHome config = ConfigHome::Default);
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_, old_config_home_;
};

std::string source_exe();    // the source-run build of the program
std::string packaged_exe();  // the packaged build of the program
// The packaged build with the update feed seam linked in (a test program, never shipped);
// empty in a packaged configuration, which builds no such program.
std::string packaged_exe_with_feed_seam();
std::filesystem::path binary_dir();

// An environment for a child that keeps everything it writes under `home`: HOME,
// XDG_CONFIG_HOME unset, offscreen Qt, a private runtime folder.
util::Environ isolated_env(const std::filesystem::path& home);

// Polls `pred` every 20 ms until it holds or `timeout_s` passes; returns its last answer.
bool wait_until(const std::function<bool()>& pred, double timeout_s);

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace vv::test

namespace vv::test {

// A program running in the background with its output in files, for tests that need a
// real second process (a running copy, a frozen holder, a connector).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const util::Environ& env, const std::filesystem::path& log_dir);
  ~Child();  // kills the process if it is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout_s`; the exit code, or nothing when it is still running.
  std::optional<int> wait(double timeout_s);
  void signal(int sig);
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace vv::test
