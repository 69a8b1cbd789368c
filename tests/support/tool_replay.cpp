/*
 * Replaces command-line tools with a script that talks to the test through files. The constructor
 * installs the script under each tool's name, answer() leaves files in that tool's state folder,
 * and the script reads them on a call and stores its record beside them. calls() then turns the
 * records back into structures. Answers can therefore change between calls while the script stays
 * the same.
 */
#include "support/tool_replay.h"

#include <algorithm>
#include <sstream>

#include "support/test_env.h"

namespace vv::test {

namespace fs = std::filesystem;

namespace {

// The call is written under a temporary name and renamed, so a reader never sees half of it.
const char* kScript = R"SH(#!/bin/bash
state="$(cd "$(dirname "$0")/.." && pwd)/state/$(basename "$0")"
mkdir -p "$state"
call="$state/call.$$.$RANDOM"
fds="$(readlink /proc/$$/fd/0)
$(readlink /proc/$$/fd/1)
$(readlink /proc/$$/fd/2)"
printf '%s\n' "$fds" > "$call.fds"
cat > "$call.stdin"
printf '%s\0' "$@" > "$call.argv.tmp"
mv "$call.argv.tmp" "$call.argv"
[ -f "$state/hang" ] && exec sleep 60
[ -f "$state/linger" ] && sleep "$(cat "$state/linger")"
[ -f "$state/out" ] && cat "$(cat "$state/out")"
[ -f "$state/err" ] && cat "$state/err" >&2
exit "$(cat "$state/code" 2>/dev/null || echo 0)"
)SH";

// A separator ends a piece, so "a\nb\n" gives two pieces and no empty third one. Empty pieces
// before a separator are kept.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

fs::path macos_fixture(const std::string& name) { return fs::path(VV_TEST_FIXTURES_DIR) / "macos" / name; }

ToolReplay::ToolReplay(const fs::path& dir, const std::vector<std::string>& tools) : dir_(dir) {
  fs::create_directories(bin());
  for (const auto& tool : tools) {
    fs::create_directories(dir_ / "state" / tool);
    write_text(bin() / tool, kScript);
    fs::permissions(bin() / tool, fs::perms::owner_all);
  }
}

void ToolReplay::answer(const std::string& tool, const Answer& a) {
  const fs::path state = dir_ / "state" / tool;
  // The script mostly tests whether a file is there, so a leftover "hang" or "err" would leak into
  // the new answer.
  for (const char* f : {"out", "err", "code", "hang", "linger"}) fs::remove(state / f);
  // This stores the fixture's path, not its content; the file must still exist when the tool is
  // called.
  if (a.out) write_text(state / "out", a.out->string());
  if (!a.err.empty()) write_text(state / "err", a.err);
  write_text(state / "code", std::to_string(a.exit_code));
  if (a.hang) write_text(state / "hang", "");
  if (a.linger_s > 0) write_text(state / "linger", std::to_string(a.linger_s));
}

std::vector<ToolReplay::Call> ToolReplay::calls(const std::string& tool) const {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  // Only finished records count. The script renames the .argv file into place after writing .fds
  // and .stdin, so those two are complete once it shows up.
  for (auto& e : fs::directory_iterator(dir_ / "state" / tool))
    if (e.path().extension() == ".argv") files.emplace_back(fs::last_write_time(e.path()), e.path());
  // A folder is listed in no fixed order; the modification time restores the order of the calls,
  // with the path deciding between equal times.
  std::sort(files.begin(), files.end());
  std::vector<Call> out;
  for (const auto& [time, f] : files) {
    Call c;
    c.argv = split(read_text(f), '\0');
    fs::path base = f;
    // Strips only the last extension: call.812.77.argv becomes call.812.77, the stem shared by the
    // record's other files.
    base.replace_extension();
    const fs::path stdin_file = base.string() + ".stdin";
    if (fs::exists(stdin_file)) c.stdin_text = read_text(stdin_file);
    const auto fds = split(read_text(base.string() + ".fds"), '\n');
    if (fds.size() == 3) {
      c.stdin_target = fds[0];
      c.stdout_target = fds[1];
      c.stderr_target = fds[2];
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vv::test
