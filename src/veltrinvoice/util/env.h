#pragma once
// Process environment as a value, so rules that read it can be tested with any table.
#include <map>
#include <optional>
#include <string>

namespace vv::util {

using Environ = std::map<std::string, std::string>;

// Snapshot of the running process's environment.
Environ current_environ();

// The variable's value when it is set (possibly empty), else nothing.
std::optional<std::string> env_get(const Environ& env, const std::string& name);
std::optional<std::string> getenv_opt(const char* name);

// $HOME when set and non-empty, else the password database's home folder.
// On Windows: %USERPROFILE%, else $HOME.
std::string home_dir();

}  // namespace vv::util
