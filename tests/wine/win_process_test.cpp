// The Windows process runner and the instance lock, with real processes under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrinvoice/core/instance_lock_win.h"
#include "veltrinvoice/update/swap_process.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/win_process.h"
#include "wine_support.h"

namespace vv {
namespace {

// Starts real child processes, mostly this same test program run again with "--child" and a mode
// word, and checks the process starters, the environment block builder and the instance lock
// against them. Children report through pipes or through files in the temp folder, which the tests
// read back and compare with what they passed in. The tests therefore have to wait for a child to
// end, or poll for its output, before they judge a file. Paths go through narrow, which cuts each
// character to its low byte and so suits ASCII only, or through utf8 where other characters must
// survive.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The process id keeps parallel runs apart, and the delete ensures that content found later was
// written during this run. Two calls with the same name give the same path, so the second call
// clears what the first one's child wrote.
std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  std::wstring p = std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(p.c_str());
  return p;
}

TEST(WinWorkerProcess, TalksOverPipesWithoutAWindowAndIsKilled) {
  auto worker = util::win::spawn_piped({narrow(wine_test::self_exe()), "--child", "echo"}, std::nullopt,
                                       util::win::BELOW_NORMAL_PRIORITY);
  ASSERT_NE(worker.process, nullptr) << worker.error;
  ASSERT_TRUE(util::win::write_all(worker.stdin_write, "{\"cmd\": \"ping\", \"text\": \"a b\"}\n"));
  EXPECT_EQ(util::win::read_line(worker.stdout_read), std::optional<std::string>("{\"cmd\": \"ping\", \"text\": \"a b\"}"));
  // A zero timeout only polls. An empty result means the child is still running, whereas an exit
  // code of 0 would be a value and fail the check.
  EXPECT_FALSE(util::win::wait_exit(worker, 0));
  // The child is still waiting for input here, so this closes a live process, not one that has
  // already ended.
  util::win::close_process(worker);
  EXPECT_EQ(worker.process, nullptr);

  const auto missing = util::win::spawn_piped({"C:\\no\\such\\program.exe"}, std::nullopt);
  EXPECT_EQ(missing.process, nullptr);
  EXPECT_NE(missing.error.find("CreateProcessW failed (error "), std::string::npos) << missing.error;
  // A failed query becomes 0 and fails the comparison too.
  EXPECT_GT(util::win::total_memory_bytes().value_or(0), 1e8);
}

// The first call, given no buffer, returns the number of bytes needed and the second fills them
// in: a lone "é" is one wide character but gives n = 2. The length is passed explicitly, so no
// terminator is counted.
std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A missing file reads as an empty string, which lets callers poll before the child has created
// it. Binary mode keeps line ends as they were written.
std::string read_file(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every way the app starts a child goes through one start: each must hand the arguments over
// exactly as given, and say why when the system refuses the program.
TEST(WinStart, EveryRunnerHandsTheArgumentsOverIntactAndSaysWhyAStartFailed) {
  const std::vector<std::string> tricky = {"two words", "say \"hi\"", "trailing\\", "C:\\a b\\", "\\\"",
                                           "", "caf\u00e9 \u65e5\u672c", "tab\there", "%PATH% ^&|<>"};
  std::string expected;
  // One argument per line, so an argument that is split, joined or dropped changes the text; the
  // empty one counts as a bare line end.
  for (const auto& a : tricky) expected += a + "\n";
  const std::string self = utf8(wine_test::self_exe());
  // The output path comes right after the mode word, and only the arguments behind it are expected
  // back in the file.
  auto argv_for = [&](const std::wstring& out) {
    std::vector<std::string> argv = {self, "--child", "args", utf8(out)};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    return argv;
  };

  {
    SCOPED_TRACE("run");
    const std::wstring out = temp_path(L"vv-args-run-");
    util::RunOptions in_place;
    in_place.cwd = "";  // no folder given: the child works in this process's
    const util::RunResult r = util::run(argv_for(out), in_place);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(read_file(out), expected);
  }
  {
    SCOPED_TRACE("spawn_detached");
    const std::wstring out = temp_path(L"vv-args-detached-");
    EXPECT_GT(util::spawn_detached(argv_for(out)), 0);
    // Only a process id comes back, with nothing to wait on, so this polls for the complete text;
    // a check for a non-empty file could catch it half written.
    EXPECT_TRUE(wine_test::pump_until([&] { return read_file(out) == expected; })) << read_file(out);
  }
  {
    SCOPED_TRACE("spawn_piped");
    const std::wstring out = temp_path(L"vv-args-piped-");
    auto child = util::win::spawn_piped(argv_for(out), std::nullopt);
    ASSERT_NE(child.process, nullptr) << child.error;
    // The file is read only after the child has ended, so it needs no polling.
    EXPECT_EQ(util::win::wait_exit(child, 10000), std::optional<std::uint32_t>(0));
    util::win::close_process(child);
    EXPECT_EQ(read_file(out), expected);
  }
  {
    SCOPED_TRACE("swap helper");
    const std::wstring out = temp_path(L"vv-args-helper-");
    wchar_t dir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, dir);
    selfupdate::detail::HelperProcess helper(argv_for(out), std::filesystem::path(dir));
    // The exit code stays empty while the helper runs, so having a value is the sign that the file
    // is complete.
    ASSERT_TRUE(wine_test::pump_until([&] { return helper.exit_code().has_value(); }));
    EXPECT_EQ(helper.exit_code(), std::optional<int>(0));
    EXPECT_EQ(read_file(out), expected);
  }

  // A program the system will not start: each runner says so in its own words.
  const std::string missing = "C:\\no\\such\\program.exe";
  const util::RunResult r = util::run({missing, "x"});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(starts_with(r.error, "could not start " + missing + ": CreateProcessW failed (error ")) << r.error;
  // These two runners return only a number, so -1 is all the caller learns about the failure.
  EXPECT_EQ(util::spawn_detached({missing}), -1);
  EXPECT_EQ(util::spawn_inherit({missing}, std::nullopt, std::nullopt), -1);
  const auto piped = util::win::spawn_piped({missing}, std::nullopt);
  EXPECT_TRUE(starts_with(piped.error, "CreateProcessW failed (error ")) << piped.error;
  // A constructor cannot return an error, so a failed start must throw; the line after it is
  // reached only if it did not.
  try {
    selfupdate::detail::HelperProcess helper({missing}, std::filesystem::temp_directory_path());
    ADD_FAILURE() << "the helper started";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(starts_with(e.what(), "could not start the update helper: CreateProcessW failed (error ")) << e.what();
  }
  // An environment that cannot be one starts nothing, and the runner gives the reason as it is.
  util::RunOptions bad_env;
  // Written into a block, this would become "A=B=1", which reads back as a variable A with the
  // value "B=1".
  bad_env.env = util::Environ{{"A=B", "1"}};
  const util::RunResult refused = util::run({self, "--child", "echo"}, bad_env);
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(refused.error, "environment variable \"A=B\": the name holds '=' or NUL");
}

// Splits a block into its entries; each must end in NUL, and an empty entry ends the block. For
// "a=1\0b=2\0\0" the position goes 0, 4, 8, and the NUL at 8 stops the loop.
std::vector<std::wstring> entries_of(const std::wstring& block) {
  std::vector<std::wstring> out;
  for (std::size_t at = 0; at < block.size() && block[at]; at = block.find(L'\0', at) + 1)
    out.push_back(block.substr(at, block.find(L'\0', at) - at));
  return out;
}

// The search for '=' starts at index 1 because Windows keeps entries whose names begin with '=',
// such as "=C:=C:\work", where the name is "=C:". The result is a CSTR_ constant, not a negative,
// zero or positive number.
int compare_names(const std::wstring& a, const std::wstring& b) {
  const std::size_t ea = a.find(L'=', 1), eb = b.find(L'=', 1);
  return CompareStringOrdinal(a.data(), static_cast<int>(ea), b.data(), static_cast<int>(eb), TRUE);
}

TEST(WinEnvironmentBlock, SortedByNameWithoutCaseAndRefusedWhenItCannotBeOne) {
  using util::win::ChildEnvironment;
  std::string error;
  // Upper-cased order: "A" < "A0" < "B" < "PATH" < "_X" ('_' sorts after the capitals).
  const auto block = util::win::environment_block(
      ChildEnvironment{std::map<std::string, std::string>{{"b", "1"}, {"_x", "2"}, {"A0", "3"}, {"A", "4"}, {"path", "5"}},
                       {{"PATH", "6"}, {"a", "caf\u00e9"}}},
      error);
  ASSERT_TRUE(block) << error;
  // An override replaces the base entry whatever its case, and brings its own spelling: "path"
  // with 5 and "PATH" with 6 leave only PATH=6.
  EXPECT_EQ(entries_of(*block), (std::vector<std::wstring>{L"a=caf\u00e9", L"A0=3", L"b=1", L"PATH=6", L"_x=2"}));
  // One NUL ends the last entry and the other ends the block; an empty environment still needs
  // both.
  EXPECT_EQ(block->substr(block->size() - 2), std::wstring(L"\0\0", 2));
  EXPECT_EQ(util::win::environment_block(ChildEnvironment{std::map<std::string, std::string>{}, {}}, error),
            std::wstring(L"\0\0", 2));

  // Inherited: this process's variables, sorted, one spelling of an overridden name.
  ASSERT_TRUE(SetEnvironmentVariableW(L"Vv_Block_Probe", L"old"));
  const auto inherited = util::win::environment_block(ChildEnvironment{std::nullopt, {{"VV_BLOCK_PROBE", "new"}}}, error);
  // A null value deletes the variable. This comes before the assertions so that a failing one does
  // not leave the probe set for later tests.
  SetEnvironmentVariableW(L"Vv_Block_Probe", nullptr);
  ASSERT_TRUE(inherited) << error;
  const auto entries = entries_of(*inherited);
  EXPECT_GT(entries.size(), 3u);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), L"VV_BLOCK_PROBE=new"), 1);
  // Only neighbours are compared, which is enough to prove the whole list is in order.
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_NE(compare_names(entries[i - 1], entries[i]), CSTR_GREATER_THAN) << narrow(entries[i]);
  // Counting by name, without case, shows that the old spelling was dropped and not merely joined
  // by the new one.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::wstring& e) { return compare_names(e, L"VV_BLOCK_PROBE=") == CSTR_EQUAL; }),
            1);

  // Strings holding NUL are built with an explicit length, since a plain literal would stop there.
  // A NUL inside a value would end the entry early and turn the rest into a PATH entry of its own.
  // The last value is one character over the limit of 32767.
  const struct {
    std::string name, value, error;
  } refused[] = {
      {"", "1", "an environment variable has no name"},
      {"A=B", "1", "environment variable \"A=B\": the name holds '=' or NUL"},
      {std::string("A\0B", 3), "1", "environment variable \"A\": the name holds '=' or NUL"},
      {"A", std::string("x\0PATH=C:\\evil", 14), "environment variable \"A\": the value holds NUL"},
      {"A", "\xff\xfe", "environment variable \"A\": not UTF-8"},
      {"A", std::string(32768, 'x'), "environment variable \"A\": the value is longer than 32767 characters"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.error);
    EXPECT_FALSE(util::win::environment_block(ChildEnvironment{std::nullopt, {{r.name, r.value}}}, error));
    EXPECT_EQ(error, r.error);
    // The same pair is refused as part of a full environment, not just as an override of the
    // inherited one.
    EXPECT_FALSE(util::win::environment_block(
        ChildEnvironment{std::map<std::string, std::string>{{r.name, r.value}}, {}}, error));
    // The starter must pass on the builder's reason unchanged and create no process.
    const auto child = util::win::spawn_piped({narrow(wine_test::self_exe()), "--child", "echo"}, std::nullopt, 0,
                                              ChildEnvironment{std::nullopt, {{r.name, r.value}}});
    EXPECT_EQ(child.process, nullptr);
    EXPECT_EQ(child.error, r.error);
  }
}

TEST(WinInstanceLock, OneHolderAtATimeAndThePidFieldNamesIt) {
  const std::wstring path = temp_path(L"vv-lock-a-");
  auto first = single_instance::win::try_lock_file(narrow(path));
  ASSERT_NE(first.handle, nullptr);
  // A second handle of the same process is refused like any other.
  EXPECT_EQ(single_instance::win::try_lock_file(narrow(path)).handle, nullptr);
  // The pid must be readable while another handle holds the lock, since that is when a refused
  // copy needs it.
  EXPECT_EQ(single_instance::win::read_holder_pid(narrow(path)), std::optional<long>(GetCurrentProcessId()));
  single_instance::win::release_lock_file(first.handle);
  auto again = single_instance::win::try_lock_file(narrow(path));
  EXPECT_NE(again.handle, nullptr);
  single_instance::win::release_lock_file(again.handle);
  // A file that cannot be opened is reported through open_error, which sets it apart from a lock
  // that someone else holds.
  EXPECT_TRUE(single_instance::win::try_lock_file("C:\\no\\such\\folder\\instance.lock").open_error.has_value());
}

// The app takes the lock, starts its worker and dies; the worker lives on. A third process
// must get the lock. Wine frees a byte lock when the locking process ends even while an
// inherited handle lives on, so what the worker received is shown through a probe: an
// inheritable named event the holder made before starting it. With the handle list the event
// dies with the holder; with plain inheritance the worker keeps it (and on Windows the lock).
TEST(WinInstanceLock, AThirdProcessTakesItOnceTheHolderEndsWhileItsWorkerLives) {
  for (const bool leaky : {false, true}) {
    SCOPED_TRACE(leaky ? "inherited handles" : "handle list");
    const std::wstring lock = temp_path(leaky ? L"vv-lock-leaky-" : L"vv-lock-b-");
    // Both passes use this same path, so the call also removes the worker pid left by the first
    // pass.
    const std::wstring out = temp_path(L"vv-worker-pid-");
    wine_test::Child holder;
    ASSERT_TRUE(wine_test::start_child(holder, wine_test::self_exe(),
                                       L"--child lock-holder \"" + lock + L"\" \"" + out + L"\"" + (leaky ? L" leaky" : L"")));
    // Once this returns the holder is gone, so whatever is still open below can only be held by
    // its worker.
    ASSERT_EQ(holder.wait(20000), 0u);
    const DWORD worker = static_cast<DWORD>(std::stoul(wine_test::read_small_file(out)));
    EXPECT_TRUE(wine_test::process_alive(worker));
    const std::wstring probe = L"vv-inherit-probe-" + std::to_wstring(holder.pi.dwProcessId);
    // A named event exists only while some process has a handle to it, so opening it by name shows
    // whether the worker inherited one.
    HANDLE kept = OpenEventW(SYNCHRONIZE, FALSE, probe.c_str());
    EXPECT_EQ(kept != nullptr, leaky);
    if (kept) CloseHandle(kept);
    // Only the handle list pass promises a free lock; with plain inheritance the worker may still
    // keep it.
    if (!leaky) {
      auto third = single_instance::win::try_lock_file(narrow(lock));
      EXPECT_NE(third.handle, nullptr);
      single_instance::win::release_lock_file(third.handle);
    }
    // The worker outlives its holder by design, so each pass has to end it here.
    wine_test::kill_pid(worker);
  }
}

}  // namespace
}  // namespace vv
