#include <windows.h>

#include "veltrinvoice/util/win_args.h"
#include "veltrinvoice/util/win_process.h"

namespace vv::util::win {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string last_error_text(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

void close_handle(void*& h) {
  if (h) CloseHandle(static_cast<HANDLE>(h));
  h = nullptr;
}

}  // namespace

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += quote_windows_arg(a);
  }
  return out;
}

PipedProcess spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                         std::uint32_t creation_flags) {
  PipedProcess child;
  if (argv.empty()) {
    child.error = "no program to start";
    return child;
  }
  // Both pipes are made inheritable, then our own ends are taken back out of inheritance: only
  // the child's ends may cross, and only through the handle list below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &sa, 0) || !CreatePipe(&out_read, &out_write, &sa, 0)) {
    child.error = last_error_text("CreatePipe");
    for (HANDLE h : {in_read, in_write, out_read, out_write})
      if (h) CloseHandle(h);
    return child;
  }
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE err_dup = nullptr;
  if (err && err != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &err_dup, 0, TRUE, DUPLICATE_SAME_ACCESS);
  HANDLE list[3] = {in_read, out_write, err_dup};
  const DWORD list_count = err_dup ? 3 : 2;

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool attrs_ready = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                               list_count * sizeof(HANDLE), nullptr, nullptr);
  if (!attrs_ready) {
    child.error = last_error_text("the handle list");
  } else {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_read;
    si.StartupInfo.hStdOutput = out_write;
    si.StartupInfo.hStdError = err_dup;
    si.lpAttributeList = attrs;
    std::wstring cmd = wide(command_line(argv));
    const std::wstring app = wide(argv.front());
    const std::wstring dir = cwd ? wide(*cwd) : std::wstring();
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW_FLAG | creation_flags, nullptr,
                       dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      child.process = pi.hProcess;
      child.pid = pi.dwProcessId;
      child.stdin_write = in_write;
      child.stdout_read = out_read;
      in_write = out_read = nullptr;
    } else {
      child.error = last_error_text("CreateProcessW");
    }
  }
  if (attrs_ready) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : {in_read, out_write, err_dup, in_write, out_read})
    if (h) CloseHandle(h);
  return child;
}

bool write_all(void* handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written == 0)
      return false;
    data.remove_prefix(written);
  }
  return true;
}

std::optional<std::string> read_line(void* handle) {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(static_cast<HANDLE>(handle), &c, 1, &got, nullptr) && got == 1) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::uint32_t> wait_exit(const PipedProcess& child, std::uint32_t wait_ms) {
  if (!child.process || WaitForSingleObject(static_cast<HANDLE>(child.process), wait_ms) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(child.process), &code)) return std::nullopt;
  return code;
}

void close_process(PipedProcess& child, std::uint32_t wait_ms) {
  close_handle(child.stdin_write);
  if (child.process && WaitForSingleObject(static_cast<HANDLE>(child.process), 0) == WAIT_TIMEOUT) {
    TerminateProcess(static_cast<HANDLE>(child.process), 1);
    WaitForSingleObject(static_cast<HANDLE>(child.process), wait_ms);
  }
  close_handle(child.stdout_read);
  close_handle(child.process);
}

std::optional<double> total_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<double>(status.ullTotalPhys);
}

bool lower_own_priority() { return SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS) != 0; }

}  // namespace vv::util::win
