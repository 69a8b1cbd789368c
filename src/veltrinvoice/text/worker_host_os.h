#pragma once
// What the enhancement worker asks of the system for itself at start-up: a lower priority, a
// life tied to its parent's where the system can do that, and standard output kept for the
// protocol alone. Free of Qt, JSON and ICU, so that it builds for Windows too; the halves are
// worker_host_os_posix.cpp and worker_host_os_win.cpp. Every failure here is ignored: the
// worker is still useful at normal priority or with a noisy standard output.
#include <string_view>

namespace vv::enhance_worker::os {

// Below normal priority (niceness +5; on Windows BELOW_NORMAL_PRIORITY_CLASS), so that on a
// machine with few cores the model's threads yield to the app's interface.
void lower_priority();

// Ends the worker as soon as its parent is gone, even in the middle of a generation. Windows
// has nothing here: the end of standard input, between requests, is the only tie there.
void tie_to_parent();

// Keeps standard output for the protocol: returns a private, non-inheritable duplicate of
// descriptor 1 for protocol lines (1 itself when it cannot be duplicated) and points
// descriptor 1 (on Windows also the process's standard output handle) at standard error, so
// that nothing else written to standard output, native libraries' output included, can reach
// the protocol. A Windows worker may have no standard error at all (an app started from the
// desktop has none to hand on); its other output then goes to the null device.
int claim_stdout();

// Standard input is read as it comes: on Windows without the C runtime's text translation
// (carriage returns kept, Ctrl+Z no end of input). Nothing to do elsewhere.
void read_input_as_bytes();

// Writes all of `data` to the descriptor at once, unbuffered; a failure is ignored.
void write_fd(int fd, std::string_view data);

}  // namespace vv::enhance_worker::os
