// The Win32 halves of the existing layers (DPAPI, machine id, registry, native notice, shell
// identity, command-line quoting, the "runas" verb), each against the real calls of Wine.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "veltrinvoice/app/button/elevation_shell.h"
#include "veltrinvoice/core/native_notice.h"
#include "veltrinvoice/core/secret_backends/win32_layer.h"
#include "veltrinvoice/core/win_shell.h"
#include "veltrinvoice/util/win_process.h"
#include "veltrinvoice/winsys/win_registry.h"
#include "wine_support.h"

namespace vv {
namespace {

using secret_backends::Bytes;

// DPAPI mixes the entropy into the sealed blob, so it opens only with the same entropy. The test
// seals once and then tries the right entropy, a different one, and bytes that were never sealed.
TEST(WinDpapiLayer, ProtectsForThisUserWithEntropyAndReadsTheMachineId) {
  auto& api = secret_backends::win32::system_dpapi();
  // The 0 and the 255 show that the length travels with the bytes; handling them as a C string
  // would stop after "dek".
  const Bytes secret{'d', 'e', 'k', 0, 1, 2, 255};
  const Bytes entropy{'v', 'v'};
  const auto sealed = api.protect(secret, entropy, secret_backends::win32::kCryptProtectUiForbidden);
  ASSERT_TRUE(sealed.ok) << sealed.last_error;
  EXPECT_NE(sealed.data, secret);
  const auto opened = api.unprotect(sealed.data, entropy, secret_backends::win32::kCryptProtectUiForbidden);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.data, secret);
  const auto wrong = api.unprotect(sealed.data, Bytes{'x'}, secret_backends::win32::kCryptProtectUiForbidden);
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.last_error, 0u);
  const auto junk = api.unprotect(Bytes{1, 2, 3}, entropy, secret_backends::win32::kCryptProtectUiForbidden);
  EXPECT_FALSE(junk.ok);

  const auto guid = secret_backends::win32::machine_guid();
  ASSERT_TRUE(guid.has_value());
  // 32 hex digits and 4 hyphens make 36, so the id comes without braces and without a counted
  // terminator.
  EXPECT_EQ(guid->size(), 36u) << *guid;
}

TEST(WinRegistryLayer, StringsBinaryValuesAndAShrinkingModelRecord) {
  auto& reg = winsys::current_user_registry();
  const std::string key = "Software\\VeltrinVoiceTest\\Models";
  // A failing ASSERT leaves the test before the clean-up at its end, so keys of an earlier run are
  // removed here; otherwise the NotFound checks could meet old values.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VeltrinVoiceTest");
  EXPECT_EQ(reg.get_string(key, "0"), std::nullopt);
  EXPECT_EQ(reg.delete_value(key, "0"), winsys::RegStatus::NotFound);
  ASSERT_EQ(reg.create_key(key), winsys::RegStatus::Ok);
  // The uninstaller's record: 13 folders, then a start that manages 12 drops the last value.
  for (int i = 0; i < 13; ++i)
    ASSERT_EQ(reg.set_string(key, std::to_string(i), "C:\\Users\\ü\\models--o--m" + std::to_string(i)), winsys::RegStatus::Ok);
  // A folder under a user name beyond ASCII comes back as written, and Windows itself holds
  // the UTF-16 text (not the UTF-8 bytes read as a code page).
  for (int i : {0, 12})
    EXPECT_EQ(reg.get_string(key, std::to_string(i)),
              std::optional<std::string>("C:\\Users\\\xC3\xBC\\models--o--m" + std::to_string(i)));
  {
    wchar_t stored[64] = {};
    // RegGetValueW takes the buffer size in bytes, not characters: 64 wide characters of 2 bytes
    // are 128.
    DWORD bytes = sizeof stored;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VeltrinVoiceTest\\Models", L"12", RRF_RT_REG_SZ, nullptr,
                           stored, &bytes),
              ERROR_SUCCESS);
    // The ü must be the single UTF-16 unit 00FC; its UTF-8 bytes C3 BC read as a code page would
    // show up here as two characters.
    EXPECT_EQ(std::wstring(stored), L"C:\\Users\\\u00FC\\models--o--m12");
  }
  // The names 0 to 11 exist already, so these writes replace values and add none. Name 12 still
  // holds its old folder and has to be deleted on its own.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(reg.set_string(key, std::to_string(i), "D:\\m" + std::to_string(i)), winsys::RegStatus::Ok);
  EXPECT_EQ(reg.delete_value(key, "12"), winsys::RegStatus::Ok);
  EXPECT_EQ(reg.delete_value(key, "12"), winsys::RegStatus::NotFound);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VeltrinVoiceTest\\Models", 0, KEY_READ, &h), ERROR_SUCCESS);
  DWORD values = 0;
  // Counted with the system's own call: 13 values written, 12 of them overwritten, 1 deleted,
  // which leaves 12.
  RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(h);
  EXPECT_EQ(values, 12u);
  EXPECT_EQ(reg.get_string(key, "11"), std::optional<std::string>("D:\\m11"));

  // Start at login: the Run value and the OS's own StartupApproved switch (REG_BINARY).
  const std::string run = "Software\\VeltrinVoiceTest\\Run", approved = "Software\\VeltrinVoiceTest\\StartupApproved";
  // Only the Models key was created after the tree was deleted, so success here also shows that
  // set_string makes a missing key. The inner quotes belong to the value and must come back with
  // it.
  ASSERT_EQ(reg.set_string(run, "VeltrinVoice", "\"C:\\Program Files\\VeltrinVoice\\veltrinvoice.exe\""), winsys::RegStatus::Ok);
  EXPECT_EQ(reg.get_string(run, "VeltrinVoice"), std::optional<std::string>("\"C:\\Program Files\\VeltrinVoice\\veltrinvoice.exe\""));
  const BYTE disabled[12] = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Written with the system's call and not through the layer, so get_binary is checked against
  // bytes the layer had no part in storing.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\VeltrinVoiceTest\\StartupApproved", L"VeltrinVoice", REG_BINARY,
                            disabled, sizeof disabled),
            ERROR_SUCCESS);
  EXPECT_EQ(reg.get_binary(approved, "VeltrinVoice"), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(disabled, disabled + 12)));
  EXPECT_EQ(reg.get_binary(run, "VeltrinVoice"), std::nullopt);  // a string is not binary
  EXPECT_EQ(reg.get_string(approved, "VeltrinVoice"), std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VeltrinVoiceTest");
}

// The box blocks the thread that shows it, so the thread that closes it has to be started first.
TEST(WinNativeNotice, ShowsAWarningBoxThatReturnsWhenClosed) {
  std::atomic<bool> seen{false};
  std::thread closer([&] {
    // 500 tries with 10 ms between them wait about 5 seconds. If no box turns up, the thread ends
    // with seen still false, so the join returns and the last check reports it.
    for (int i = 0; i < 500; ++i) {
      // #32770 is the window class of system dialogs; together with the title it keeps other
      // windows from matching.
      if (HWND box = FindWindowW(L"#32770", L"VeltrinVoice")) {
        seen = true;
        // This is the message a click on OK sends. Posting it returns at once, without waiting for
        // the box to handle it.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(10);
    }
  });
  EXPECT_TRUE(winsys::show_warning_box("VeltrinVoice", "VeltrinVoice is already running (process 42) but isn't responding."));
  closer.join();
  EXPECT_TRUE(seen.load());
}

using SetAppIdFn = HRESULT(WINAPI*)(PCWSTR);
// The recorder is called through a plain function pointer and cannot capture anything, so the real
// function and the recorded id live outside it. This pointer must be set before the first call
// reaches the recorder.
SetAppIdFn g_system_set_app_id = nullptr;
std::wstring g_app_id_passed;
// Signature and calling convention must match the real function, because the caller jumps here
// through its import entry as if nothing had changed.
HRESULT WINAPI recording_set_app_id(PCWSTR id) {
  g_app_id_passed = id ? id : L"(null)";
  return g_system_set_app_id(id);
}

TEST(WinShellIdentity, AppIdAndTheTaskbarIconsOfAWindow) {
  auto* shell = platform_integration::real_win_shell();
  // The system gets the id itself; where it can say which id the process has, it says this one
  // (Wine sets it but answers E_NOTIMPL when asked).
  g_system_set_app_id = reinterpret_cast<SetAppIdFn>(wine_test::replace_import(
      "shell32.dll", "SetCurrentProcessExplicitAppUserModelID", reinterpret_cast<void*>(&recording_set_app_id)));
  ASSERT_NE(g_system_set_app_id, nullptr) << "the layer does not call SetCurrentProcessExplicitAppUserModelID";
  const long set = shell->set_app_user_model_id(L"VeltrinVoice.App.Dev");
  // The real function goes back in before anything is checked, so a failing ASSERT further down
  // cannot leave the recorder in place.
  wine_test::replace_import("shell32.dll", "SetCurrentProcessExplicitAppUserModelID",
                            reinterpret_cast<void*>(g_system_set_app_id));
  EXPECT_EQ(set, 0);
  EXPECT_EQ(g_app_id_passed, L"VeltrinVoice.App.Dev");
  PWSTR id = nullptr;
  const HRESULT asked = GetCurrentProcessExplicitAppUserModelID(&id);
  if (asked != E_NOTIMPL) {
    ASSERT_EQ(asked, S_OK);
    EXPECT_EQ(std::wstring(id), L"VeltrinVoice.App.Dev");
    // The system allocates the string for the caller, who has to free it with the COM allocator.
    CoTaskMemFree(id);
  }
  // An icon file of our own: one 16 x 16 32-bit image.
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  const std::wstring ico = std::wstring(dir) + L"vv-test.ico";
  {
    std::vector<unsigned char> f = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
    // 40 bytes of header, 1024 of pixels and 64 of mask make 1128. A mask row needs 16 bits but is
    // padded to 4 bytes.
    const unsigned size = 40 + 16 * 16 * 4 + 16 * 4;
    // Both numbers go in low byte first, so 1128 (0x468) becomes 68 04 00 00. The 14 bytes above
    // plus these 8 make 22, which is the offset where the image starts.
    for (unsigned v : {size, 22u}) for (int b = 0; b < 4; ++b) f.push_back(static_cast<unsigned char>(v >> (8 * b)));
    // The height is 32 for a 16-pixel icon because the format counts the colour rows and the mask
    // rows together. 0x00200001 packs two 16-bit fields: 1 plane and 32 bits per pixel.
    const unsigned header[] = {40, 16, 32, 0x00200001, 0, 16 * 16 * 4, 0, 0, 0, 0};
    for (unsigned v : header) for (int b = 0; b < 4; ++b) f.push_back(static_cast<unsigned char>(v >> (8 * b)));
    for (int p = 0; p < 16 * 16; ++p) f.insert(f.end(), {0x40, 0x80, 0xC0, 0xFF});
    f.insert(f.end(), 16 * 4, 0);
    HANDLE h = CreateFileW(ico.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, f.data(), static_cast<DWORD>(f.size()), &n, nullptr);
    CloseHandle(h);
  }
  void* big = shell->load_icon_file(ico, 0, 0);
  void* small = shell->load_icon_file(ico, 16, 16);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(shell->load_icon_file(L"C:\\no\\such.ico", 16, 16), nullptr);
  HWND w = CreateWindowExW(0, L"STATIC", L"vv icon", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  shell->send_set_icon(reinterpret_cast<std::uintptr_t>(w), ICON_BIG, big);
  shell->send_set_icon(reinterpret_cast<std::uintptr_t>(w), ICON_SMALL, small);
  // WM_GETICON returns the handle last set for that slot, so comparing handles also shows that big
  // and small were not swapped.
  EXPECT_EQ(reinterpret_cast<void*>(SendMessageW(w, WM_GETICON, ICON_BIG, 0)), big);
  EXPECT_EQ(reinterpret_cast<void*>(SendMessageW(w, WM_GETICON, ICON_SMALL, 0)), small);
  DestroyWindow(w);
}

// The empty argument needs quotes or it would vanish and 11 arguments would come back instead of
// 12. In "dir with space\" the last backslash must be doubled, or it would escape the closing
// quote. The program path comes first because CommandLineToArgvW parses the first argument by
// simpler rules, without backslash escapes.
TEST(WinCommandLine, QuotedArgumentsComeBackThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {"C:\\Program Files\\VeltrinVoice\\veltrinvoice.exe", "plain", "",
                                         "two words", "tab\there", "quote\"inside", "trailing\\", "dir with space\\",
                                         "\\\\server\\share\\", "back\\\\\"slash", "\"", "\\"};
  const std::string line = util::win::command_line(args);
  // Widening character by character is correct only for ASCII, which all the arguments above are.
  std::wstring wide(line.begin(), line.end());
  int n = 0;
  LPWSTR* parsed = CommandLineToArgvW(wide.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size())) << line;
  for (int i = 0; i < n; ++i) {
    const std::wstring got(parsed[i]);
    EXPECT_EQ(std::string(got.begin(), got.end()), args[static_cast<std::size_t>(i)]) << line;
  }
  // The array and its strings are one block, so a single LocalFree releases them all.
  LocalFree(parsed);
  EXPECT_EQ(app::quote_windows_arg("plain"), "plain");
}

// The program started is this test program itself, told by its arguments to write a marker file;
// the file's appearance proves that both the start and the quoted parameters worked.
TEST(WinElevation, TheRunasVerbStartsTheCopy) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  const std::wstring marker = std::wstring(dir) + L"vv-runas-marker";
  // A marker left by an earlier run would satisfy the wait below before the child had done
  // anything.
  DeleteFileW(marker.c_str());
  const std::wstring self = wine_test::self_exe();
  const std::string params = util::win::command_line({"--child", "write-marker", std::string(marker.begin(), marker.end())});
  // The shell's result follows the ShellExecute convention: above 32 means started, 32 or less is
  // an error code. It does not say that the child has finished, hence the wait for the file.
  EXPECT_GT(app::shell_runas(std::string(self.begin(), self.end()), params), 32);
  EXPECT_TRUE(wine_test::pump_until([&] { return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; },
                                    std::chrono::seconds(20)));
  EXPECT_LE(app::shell_runas("C:\\no\\such\\program.exe", ""), 32);
}

}  // namespace
}  // namespace vv
