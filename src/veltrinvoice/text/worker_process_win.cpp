#include <windows.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "veltrinvoice/text/worker_process.h"
#include "veltrinvoice/util/win_process.h"

namespace vv::enhance_proc {

namespace {

// A killed process has ended within moments; this only bounds the wait for one that can't.
constexpr DWORD REAP_WAIT_MS = 2000;
// How often the call-off of the reader's read is repeated until the reader has left.
constexpr DWORD CANCEL_RETRY_MS = 5;

DWORD milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

struct WorkerProcess::Native {
  util::win::PipedProcess child;  // stdin_write under write_mu; stdout_read is the reader's
  std::mutex write_mu;
  // The reader's own thread handle, for calling its read off, and the event it sets once it
  // has left its read loop. Both outlive the reader.
  std::atomic<HANDLE> reader_thread{nullptr};
  HANDLE reader_left = nullptr;

  ~Native() {
    util::win::close_process(child, 0);
    if (HANDLE t = reader_thread.load()) CloseHandle(t);
    if (reader_left) CloseHandle(reader_left);
  }
  bool running() const { return child.process && WaitForSingleObject(child.process, 0) == WAIT_TIMEOUT; }
  void end() {
    if (running()) TerminateProcess(child.process, 1);
  }
};

WorkerProcess::WorkerProcess(std::unique_ptr<Native> native, long pid) : native_(std::move(native)), pid_(pid) {}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const ProcessSpec& spec, std::size_t max_line, LineHandler on_line,
                                                    EndHandler on_end, std::string& error) {
  auto native = std::make_unique<Native>();
  native->reader_left = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!native->reader_left) {
    error = "CreateEventW failed (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  native->child = util::win::spawn_piped(spec.argv, spec.cwd, 0, util::win::ChildEnvironment{spec.env, spec.set});
  if (!native->child.process) {
    error = native->child.error;
    return nullptr;
  }
  const long pid = static_cast<long>(native->child.pid);
  std::unique_ptr<WorkerProcess> w(new WorkerProcess(std::move(native), pid));
  w->start_reader(max_line, std::move(on_line), std::move(on_end));
  return w;
}

// A read from an anonymous pipe waits on nothing but its data, and the worker's output may be
// held open by a descendant of the worker after the worker is gone: the read is called off
// (CancelSynchronousIo). One that lands between the reader's check of its stop token and its
// read would be lost, so it is repeated until the reader has left. (Not through a
// std::stop_callback: with the cross-compiler's library, one destroyed while its callback ran
// on another thread was seen to wait for ever.)
WorkerProcess::~WorkerProcess() {
  close_input();
  native_->end();
  if (native_->child.process) WaitForSingleObject(native_->child.process, REAP_WAIT_MS);
  if (!reader_.joinable()) return;  // the reader never started
  reader_.request_stop();
  while (WaitForSingleObject(native_->reader_left, 0) == WAIT_TIMEOUT) {
    if (HANDLE t = native_->reader_thread.load()) CancelSynchronousIo(t);
    WaitForSingleObject(native_->reader_left, CANCEL_RETRY_MS);
  }
}

void WorkerProcess::pump_output(std::stop_token stop, Native& native, const std::function<bool(std::string_view)>& on_data) {
  HANDLE self = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE, FALSE, 0))
    native.reader_thread.store(self);
  char buf[65536];
  while (!stop.stop_requested()) {
    DWORD got = 0;
    if (!ReadFile(native.child.stdout_read, buf, sizeof buf, &got, nullptr)) break;
    if (got > 0 && !on_data(std::string_view(buf, got))) break;
  }
  SetEvent(native.reader_left);
  CloseHandle(native.child.stdout_read);
  native.child.stdout_read = nullptr;
}

bool WorkerProcess::write(std::string_view data, std::string& error) {
  std::lock_guard lk(native_->write_mu);
  if (!native_->child.stdin_write) {
    error = "input closed";
    return false;
  }
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(native_->child.stdin_write, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written == 0) {
      error = "WriteFile failed (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

void WorkerProcess::close_input() {
  std::lock_guard lk(native_->write_mu);
  if (native_->child.stdin_write) CloseHandle(native_->child.stdin_write);
  native_->child.stdin_write = nullptr;
}

bool WorkerProcess::running() { return native_->running(); }
void WorkerProcess::terminate() { native_->end(); }
void WorkerProcess::kill() { native_->end(); }

bool WorkerProcess::wait_exit(double seconds) {
  return !native_->child.process || WaitForSingleObject(native_->child.process, milliseconds(seconds)) != WAIT_TIMEOUT;
}

unsigned logical_cpus() { return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

std::optional<double> total_memory_bytes() { return util::win::total_memory_bytes(); }

std::string own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const int len = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace vv::enhance_proc
