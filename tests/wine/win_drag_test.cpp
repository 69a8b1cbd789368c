// The shell's file drag against Wine: the shell item and its data object are real, and with no
// mouse button held the drag itself is refused, which the caller must see as "unsupported".
#include <gtest/gtest.h>

#include "veltrinvoice/winsys/win_drag.h"
#include "wine_support.h"

namespace vv::winsys {
namespace {

TEST(WinFileDrag, WithoutAHeldButtonTheDragIsUnsupportedAndNamesTheCode) {
  auto api = win32::system_win32_api();
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  const std::wstring file = std::wstring(dir) + L"vv-drag.png";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const std::string path(file.begin(), file.end());

  // The pieces before the drag loop work for real: the item and its data object. (Wine's shell
  // data object refuses SetData, so the copy hint is not staged here; the drag goes on without.)
  ASSERT_LE(api->ole_initialize(), win32::kSFalse);
  win32::ComRef item = 0, data = 0;
  ASSERT_EQ(api->shell_item_from_path(path, item), win32::kSOk);
  ASSERT_EQ(api->bind_data_object(item, data), win32::kSOk);
  (void)_stage_preferred_copy(data, *api);
  api->release(data);
  api->release(item);
  api->ole_uninitialize();

  wine_test::clear_log();
  EXPECT_EQ(drag_file(path, *api), "unsupported");
  EXPECT_TRUE(wine_test::log_has("native file drag unavailable (SHDoDragDrop failed: 0x80070057); falling back to Qt drag"));

  wine_test::clear_log();
  EXPECT_EQ(drag_file("C:\\no\\such\\folder\\capture.png", *api), "unsupported");
  EXPECT_TRUE(wine_test::log_has("(SHCreateItemFromParsingName failed: 0x"));
  DeleteFileW(file.c_str());
}

}  // namespace
}  // namespace vv::winsys
