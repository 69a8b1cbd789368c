#pragma once
// The first code of every process: safe standard streams, the process role, and for the
// desktop app the process title, the instance guard (packaged build) and the app itself.
#include <optional>
#include <string>
#include <vector>

namespace vv::launcher {

enum class Role { Desktop, EnhanceWorker, StdioConnector, AwaitCapture };

inline constexpr const char* ROLE_ENV = "VELTRINVOICE_ROLE";
// Set by a source run's launcher on the app child it starts, so the child runs the app
// instead of launching again.
inline constexpr const char* SOURCE_CHILD_ENV = "VELTRINVOICE_SOURCE_CHILD";

// First matching rule wins: worker by variable; --mcp or role mcp; --await-capture or role
// await_capture; else the desktop app. The variable is compared exactly.
Role route_role(const std::optional<std::string>& role_var, const std::vector<std::string>& args);

// Gives a missing standard input, output or error a descriptor on the null device, so later
// writes are discarded and no file opened later can take those numbers.
void repair_std_streams();

// Sets the name process listings show; failures are ignored silently.
void _set_launcher_process_name();

int launcher_main(int argc, char** argv);

}  // namespace vv::launcher
