#include "support/test_env.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vvtest-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string source_exe() { return VV_TEST_EXE; }
std::string packaged_exe() { return VV_TEST_PACKAGED_EXE; }
std::filesystem::path shared_dir() { return VV_TEST_SHARED_DIR; }
std::filesystem::path binary_dir() { return VV_TEST_BINARY_DIR; }

util::Environ isolated_env(const std::filesystem::path& home) {
  util::Environ env = util::current_environ();
  env["HOME"] = home.string();
  env.erase("XDG_CONFIG_HOME");
  env.erase("VELTRINVOICE_ROLE");
  env.erase("VELTRINVOICE_ALLOW_MULTI");
  env["QT_QPA_PLATFORM"] = "offscreen";
  std::filesystem::path runtime = home / ".runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  return env;
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vv::test
