// The enhancement worker's own start-up on Windows, in a real child process under Wine: after
// it claims standard output, the app reading the worker's output sees protocol lines only,
// whichever way the rest is written, and sees the output end when the worker does, even with a
// descendant started with plain handle inheritance still running.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "wine_support.h"

namespace vv {
namespace {

using namespace std::chrono_literals;

std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  std::wstring p = std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(p.c_str());
  return p;
}

std::string read_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  return text;
}

// The pid a ready line names after "sleeper="; 0 when none.
DWORD sleeper_of(const std::string& out) {
  const std::size_t at = out.find(" sleeper=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(out.substr(at + 9)));
}

struct HostRun {
  bool started = false;
  bool output_ended = false;  // within the time allowed
  std::string out;
  std::string err;  // empty when the worker had no standard error
  DWORD exit_code = STILL_ACTIVE;
};

// Runs `--child worker-host` as the app runs a worker (piped input and output, no window),
// with standard error in a file or none at all, feeds it `input` and reads its output to the end.
HostRun run_host(bool with_stderr, const std::string& input) {
  HostRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return run;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    return run;
  }
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  const std::wstring err_path = temp_path(L"vv-worker-host-err-");
  HANDLE err = with_stderr ? CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                           : nullptr;

  std::wstring cmd = L"\"" + wine_test::self_exe() + L"\" --child worker-host";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err == INVALID_HANDLE_VALUE ? nullptr : err;
  PROCESS_INFORMATION pi{};
  // The worker of an app started from the desktop has no standard error handle at all. This
  // console program is started detached to be in that state: Wine gives a console program
  // started without a window a console handle in place of a missing one.
  run.started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                               with_stderr ? CREATE_NO_WINDOW : DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err && err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (run.started) {
    DWORD n = 0;
    WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  }
  CloseHandle(in_write);

  // Read on a thread of its own, so that a descendant holding the output open fails the test
  // instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard lk(mu);
      run.out.append(buf, n);
    }
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    run.output_ended = cv.wait_for(lk, 10s, [&] { return ended; });
  }
  if (run.started) {
    if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    GetExitCodeProcess(pi.hProcess, &run.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (!run.output_ended) {
    std::string seen;
    {
      std::lock_guard lk(mu);
      seen = run.out;
    }
    wine_test::kill_pid(sleeper_of(seen));  // the holder's end goes with it
  }
  reader.join();
  CloseHandle(out_read);
  if (with_stderr) run.err = read_file(err_path);
  DeleteFileW(err_path.c_str());
  return run;
}

TEST(WinWorkerHost, StandardOutputCarriesTheProtocolAlone) {
  // Wine keeps a process's priority class; BELOW_NORMAL_PRIORITY_CLASS is 0x4000.
  const std::string ready = "ready priority=0x4000 sleeper=";
  for (const bool with_stderr : {true, false}) {
    SCOPED_TRACE(with_stderr ? "standard error in a file" : "no standard error");
    // Carriage returns and Ctrl+Z are bytes like any other.
    const HostRun run = run_host(with_stderr, "one\r\ntwo\x1athree\n");
    ASSERT_TRUE(run.started);
    const DWORD sleeper = sleeper_of(run.out);
    EXPECT_TRUE(run.output_ended) << "a process started with inherited handles kept the protocol pipe open";
    EXPECT_EQ(run.exit_code, 0u);
    ASSERT_EQ(run.out.rfind(ready, 0), 0u) << run.out;
    EXPECT_EQ(run.out, ready + std::to_string(sleeper) + "\ngot 4\ngot 9\n");
    if (with_stderr) {
      std::string err = run.err;  // standard error is in text mode: its line ends are CR LF
      std::erase(err, '\r');
      for (const char* junk : {"junk through printf\n", "junk through cout\n", "junk through the handle\n",
                               "junk through descriptor 1\n", "junk left in the buffer"})
        EXPECT_NE(err.find(junk), std::string::npos) << junk << " missing from: " << err;
    }
    EXPECT_NE(sleeper, 0u);
    EXPECT_TRUE(wine_test::process_alive(sleeper));
    wine_test::kill_pid(sleeper);
  }
}

}  // namespace
}  // namespace vv
