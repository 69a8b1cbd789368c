// The process runner on CreateProcessW. A child gets exactly the handles meant for it (an
// explicit handle list: win_process.h's start_process) and runs in a job of its own, so a
// time-out ends it together with whatever it started, as killing the process group does elsewhere.
#include "veltrinvoice/util/subprocess.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "veltrinvoice/util/win_process.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::util {

namespace {

using win::wide;

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

HANDLE null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of this process's standard handles, or null when it has none.
HANDLE inheritable_std(DWORD which) {
  HANDLE h = GetStdHandle(which), dup = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return dup;
}

bool has_separator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

bool is_file(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// `base` itself when it names a file, else `base` with the first extension of PATHEXT that does.
std::optional<std::string> with_extension(const std::string& base, const std::string& pathext) {
  if (is_file(base)) return base;
  std::size_t start = 0;
  while (start < pathext.size()) {
    std::size_t end = pathext.find(';', start);
    if (end == std::string::npos) end = pathext.size();
    const std::string ext = pathext.substr(start, end - start);
    if (!ext.empty() && is_file(base + ext)) return base + ext;
    start = end + 1;
  }
  return std::nullopt;
}

std::string variable(const std::optional<Environ>& env, const char* name, const char* fallback) {
  if (env) {
    for (const auto& [k, v] : *env)
      if (CompareStringOrdinal(wide(k).c_str(), -1, wide(name).c_str(), -1, TRUE) == CSTR_EQUAL) return v;
    return fallback;
  }
  const DWORD n = GetEnvironmentVariableW(wide(name).c_str(), nullptr, 0);
  if (n == 0) return fallback;
  std::wstring w(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide(name).c_str(), w.data(), n);
  w.resize(got);
  const int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

// Starts argv with the three standard handles given (each inheritable, or null), and only them;
// a bare program name is looked up on the search path first.
win::StartedProcess start(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                          const std::optional<Environ>& env, HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  win::StartedProcess s;
  if (argv.empty()) {
    s.error = "empty command";
    return s;
  }
  std::string program = argv[0];
  if (!has_separator(program)) {
    auto found = which(program, env);
    if (!found) {
      s.error = "program not found: " + program;
      return s;
    }
    program = *found;
  }
  std::optional<win::ChildEnvironment> child_env;
  if (env) child_env = win::ChildEnvironment{*env, {}};
  const std::optional<std::wstring> dir = cwd && !cwd->empty() ? std::optional(wide(*cwd)) : std::nullopt;
  s = win::start_process(argv, program, dir, child_env, in, out, err, flags);
  if (s.refused) s.error = "could not start " + argv[0] + ": " + s.error;
  return s;
}

// A pipe whose end for the child (`child_reads`: its read end) is inheritable and ours is not.
bool make_pipe(HANDLE& ours, HANDLE& theirs, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  ours = child_reads ? w : r;
  theirs = child_reads ? r : w;
  return SetHandleInformation(theirs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

void drain(HANDLE h, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

std::optional<std::string> which(const std::string& program, const std::optional<Environ>& env) {
  if (program.empty()) return std::nullopt;
  const std::string pathext = variable(env, "PATHEXT", ".COM;.EXE;.BAT;.CMD");
  if (has_separator(program)) return with_extension(program, pathext);
  const std::string path = variable(env, "PATH", "");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      if (dir.size() > 1 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      if (auto found = with_extension(dir + "\\" + program, pathext)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  HANDLE in_ours = nullptr, in_child = nullptr, out_ours = nullptr, out_child = nullptr, err_ours = nullptr,
         err_child = nullptr;
  bool pipes = make_pipe(in_ours, in_child, true);
  if (options.capture_output) {
    pipes = pipes && make_pipe(out_ours, out_child, false) && make_pipe(err_ours, err_child, false);
  } else {
    out_child = null_device(true);
    err_child = null_device(true);
  }
  auto close_all = [&] {
    for (HANDLE* h : {&in_ours, &in_child, &out_ours, &out_child, &err_ours, &err_child}) close_handle(*h);
  };
  if (!pipes) {
    r.error = win::last_error_text("CreatePipe");
    close_all();
    return r;
  }
  // Started suspended and put in a job first, so nothing it starts escapes the time-out.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  auto s = start(argv, options.cwd, options.env, in_child, out_child, err_child, CREATE_NO_WINDOW | CREATE_SUSPENDED);
  close_handle(in_child);
  close_handle(out_child);
  close_handle(err_child);
  if (!s.process) {
    r.error = s.error;
    close_all();
    if (job) CloseHandle(job);
    return r;
  }
  if (job) AssignProcessToJobObject(job, s.process);
  ResumeThread(s.thread);
  close_handle(s.thread);
  r.started = true;

  std::thread writer([&, h = in_ours]() mutable {
    win::write_all(h, options.stdin_text);
    close_handle(h);
  });
  in_ours = nullptr;
  std::thread out_reader, err_reader;
  if (options.capture_output) {
    out_reader = std::thread([&] { drain(out_ours, r.out); });
    err_reader = std::thread([&] { drain(err_ours, r.err); });
  }
  DWORD wait_ms = INFINITE;
  if (options.timeout_s) wait_ms = static_cast<DWORD>(std::max(0.0, *options.timeout_s) * 1000.0);
  if (WaitForSingleObject(s.process, wait_ms) == WAIT_TIMEOUT) {
    r.timed_out = true;
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(s.process, 1);
    WaitForSingleObject(s.process, INFINITE);
  }
  DWORD code = 0;
  if (GetExitCodeProcess(s.process, &code)) r.exit_code = static_cast<int>(code);
  // Closing the job ends whatever the child left running, which lets go of the pipes.
  if (job) CloseHandle(job);
  // A pipe a grandchild still holds would keep the readers waiting; the job above ended it.
  writer.join();
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  CloseHandle(s.process);
  close_all();
  return r;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::optional<Environ>& env) {
  HANDLE in = null_device(false), out = null_device(true), err = null_device(true);
  auto s = start(argv, std::nullopt, env, in, out, err, CREATE_NO_WINDOW | DETACHED_PROCESS);
  for (HANDLE* h : {&in, &out, &err}) close_handle(*h);
  if (!s.process) return -1;
  CloseHandle(s.process);  // nothing to reap: the system forgets the process when it ends
  return static_cast<pid_t>(s.pid);
}

pid_t spawn_inherit(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                    const std::optional<Environ>& env) {
  HANDLE in = inheritable_std(STD_INPUT_HANDLE), out = inheritable_std(STD_OUTPUT_HANDLE),
         err = inheritable_std(STD_ERROR_HANDLE);
  auto s = start(argv, cwd, env, in, out, err, 0);
  for (HANDLE* h : {&in, &out, &err}) close_handle(*h);
  if (!s.process) return -1;
  CloseHandle(s.process);
  return static_cast<pid_t>(s.pid);
}

PipedChild spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                       const std::optional<Environ>& env) {
  PipedChild c;
  std::optional<win::ChildEnvironment> child_env;
  if (env) child_env = win::ChildEnvironment{*env, {}};
  std::vector<std::string> resolved = argv;
  if (!resolved.empty() && !has_separator(resolved[0])) {
    auto found = which(resolved[0], env);
    if (!found) {
      c.error = "program not found: " + resolved[0];
      return c;
    }
    resolved[0] = *found;
  }
  win::PipedProcess p = win::spawn_piped(resolved, cwd, 0, child_env);
  if (!p.process) {
    c.error = p.error;
    return c;
  }
  // The caller works with C runtime descriptors; the process handle is not needed to reap it.
  c.stdin_fd = _open_osfhandle(reinterpret_cast<intptr_t>(p.stdin_write), _O_BINARY | _O_WRONLY);
  c.stdout_fd = _open_osfhandle(reinterpret_cast<intptr_t>(p.stdout_read), _O_BINARY | _O_RDONLY);
  c.pid = static_cast<pid_t>(p.pid);
  CloseHandle(static_cast<HANDLE>(p.process));
  return c;
}

}  // namespace vv::util
