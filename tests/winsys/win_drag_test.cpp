// The native file drag's results and failures against a scripted Win32 layer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_win32_api.h"
#include "veltrinvoice/winsys/win_drag.h"

namespace vv::winsys {
namespace {

TEST(WinFileDrag, DropResultsAndTheirCodes) {
  EXPECT_EQ(_shell_drop_result(win32::kDragDropSDrop, win32::kDropEffectCopy), "dropped");
  EXPECT_EQ(_shell_drop_result(win32::kDragDropSDrop, 2), "dropped");  // a move never deletes the source
  EXPECT_EQ(_shell_drop_result(win32::kDragDropSDrop, 0), "cancelled");  // released over a refusing target
  EXPECT_EQ(_shell_drop_result(win32::kDragDropSCancel, 0), "cancelled");
  try {
    _shell_drop_result(0x80070057, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SHDoDragDrop failed: 0x80070057");
  }
  EXPECT_EQ(hresult_text(0x1), "0x00000001");
}

TEST(WinFileDrag, AFailingSetUpIsUnsupported) {
  test::FakeWin32Api api;  // OLE is not scripted: OleInitialize fails
  EXPECT_EQ(drag_file("C:\\x.png", api), "unsupported");
  EXPECT_FALSE(_stage_preferred_copy(1, api));
}

}  // namespace
}  // namespace vv::winsys
