#pragma once
// Opening a shared library at run time and finding its functions: dlopen on POSIX systems,
// LoadLibrary on Windows. A handle is an opaque pointer, null when nothing was opened.
#include <optional>
#include <string>

namespace vv::util::shared_library {

// Opens the library at `path` (a bare name is looked up the system's way), with its symbols kept
// to itself. `lazy`: functions are bound on first call where the system allows it. Null with
// `error` saying why when it cannot be opened.
void* open(const std::string& path, bool lazy, std::string& error);

// The function or variable `name`: from the process's global scope first when `global_first`
// (as the dynamic linker would bind it had the library been linked; Windows has no such
// scope), else or then from `library`. Null when neither has it.
void* symbol(void* library, const char* name, bool global_first);

void close(void* library);

// The file of the library (or program) that holds `address`, when one does.
std::optional<std::string> file_holding(const void* address);

// Whether a library of this file name is mapped into the process now.
bool mapped(const std::string& file_name);

}  // namespace vv::util::shared_library
