/*
 * Starts child processes and talks to them over pipes. start_process is the common step: it builds
 * the environment block, the list of handles to pass on and the command line, then calls
 * CreateProcessW. spawn_piped makes the pipes around it and hands our ends to the caller in a
 * PipedProcess, which write_all, read_line and wait_exit then work on and close_process must
 * finally release. Failures to start come back as text in the result's error field, not as
 * exceptions thrown here.
 */
#include <windows.h>

#include <algorithm>

#include "veltrinvoice/util/win_args.h"
#include "veltrinvoice/util/win_process.h"
#include "veltrinvoice/util/win_text.h"

namespace vv::util::win {

namespace {

// Nulls the caller's field, so closing it a second time does nothing.
void close_handle(void*& h) {
  if (h) CloseHandle(static_cast<HANDLE>(h));
  h = nullptr;
}

// ---- Environment blocks ---------------------------------------------------------------------

// The system's limit for one variable's value, in UTF-16 units.
constexpr std::size_t MAX_VALUE_CHARS = 32767;

// Strict conversion: text that is not UTF-8 gives none rather than replacement characters.
std::optional<std::wstring> strict_wide(const std::string& s) {
  // MultiByteToWideChar fails on a length of zero, yet an empty value is allowed, so it is
  // answered here.
  if (s.empty()) return std::wstring();
  // The first call only measures and checks; the second fills a buffer of exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// An entry's name: up to the first '=' after its first character, so that the hidden per-drive
// entries ("=C:=C:\\work") keep their names.
std::wstring_view name_of(std::wstring_view entry) {
  // Searching from index 1 skips a leading '=': in "=C:=C:\\work" the match is at index 3 and the
  // name is "=C:".
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// Compares code units without regard to case. The result is one of the CSTR_ constants, or 0 on
// failure, so test it against those and not by sign as with strcmp.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// Checks one variable and appends it as "name=value", replacing every spelling of its name.
bool put_variable(std::vector<std::wstring>& entries, const std::string& name, const std::string& value,
                  std::string& error) {
  // The name is cut at its first NUL, so that the message can be read to its end as a C string.
  const std::string shown = "environment variable \"" + name.substr(0, name.find('\0')) + "\": ";
  if (name.empty()) {
    error = "an environment variable has no name";
    return false;
  }
  // The explicit length of 2 makes the NUL one of the characters searched for; a plain literal
  // would end at the '='.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    error = shown + "the name holds '=' or NUL";
    return false;
  }
  if (value.find('\0') != std::string::npos) {
    error = shown + "the value holds NUL";
    return false;
  }
  const auto wname = strict_wide(name);
  const auto wvalue = strict_wide(value);
  if (!wname || !wvalue) {
    error = shown + "not UTF-8";
    return false;
  }
  // Measured after conversion, in UTF-16 units: a character outside the basic plane takes four
  // UTF-8 bytes but counts as two.
  if (wvalue->size() > MAX_VALUE_CHARS) {
    error = shown + "the value is longer than 32767 characters";
    return false;
  }
  // This also holds within one map: given both "PATH" and "Path", the one visited later wins. Two
  // spellings in a block would leave it open which one the child sees.
  std::erase_if(entries, [&](const std::wstring& e) { return compare_names(name_of(e), *wname) == CSTR_EQUAL; });
  entries.push_back(*wname + L"=" + *wvalue);
  return true;
}

// Entries are taken as they stand, without put_variable's checks, which would refuse the per-drive
// names that begin with '='.
std::vector<std::wstring> own_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  // The block is a row of NUL-ended strings closed by an empty one. For "A=1" the step is 3 + 1 =
  // 4 units, which lands on the next entry.
  for (const wchar_t* p = block; *p; p += entries.back().size() + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace

std::optional<std::wstring> environment_block(const ChildEnvironment& env, std::string& error) {
  std::vector<std::wstring> entries;
  if (env.base) {
    for (const auto& [name, value] : *env.base)
      if (!put_variable(entries, name, value, error)) return std::nullopt;
  } else {
    entries = own_environment();
  }
  // Applied last, so that these values replace those of the base.
  for (const auto& [name, value] : env.set)
    if (!put_variable(entries, name, value, error)) return std::nullopt;
  // The system looks variables up in a block sorted by name, upper-cased, in code-unit order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  // An empty block still needs two NULs. Otherwise the last entry's own NUL is the first of the
  // pair: A=1 and B=2 give "A=1\0B=2\0\0".
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    // True for every argument after the first, since even an empty one is quoted to two characters
    // and leaves `out` non-empty.
    if (!out.empty()) out += ' ';
    out += quote_windows_arg(a);
  }
  return out;
}

// Call it straight after the failed call: another system call in between, even a CloseHandle, may
// replace the thread's error code.
std::string last_error_text(std::string_view what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// The three handles stay the caller's to close, whether the start works or not. `refused` is set
// only when CreateProcessW itself fails, which tells that case from a failed preparation.
StartedProcess start_process(const std::vector<std::string>& argv, const std::optional<std::string>& application,
                             const std::optional<std::wstring>& cwd, const std::optional<ChildEnvironment>& env,
                             void* std_in, void* std_out, void* std_err, std::uint32_t creation_flags) {
  StartedProcess s;
  if (argv.empty()) {
    s.error = "no program to start";
    return s;
  }
  std::optional<std::wstring> block;
  // With no `env` the block stays empty and the child gets this process's variables. If building
  // it fails, environment_block has already filled in the error.
  if (env && !(block = environment_block(*env, s.error))) return s;
  std::vector<HANDLE> list;
  // Null handles are left out, and one used twice, such as a shared output and error, is listed
  // once.
  for (HANDLE h : {std_in, std_out, std_err})
    if (h && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    s.error = last_error_text("the handle list");
    return s;
  }
  // The attribute keeps a pointer to the vector's storage, so `list` must neither change nor go
  // away before CreateProcessW has run.
  if (!list.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                                  list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    s.error = last_error_text("the handle list");
    DeleteProcThreadAttributeList(attrs);
    return s;
  }
  STARTUPINFOEXW si{};
  // The size is that of the extended structure; with EXTENDED_STARTUPINFO_PRESENT it makes the
  // system read the attribute list behind the plain part.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  si.lpAttributeList = attrs;
  // Not const, because CreateProcessW may write into the command-line buffer.
  std::wstring cmd = wide(command_line(argv));
  const std::wstring app = application ? wide(*application) : std::wstring();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | creation_flags;
  // Without this flag the system would read the UTF-16 block as ANSI text.
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  // A handle list works only with inheritance switched on, and then limits it to the listed
  // handles. With an empty list inheritance is off.
  if (CreateProcessW(application ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, !list.empty(), flags,
                     block ? block->data() : nullptr, cwd ? cwd->c_str() : nullptr, &si.StartupInfo, &pi)) {
    // Closing the thread handle does not stop the thread; a suspended one is kept because resuming
    // needs it.
    if (creation_flags & CREATE_SUSPENDED) s.thread = pi.hThread;
    else CloseHandle(pi.hThread);
    s.process = pi.hProcess;
    s.pid = pi.dwProcessId;
  } else {
    // Read before the attribute list is deleted, so that no later call can change the error code.
    s.error = last_error_text("CreateProcessW");
    s.refused = true;
  }
  DeleteProcThreadAttributeList(attrs);
  return s;
}

void terminate(void* process, std::uint32_t wait_ms) {
  // A wait of zero only asks for the state: anything but WAIT_TIMEOUT means the process has ended
  // or cannot be waited for.
  if (!process || WaitForSingleObject(static_cast<HANDLE>(process), 0) != WAIT_TIMEOUT) return;
  TerminateProcess(static_cast<HANDLE>(process), 1);
  // TerminateProcess only requests the end and returns at once, so the wait is what gives the
  // process time to be gone.
  WaitForSingleObject(static_cast<HANDLE>(process), wait_ms);
}

PipedProcess spawn_piped(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                         std::uint32_t creation_flags, const std::optional<ChildEnvironment>& env) {
  PipedProcess child;
  // Checked here as well as in start_process, because argv.front() is read below.
  if (argv.empty()) {
    child.error = "no program to start";
    return child;
  }
  // The pipes are made non-inheritable and only the child's ends are then marked inheritable:
  // our own ends never are, not even for a moment. The child's ends are inheritable until they
  // are closed below, and reach this child only through the handle list; a child started
  // elsewhere with plain inheritance could take them meanwhile, which is why the app starts
  // every child with a handle list (here) or through the shell, which hands on no handles.
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, nullptr, 0) || !CreatePipe(&out_read, &out_write, nullptr, 0) ||
      !SetHandleInformation(in_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    // The error text is taken before the handles are closed. They began as null, so only those
    // really made are closed.
    child.error = last_error_text("CreatePipe");
    for (HANDLE h : {in_read, in_write, out_read, out_write})
      if (h) CloseHandle(h);
    return child;
  }

  // A handle in the list must be inheritable, so an inheritable duplicate is passed and our own
  // handle keeps its setting. Without a standard error the child gets null.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE err_dup = nullptr;
  if (err && err != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &err_dup, 0, TRUE, DUPLICATE_SAME_ACCESS);
  const std::optional<std::wstring> dir = cwd && !cwd->empty() ? std::optional(wide(*cwd)) : std::nullopt;
  StartedProcess s = start_process(argv, argv.front(), dir, env, in_read, out_write, err_dup,
                                   CREATE_NO_WINDOW_FLAG | creation_flags);
  if (s.process) {
    child.process = s.process;
    child.pid = s.pid;
    child.stdin_write = in_write;
    child.stdout_read = out_read;
    // Our two ends now belong to `child`; nulling them keeps the loop below from closing them.
    in_write = out_read = nullptr;
  } else {
    child.error = s.error;
  }
  // The child's ends must be closed here too: while we held its output's write end, read_line
  // would never see the end of the stream. After a failed start this closes all the handles.
  for (HANDLE h : {in_read, out_write, err_dup, in_write, out_read})
    if (h) CloseHandle(h);
  return child;
}

bool write_all(void* handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    // A write may take only part of the data, so the loop goes on with the rest. Zero bytes
    // written counts as failure, or the loop might never end.
    if (!WriteFile(static_cast<HANDLE>(handle), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written == 0)
      return false;
    data.remove_prefix(written);
  }
  return true;
}

// Reads byte by byte because nothing is buffered between calls: bytes taken beyond the line end
// would be lost to the next call. An empty line gives an empty string, not none.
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
  // A last line without a line end is still returned; the call after it gives none.
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::uint32_t> wait_exit(const PipedProcess& child, std::uint32_t wait_ms) {
  // The wait comes first because GetExitCodeProcess also succeeds for a running process, giving
  // STILL_ACTIVE (259) as its code. A wait of 0 just polls.
  if (!child.process || WaitForSingleObject(static_cast<HANDLE>(child.process), wait_ms) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(child.process), &code)) return std::nullopt;
  return code;
}

// The process handle is closed last because terminate still needs it. The fields are null
// afterwards, so a second call does nothing.
void close_process(PipedProcess& child, std::uint32_t wait_ms) {
  close_handle(child.stdin_write);
  terminate(child.process, wait_ms);
  close_handle(child.stdout_read);
  close_handle(child.process);
}

std::optional<double> total_memory_bytes() {
  MEMORYSTATUSEX status{};
  // The system rejects the structure unless its size is filled in beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<double>(status.ullTotalPhys);
}

bool lower_own_priority() { return SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS) != 0; }

}  // namespace vv::util::win
