// POSIX half of the swap helper's start: posix_spawn into a new session, every descriptor above
// the three standard ones closed, those three on the null device, signals at their defaults.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "veltrinvoice/update/swap_process.h"

extern char** environ;

namespace vv::selfupdate::detail {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) throw std::runtime_error("could not start the update helper: no program");
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Apple's spelling of "inherit nothing but what the file actions name".
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSID;
#else
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawn_file_actions_addchdir_np(&s.fa, cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &s.fa, &s.attr, args.data(), environ);
  if (rc != 0) throw std::runtime_error("could not start the update helper: " + std::string(std::strerror(rc)));
  pid_ = pid;
}

HelperProcess::~HelperProcess() = default;

std::optional<int> HelperProcess::exit_code() {
  if (exit_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<pid_t>(pid_)) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  else if (r < 0) exit_ = -1;  // no longer ours to wait for: it has gone
  return exit_;
}

void HelperProcess::kill() {
  if (exit_ || pid_ <= 0) return;
  // The helper leads its own session: its group holds it and whatever it started.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = -1;
}

fs::path make_private_dir(const fs::path& root, const std::string& prefix) {
  std::string templ = (root / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))  // mode 0700
    throw std::system_error(errno, std::generic_category(), "could not create the update helper's folder");
  return templ;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

std::string powershell_path() { return "powershell.exe"; }

bool process_alive(std::int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace vv::selfupdate::detail
