#pragma once
// Dragging a file out of the app the way Explorer does: the shell's own data object for the
// file (CF_HDROP, the Shell IDList, stream access, the drag image), with a copy hint, through
// SHDoDragDrop. WinRT and WinUI drop targets cannot use the bare CF_HDROP of a toolkit drag.
// The file is the only content: with a text flavour present, web-view drop targets take the
// text and materialise nothing. Qt-free; the calls go through the Win32 layer.
#include <cstdint>
#include <string>

#include "veltrinvoice/winsys/win32_api.h"

namespace vv::winsys {

// "dropped" (a target took the file), "cancelled" (released over nothing that took it, or
// Esc) or "unsupported" (the native drag cannot run: the caller falls back to a toolkit drag).
// Blocks in the OLE drag loop; call it with the mouse button still held.
std::string drag_file(const std::string& path, win32::Win32Api& api);

// The left or the right mouse button is down at this moment (the high bit of the asynchronous
// key state of virtual key 1 or 2): after an Esc that ended a drag the button is typically still
// held, after a release a target refused it is up. Any failure reads as "not held", so a real
// release is never taken for an abort.
bool mouse_button_held(win32::Win32Api& api);

// The drag itself; throws std::runtime_error naming the failing call and its code.
std::string _shell_drag_file(const std::string& path, win32::Win32Api& api);
// "Preferred DropEffect" = DROPEFFECT_COPY on the data object; false when not staged.
bool _stage_preferred_copy(win32::ComRef data_object, win32::Win32Api& api);
// The drop's result word; throws for a code other than drop or cancel.
std::string _shell_drop_result(std::uint32_t code, std::uint32_t effect);
// "0x" and the code as 8 lower-case hexadecimal digits.
std::string hresult_text(std::uint32_t code);

}  // namespace vv::winsys
