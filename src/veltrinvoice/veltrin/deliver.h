#pragma once
// One capture, a spoken text and a saved image, into the application that had the focus when
// the capture began, or onto the clipboard for the user to paste.
//
// A paste hands the receiving application the one clipboard format it prefers, so automatic
// delivery pastes in steps with one format at a time: the image alone, then the text alone (a
// chat application that opens a caption box on an image gets the text in that box). For a
// paste the user makes by hand nobody knows where it will land, so one item offering every
// useful format is left instead. Capture delivery never borrows the clipboard: afterwards it
// holds the last text pasted or that recovery item.
//
// Everything the operating system is asked goes through the window-system interface, so
// delivery degrades by itself where no paste can be synthesized: the content is staged and the
// result asks for a manual paste. GUI thread only; the waits pump the event loop with user
// input held back.
#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/window_system.h"

class QClipboard;
class QMimeData;

namespace vv::veltrin {

// The settle after a paste, and the longer one after an image that a caption follows: time for
// a messenger to open its caption field before the next clipboard write replaces the image.
inline constexpr double SETTLE_S = 0.15;
inline constexpr double CAPTION_SETTLE_FACTOR = 2.5;
// Where the backend cannot bring the target back (X11), how long a paste waits for the window
// manager to hand the focus back from our closed overlays before it gives up.
inline constexpr double FOCUS_RETURN_TIMEOUT_S = 1.5;

// What `deliver` did. `delivered`: "nothing", "image+text", "image", "path+text", "path", "text"
// (the button adds "agent"); `capability`: the mode when "image" or "path", else the target's
// ("image", "text", "unknown"); "none" for nothing.
struct DeliveryResult {
  std::string delivered = "nothing";
  std::string capability = "none";
  bool pasted = false;            // the first paste (the image phase of a two-phase paste)
  bool text_pasted = false;       // the text phase went through while the image phase did not
  bool text_failed = false;       // the image phase went through, the text phase did not
  bool can_paste = false;         // a paste can be synthesized at all
  bool clipboard_failed = false;  // manual path: the read-back lacked what was staged
  bool needs_manual_paste = false;
  bool blocked_elevated = false;  // the target drops synthetic input; nothing was pasted

  // The map form, keys in the order above.
  util::Json to_json() const;
  // Missing or odd keys read as false or empty.
  static DeliveryResult from_json(const util::Json& map);
};

struct DeliverOptions {
  std::string mode = "auto";  // "auto", "image" (every target takes images) or "path" (never the image)
  bool auto_paste_image = true;
  bool auto_insert = true;
  std::shared_ptr<winsys::WindowSystem> ws;  // null: the session's backend
  QClipboard* clipboard = nullptr;           // null: the application's clipboard
  double settle = SETTLE_S;
  double focus_timeout = FOCUS_RETURN_TIMEOUT_S;
  // Whether one of this process's windows still holds the focus (empty: the toolkit's answer).
  std::function<bool()> own_focus;
  // Sets a combined item on the clipboard, taking ownership; throws when it cannot (empty:
  // QClipboard::setMimeData). A seam for clipboards that refuse the item.
  std::function<void(QClipboard*, QMimeData*)> set_item;
  // Whether the clipboard can be read back at all (empty: it can when it offers data).
  std::function<bool(QClipboard*)> readable;
};

// Delivers `text` (trimmed; null counts as empty) and the image at `image_path` (counts only
// when the file exists) to `target_ref` (from `foreground_ref` when the capture began, or null).
DeliveryResult deliver(const std::optional<std::string>& text, const std::string& image_path,
                       const winsys::TargetRef& target_ref, const DeliverOptions& options = {});

// One user-facing line for a result.
std::string status_text(const DeliveryResult& result);
std::string status_text(const util::Json& result);

namespace detail {
// The image path as one token a terminal or command-line agent can use. With `posix`: bare
// when it holds only characters no shell treats specially; in double quotes when the only
// others are blanks; otherwise in single quotes with each ' written '\'' so nothing in it
// (quotes, $, backticks, \, !, control characters) is interpreted. Elsewhere: double quotes
// when it holds white space.
std::string _path_token(const std::string& path, bool posix =
#ifdef _WIN32
                                                      false
#else
                                                      true
#endif
);
// The trimmed text and the path token (only when `image_exists`) joined by one space.
std::string _text_with_path(const std::string& text, const std::string& path, bool image_exists);
// One space when there is both an existing image and text.
std::string _lead(const std::string& text, bool image_exists);
// One clipboard item with the text (when not empty), the image (when not null) and the file's
// URL (when given); on failure the image alone, else the text alone.
void _stage_text_and_image(QClipboard* clipboard, const QString& text, const QImage& image,
                           const std::optional<std::filesystem::path>& file, const DeliverOptions& options = {});
// The recovery item of the manual and fallback paths.
void _stage_recovery(QClipboard* clipboard, const std::string& text, const std::string& path, const QImage& image,
                     const DeliverOptions& options = {});
// The clipboard offers what was staged; an unreadable clipboard counts as correct.
bool _staged_ok(QClipboard* clipboard, bool text_staged, bool image_staged, const DeliverOptions& options = {});
// A wait that keeps the interface painting and holds user input back; a plain sleep without a
// GUI application. 0 or less returns at once.
void _idle_wait(double seconds);
// The image, or a null image with a warning.
QImage _load_image(const std::string& path);
}  // namespace detail

}  // namespace vv::veltrin
