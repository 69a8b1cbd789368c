/*
 * Lets a script start a private sound daemon in a temporary folder and points this process at it
 * through environment variables. The constructor checks for the needed tools, starts the daemon,
 * saves the old variables and then sets those the script printed. If a tool is missing or the
 * start fails, the environment stays untouched and why_ holds the reason.
 */
#include "support/virtual_mic.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "veltrinvoice/util/subprocess.h"

namespace vv::test {
namespace {

std::string script() { return (std::filesystem::path(VV_TEST_SCRIPTS_DIR) / "virtual-mic.sh").string(); }

// The variables that get saved and put back. One that the script prints but this list lacks would
// keep its new value after the destructor.
const char* const kVars[] = {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "JACK_NO_START_SERVER"};

}  // namespace

VirtualMic::VirtualMic() {
  for (const char* var : {"pulseaudio", "pactl", "paplay"}) {
    if (!util::which(var)) {
      why_ = std::string(var) + " is not installed";
      return;
    }
  }
  util::RunOptions opt;
  opt.timeout_s = 30.0;
  util::RunResult r = util::run({script(), "start", dir_.path().string()}, opt);
  if (!r.ok()) {
    why_ = "virtual microphone did not start: " + r.err + r.error;
    return;
  }
  // This must happen before the loop below overwrites them. A variable that was unset gets no
  // entry, which tells the destructor to unset it again.
  for (const char* var : kVars)
    if (const char* v = std::getenv(var)) saved_[var] = v;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  ok_ = true;
}

VirtualMic::~VirtualMic() {
  util::RunOptions opt;
  opt.timeout_s = 30.0;
  // Runs whether or not the start succeeded, and before the old variables return.
  util::run({script(), "stop", dir_.path().string()}, opt);
  if (!ok_) return;
  for (const char* var : kVars) {
    auto it = saved_.find(var);
    if (it != saved_.end()) ::setenv(var, it->second.c_str(), 1);
    else ::unsetenv(var);
  }
}

bool VirtualMic::play(const std::filesystem::path& sound) {
  util::RunOptions opt;
  opt.timeout_s = 60.0;
  return util::run({script(), "play", dir_.path().string(), sound.string()}, opt).ok();
}

bool VirtualMic::has_recording_client() {
  util::RunOptions opt;
  opt.timeout_s = 10.0;
  util::RunResult r = util::run({"pactl", "list", "short", "source-outputs"}, opt);
  return r.ok() && r.out.find_first_not_of(" \t\r\n") != std::string::npos;
}

// The sizes follow from the length: 0.5 seconds are 8000 samples, or 16000 bytes of data. Numbers
// are written in the machine's own byte order, which fits WAV on little-endian machines.
void VirtualMic::write_silence_wav(const std::filesystem::path& path, double seconds) {
  const std::uint32_t rate = 16000, samples = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data = samples * 2;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus the data,
  // 16036 for half a second.
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  std::vector<char> zeros(data, 0);
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

}  // namespace vv::test
