/*
 * Runs the shell's own file drag and reduces its outcome to a word the caller can act on. The
 * inner routines throw with the failing call and its code, and `drag_file` turns such an exception
 * into a logged warning and "unsupported". The drag goes from OLE start through shell item and
 * data object to the blocking drag loop.
 */
#include "veltrinvoice/winsys/win_drag.h"

#include <cstdio>
#include <stdexcept>

#include "veltrinvoice/core/logging_setup.h"

namespace vv::winsys {

std::string hresult_text(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
  return buf;
}

std::string _shell_drop_result(std::uint32_t code, std::uint32_t effect) {
  // A release over a target that showed the refusal cursor is still a "drop": the effect
  // tells whether anything was taken.
  if (code == win32::kDragDropSDrop) return effect != 0 ? "dropped" : "cancelled";
  if (code == win32::kDragDropSCancel) return "cancelled";
  throw std::runtime_error("SHDoDragDrop failed: " + hresult_text(code));
}

bool _stage_preferred_copy(win32::ComRef data_object, win32::Win32Api& api) {
  const std::uint32_t format = api.register_clipboard_format("Preferred DropEffect");
  if (format == 0) return false;
  std::string step;
  return api.set_dword_data(data_object, format, win32::kDropEffectCopy, step) == win32::kSOk;
}

std::string _shell_drag_file(const std::string& path, win32::Win32Api& api) {
  const std::uint32_t init = api.ole_initialize();
  // S_FALSE means OLE was already initialised on this thread; it still counts and needs its own
  // uninitialize.
  if (init != win32::kSOk && init != win32::kSFalse) throw std::runtime_error("OleInitialize failed: " + hresult_text(init));
  win32::ComRef item = 0, data = 0;
  const std::uint32_t made = api.shell_item_from_path(path, item);
  if (made != win32::kSOk || !item) {
    // The guard below does not exist yet, so this exit balances OleInitialize by hand.
    api.ole_uninitialize();
    throw std::runtime_error("SHCreateItemFromParsingName failed: " + hresult_text(made));
  }
  // Runs on return and on every throw below. Both references go before OLE is shut down, and
  // `data` may still be 0 when binding failed.
  struct Cleanup {
    win32::Win32Api& api;
    win32::ComRef& item;
    win32::ComRef& data;
    ~Cleanup() {
      if (data) api.release(data);
      api.release(item);
      api.ole_uninitialize();
    }
  } cleanup{api, item, data};
  const std::uint32_t bound = api.bind_data_object(item, data);
  if (bound != win32::kSOk || !data) throw std::runtime_error("IShellItem::BindToHandler failed: " + hresult_text(bound));
  // The hint only states a preference, so the drag works without it.
  if (!_stage_preferred_copy(data, api)) vv::log("preferred-drop-effect hint not staged; dragging anyway", "debug");
  const win32::DragResult r = api.do_drag_drop(data, win32::kDropEffectAll);
  return _shell_drop_result(r.hr, r.effect);
}

bool mouse_button_held(win32::Win32Api& api) {
  constexpr int VK_LBUTTON = 1;
  constexpr int VK_RBUTTON = 2;
  try {
    // The cast keeps the sign bit as 0x8000: -32768 counts as held, while 1 (only the low bit)
    // does not.
    for (int vk : {VK_LBUTTON, VK_RBUTTON})
      if (static_cast<std::uint16_t>(api.get_async_key_state(vk)) & 0x8000u) return true;
  } catch (...) {
  }
  return false;
}

std::string drag_file(const std::string& path, win32::Win32Api& api) {
  try {
    return _shell_drag_file(path, api);
  } catch (const std::exception& e) {
    vv::log(std::string("native file drag unavailable (") + e.what() + "); falling back to Qt drag", "warning");
    return "unsupported";
  }
}

}  // namespace vv::winsys
