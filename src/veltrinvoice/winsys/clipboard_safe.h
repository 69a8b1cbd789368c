#pragma once
// Borrowing the clipboard for a paste and giving it back. The caller takes a snapshot before it
// writes the payload; some time after a successful paste the snapshot goes back, unless the
// clipboard no longer holds the payload (the user copied something meanwhile, or the target
// replaced it), in which case the clipboard is left alone. Only plain text, HTML, URLs and an
// image are carried over. GUI thread only.
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <string_view>

class QClipboard;

namespace vv::clipboard_safe {

// What the clipboard held; kept in memory by the caller until its restore has run.
struct ClipboardSnapshot {
  std::optional<QString> text;
  std::optional<QString> html;
  std::optional<QList<QUrl>> urls;
  std::optional<QImage> image;
  bool empty = true;  // none of the four flavours, or no content at all
};

// The system clipboard's content, or no value when it cannot be read (then nothing is restored).
std::optional<ClipboardSnapshot> snapshot();

// Puts the snapshot on the clipboard in one step; a missing or empty snapshot clears it.
void apply_snapshot(QClipboard* clipboard, const std::optional<ClipboardSnapshot>& snap);

// Puts the snapshot back when the clipboard's plain text is still exactly the payload; true
// when restored.
bool restore_if_ours(QClipboard* clipboard, const std::optional<ClipboardSnapshot>& snap, std::string_view payload);

// Runs `restore_if_ours` on the system clipboard once, `delay_ms` (at least 1) from now, on the
// GUI thread; returns at once. A missing snapshot schedules nothing.
void schedule_restore(const std::optional<ClipboardSnapshot>& snap, std::string_view payload, int delay_ms);

}  // namespace vv::clipboard_safe
