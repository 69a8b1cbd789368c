/*
 * Puts one capture's text and image on the clipboard and, where the platform allows it, pastes
 * them into the target window. deliver() first settles what is possible (capability, paste
 * support, permission, an elevated target, a loadable image) and then takes one of five branches:
 * A to C stage and paste, D and E only stage. The clipboard has to be written before the paste
 * that uses it, and in branch A a wait has to pass before the next write. A Run carries the window
 * system, target and options from paste to paste, together with the memory of a lost focus wait.
 * The DeliveryResult filled in on the way is what status_text turns into a line for the user.
 */
#include "veltrinvoice/veltrin/deliver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>
#include <cmath>
#include <exception>
#include <memory>
#include <system_error>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/text_insert.h"

namespace vv::veltrin {

namespace {

// The length is passed along, so a NUL byte inside the string does not cut the text short.
QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code overload answers false for a missing or unreachable path instead of throwing. A
  // directory is no regular file, so it counts as absent too.
  return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

// Characters a POSIX shell leaves alone inside a word.
bool shell_plain(char32_t c) {
  // Shell syntax is ASCII, so everything from U+0080 up passes. Blanks in that range never get
  // here: _path_token tests for them first.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
      return true;
    default:
      return false;
  }
}

// What one delivery shares between its pastes.
struct Run {
  winsys::WindowSystem& ws;
  const winsys::TargetRef& ref;
  const DeliverOptions& opts;
  // Set once the focus wait has failed. A later paste of the same delivery then returns false at
  // once instead of spending focus_timeout a second time.
  bool focus_gave_up = false;
};

// A probe that throws counts as "not ours", so a broken probe cannot block the paste.
bool own_focus_now(const DeliverOptions& opts) {
  try {
    return opts.own_focus ? opts.own_focus() : vv::_foreground_is_own();
  } catch (...) {
    return false;
  }
}

// Whether a paste now would miss: the focus is still ours, or (where the platform names the
// foreground window at all) no window has it yet, or the desktop still names one of our own
// windows. Right after the overlays close the window manager may take a moment to hand the
// focus back, and to notice they are gone; Qt forgets them at once. A paste meanwhile would
// reach nobody.
bool focus_pending(Run& run) {
  if (own_focus_now(run.opts)) return true;
  // Without a target reference the desktop's answer has nothing to be compared with, so the
  // own-focus test above decides alone.
  if (winsys::is_null_ref(run.ref)) return false;
  try {
    if (winsys::is_null_ref(run.ws.foreground_ref())) return true;
    const auto app = run.ws.foreground_app();
    // An application that is unknown or has no pid counts as foreign and ends the wait.
    return app && app->pid && *app->pid == QCoreApplication::applicationPid();
  } catch (...) {
    return false;
  }
}

// Whether another window still has the focus the target had when the capture began: the window
// manager may hand it to its own frame or to the window under the pointer for a moment before
// the target gets it back. Worth a short wait; after it the paste goes wherever the focus is.
bool target_pending(Run& run) {
  if (winsys::is_null_ref(run.ref)) return false;
  try {
    const winsys::TargetRef now = run.ws.foreground_ref();
    // A null foreground is not "pending" here; focus_pending has already waited for that case.
    return !winsys::is_null_ref(now) && now != run.ref;
  } catch (...) {
    return false;
  }
}

// One synthetic paste.
bool paste(Run& run) {
  // Two routes lead to the keystroke. A backend that can refocus brings the target back itself;
  // otherwise the code polls until the focus has left our windows and, with luck, reached the
  // target. False in either case means that the content is still on the clipboard for a manual
  // paste.
  try {
    if (run.ws.can_refocus()) {
      const bool ok = run.ws.refocus(run.ref);
      // A failed refocus stops the paste only when there was a target to bring back. With a null
      // reference the paste goes to whatever has the focus.
      if (!winsys::is_null_ref(run.ref) && !ok) {
        vv::log("veltrin deliver: paste skipped — the target window was not refocused (left on the clipboard)");
        return false;
      }
    } else {
      // The paste goes to whoever has the focus; right after the overlays closed that can still
      // be us, until the window manager hands it back to the target.
      if (run.focus_gave_up) return false;
      const double step = 0.025;
      // Adds up the requested steps, not measured time, and is shared by both loops below. With
      // the default timeout of 1.5 s and steps of 0.025 s that is about 60 rounds for the two
      // together.
      double waited = 0;
      while (focus_pending(run) && waited < run.opts.focus_timeout) {
        detail::_idle_wait(step);
        waited += step;
      }
      // The loop can end by timeout or by success, so the state is asked again. Our own focus is
      // tested apart from the wider focus_pending below to log which of the two went wrong.
      if (own_focus_now(run.opts)) {
        run.focus_gave_up = true;
        vv::log("veltrin deliver: the focus never left our own windows — not pasting (left on the clipboard)",
                "warning");
        return false;
      }
      if (focus_pending(run)) {
        run.focus_gave_up = true;
        vv::log("veltrin deliver: no window took the focus back — not pasting (left on the clipboard)", "warning");
        return false;
      }
      // Spends what the first loop left over: if the focus took 1.0 s to leave our windows, about
      // 0.5 s of the default 1.5 s remains for the target.
      while (target_pending(run) && waited < run.opts.focus_timeout) {
        detail::_idle_wait(step);
        waited += step;
      }
      // Unlike the two checks above this one only warns. Some other window has the focus by now,
      // and the paste still goes out.
      if (target_pending(run))
        vv::log("veltrin deliver: the focus did not come back to the window the capture began in — pasting where it is",
                "warning");
    }
    return run.ws.synth_paste();
  } catch (const std::exception& e) {
    vv::log(std::string("veltrin deliver: paste failed: ") + e.what(), "warning");
    return false;
  } catch (...) {
    vv::log("veltrin deliver: paste failed", "warning");
    return false;
  }
}

// A null clipboard (no GUI application) is passed over silently here; on the manual path
// _staged_ok reports it.
void set_text(QClipboard* cb, const std::string& text) {
  if (cb) cb->setText(q(text));
}

void set_image(QClipboard* cb, const QImage& image) {
  if (cb) cb->setImage(image);
}

}  // namespace

// ---- Result --------------------------------------------------------------------------------------

util::Json DeliveryResult::to_json() const {
  util::Json j = util::Json::object();
  j["delivered"] = delivered;
  j["capability"] = capability;
  j["pasted"] = pasted;
  j["text_pasted"] = text_pasted;
  j["text_failed"] = text_failed;
  j["can_paste"] = can_paste;
  j["clipboard_failed"] = clipboard_failed;
  j["needs_manual_paste"] = needs_manual_paste;
  j["blocked_elevated"] = blocked_elevated;
  return j;
}

DeliveryResult DeliveryResult::from_json(const util::Json& map) {
  DeliveryResult r;
  // Clears the defaults "nothing" and "none", so a map that is no object reads as empty.
  // status_text then ends at its generic "delivered" line rather than at "nothing to deliver".
  r.delivered = "";
  r.capability = "";
  if (!map.is_object()) return r;
  auto text = [&](const char* key) {
    auto it = map.find(key);
    return (it != map.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  // Only a real boolean true counts; 1 or "true" reads as false. The type test comes first because
  // get would throw on another type.
  auto flag = [&](const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
  };
  r.delivered = text("delivered");
  r.capability = text("capability");
  r.pasted = flag("pasted");
  r.text_pasted = flag("text_pasted");
  r.text_failed = flag("text_failed");
  r.can_paste = flag("can_paste");
  r.clipboard_failed = flag("clipboard_failed");
  r.needs_manual_paste = flag("needs_manual_paste");
  r.blocked_elevated = flag("blocked_elevated");
  return r;
}

// ---- Text forms ----------------------------------------------------------------------------------

namespace detail {

std::string _path_token(const std::string& path, bool posix) {
  const std::u32string cps = util::utf8_decode(path);
  // Both flags are gathered over the whole path before a form is chosen. On POSIX /tmp/a.png stays
  // bare, /tmp/a b.png gets double quotes, and /tmp/it's.png becomes '/tmp/it'\''s.png'.
  bool blank = false, special = false;
  for (char32_t c : cps) {
    const bool space = c == U' ' || (c >= 0x80 && QChar::isSpace(c));
    if (space) {
      blank = true;
    } else if (posix && !shell_plain(c)) {
      // On POSIX a tab or line break lands here, not under blank, and so leads to single quotes.
      special = true;
    } else if (!posix && (c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f')) {
      blank = true;
    }
  }
  // Tested before blank: a path with both a space and a $ needs single quotes, since double quotes
  // would leave the $ active.
  if (special) {
    // One literal word: nothing inside single quotes is interpreted, a quote itself is closed,
    // escaped and reopened.
    std::string out = "'";
    // Walking bytes is enough, because no byte of a multi-byte UTF-8 character equals the ASCII
    // quote.
    for (char ch : path) {
      if (ch == '\'')
        out += "'\\''";
      else
        out += ch;
    }
    return out + "'";
  }
  if (blank) return "\"" + path + "\"";
  return path;
}

std::string _text_with_path(const std::string& text, const std::string& path, bool image_exists) {
  const std::string t = util::trim(text);
  const std::string token = image_exists ? _path_token(path) : std::string();
  // Either part may be missing, and no stray separator is left then: text " hi " with /tmp/a.png
  // gives "hi /tmp/a.png", without an image just "hi", and with neither an empty string.
  if (t.empty()) return token;
  if (token.empty()) return t;
  return t + " " + token;
}

std::string _lead(const std::string& text, bool image_exists) {
  return (image_exists && !util::trim(text).empty()) ? " " : "";
}

void _stage_text_and_image(QClipboard* clipboard, const QString& text, const QImage& image,
                           const std::optional<std::filesystem::path>& file, const DeliverOptions& options) {
  try {
    // Thrown to reach the handler below, so a missing clipboard is logged like any other staging
    // failure.
    if (!clipboard) throw std::runtime_error("no clipboard");
    auto data = std::make_unique<QMimeData>();
    if (!text.isEmpty()) data->setText(text);
    if (!image.isNull()) data->setImageData(image);
    if (file) {
      // u8string gives UTF-8 whatever encoding the platform uses for native paths, which is what
      // fromUtf8 expects.
      const std::u8string u8 = file->u8string();
      const QString local = QString::fromUtf8(reinterpret_cast<const char*>(u8.data()), static_cast<qsizetype>(u8.size()));
      data->setUrls(QList<QUrl>{QUrl::fromLocalFile(local)});
    }
    // Ownership is let go only here, right before the hand-over. Until then an exception while
    // filling the item still frees it.
    QMimeData* raw = data.release();
    if (options.set_item)
      options.set_item(clipboard, raw);
    else
      clipboard->setMimeData(raw);
  } catch (const std::exception& e) {
    vv::log(std::string("veltrin deliver: staging the combined item failed (") + e.what() +
                "); staging a single format",
            "warning");
    // One format has to do now, and a picture goes before the words. set_image checks for a null
    // clipboard itself; the text branch has to do so here.
    if (!image.isNull())
      set_image(clipboard, image);
    else if (clipboard)
      clipboard->setText(text);
  }
}

void _stage_recovery(QClipboard* clipboard, const std::string& text, const std::string& path, const QImage& image,
                     const DeliverOptions& options) {
  const bool exists = file_exists(path);
  if (!util::trim(text).empty()) {
    // With text, the path travels inside the text and no file URL is offered, so a receiver that
    // prefers files cannot take the file in place of the words. "hi" with /tmp/a.png gives " hi
    // /tmp/a.png ".
    const std::string t = _lead(text, exists) + _text_with_path(text, path, exists) + " ";
    _stage_text_and_image(clipboard, q(t), image, std::nullopt, options);
  } else {
    _stage_text_and_image(clipboard, q(_path_token(path) + " "), image,
                          exists ? std::optional<std::filesystem::path>(std::filesystem::u8path(path)) : std::nullopt,
                          options);
  }
}

bool _staged_ok(QClipboard* clipboard, bool text_staged, bool image_staged, const DeliverOptions& options) {
  try {
    // No clipboard at all is a plain failure, unlike one that exists but cannot be read back.
    if (!clipboard) return false;
    const bool can_read = options.readable ? options.readable(clipboard) : clipboard->mimeData() != nullptr;
    // A clipboard that cannot be read proves nothing; a working stage must not be reported
    // as a failure.
    if (!can_read) return true;
    if (image_staged) {
      const QImage img = clipboard->image();
      if (img.isNull() || img.width() <= 0 || img.height() <= 0) return false;
    }
    if (text_staged && clipboard->text().isEmpty()) return false;
    return true;
  } catch (...) {
    return true;
  }
}

void _idle_wait(double seconds) {
  // Written as a negation so that NaN returns at once as well.
  if (!(seconds > 0)) return;
  vv::_idle_wait(seconds);
}

QImage _load_image(const std::string& path) {
  try {
    QImageReader reader(q(path));
    QImage img = reader.read();
    // deliver() reads a null image as "no picture to paste" and falls back to the branches that
    // send the path.
    if (img.isNull()) {
      vv::log("veltrin deliver: could not load the image (" + reader.errorString().toStdString() + ")", "warning");
      return {};
    }
    return img;
  } catch (const std::exception& e) {
    vv::log(std::string("veltrin deliver: could not load the image: ") + e.what(), "warning");
    return {};
  }
}

}  // namespace detail

// ---- Delivery ------------------------------------------------------------------------------------

DeliveryResult deliver(const std::optional<std::string>& text_in, const std::string& image_path,
                       const winsys::TargetRef& target_ref, const DeliverOptions& options) {
  using namespace detail;
  const std::string text = util::trim(text_in.value_or(""));
  const bool has_text = !text.empty();
  const bool has_image = file_exists(image_path);
  DeliveryResult r;
  auto log_result = [&] { vv::log("veltrin deliver: " + r.to_json().dump()); };
  // The result keeps its defaults "nothing" and "none", and the clipboard is left as it was.
  if (!has_text && !has_image) {
    log_result();
    return r;
  }
  // The shared pointer is held to the end, so the backend outlives the waits, during which events
  // run. Without a backend the plain base object answers the queries.
  std::shared_ptr<winsys::WindowSystem> ws_ptr = options.ws ? options.ws : winsys::current();
  winsys::WindowSystem fallback;
  winsys::WindowSystem& ws = ws_ptr ? *ws_ptr : fallback;
  QClipboard* cb = options.clipboard;
  // The application clipboard needs a GUI application. Without one cb stays null and the setters
  // do nothing.
  if (!cb && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) cb = QGuiApplication::clipboard();

  const std::string& mode = options.mode;
  // A forced mode replaces the target's own answer: "image" leads to branch A even for a target
  // that would have reported "text".
  r.capability = (mode == "image" || mode == "path") ? mode : ws.target_capability(target_ref);
  r.can_paste = ws.can_synth_paste();
  const bool permitted = r.can_paste ? ws.has_input_permission() : false;
  // The request does not help this delivery: permitted keeps its earlier value, so the content is
  // staged for a manual paste.
  if (r.can_paste && options.auto_insert && !permitted) ws.request_input_permission();
  bool pasting = options.auto_insert && r.can_paste && permitted;
  if (pasting) {
    // Stays false when the query throws, so a failed check lets the paste go ahead.
    bool blocks = false;
    try {
      blocks = ws.target_blocks_injection(target_ref);
    } catch (const std::exception& e) {
      vv::log(std::string("veltrin deliver: target_blocks_injection failed: ") + e.what(), "warning");
    } catch (...) {
      vv::log("veltrin deliver: target_blocks_injection failed", "warning");
    }
    if (blocks) {
      r.blocked_elevated = true;
      vv::log("veltrin deliver: the target runs elevated — staged for a manual paste");
      pasting = false;
    }
  }
  QImage image;
  bool image_wanted = has_image && mode != "path";
  if (image_wanted) {
    image = _load_image(image_path);
    if (image.isNull()) image_wanted = false;
  }
  // Uses has_image, not image_wanted: a file that exists but cannot be decoded is still delivered
  // as its path.
  const std::string with_path = _text_with_path(text, image_path, has_image);
  const std::string lead = _lead(text, has_image);
  const std::string text_word = (has_image && has_text) ? "path+text" : has_image ? "path" : "text";
  Run run{ws, target_ref, options};

  bool first = false, second = false;
  // An unknown target with text comes here, one without text goes to B. A "text" target, "path"
  // mode or an unloadable image goes to C.
  if (pasting && image_wanted && (r.capability == "image" || (r.capability == "unknown" && has_text))) {
    // A: the image alone, then the text alone.
    const std::string phase_two = r.capability == "image" ? text : with_path;
    if (options.auto_paste_image) {
      set_image(cb, image);
      first = paste(run);
      // With the default settle, 0.15 s when nothing follows and 0.15 * 2.5 = 0.375 s when text
      // does.
      _idle_wait(phase_two.empty() ? options.settle : options.settle * CAPTION_SETTLE_FACTOR);
    }
    if (!phase_two.empty()) {
      // The leading space parts the words from an image that was pasted just before: "hello"
      // becomes " hello ", or "hello " when the image paste failed.
      set_text(cb, (first ? " " : "") + phase_two + " ");
      second = paste(run);
      r.text_failed = first && !second;
      // The target may read the clipboard some time after the keystroke; replacing the text at
      // once could make it paste the recovery item instead.
      _idle_wait(options.settle);
    }
    _stage_recovery(cb, text, image_path, image, options);
    r.delivered = has_text ? "image+text" : "image";
  } else if (pasting && image_wanted && r.capability == "unknown") {
    // B: one item with every format; the target picks the one it takes.
    _stage_recovery(cb, text, image_path, image, options);
    // No settle is needed, because the pasted item is also the one that stays on the clipboard.
    if (options.auto_paste_image) first = paste(run);
    r.delivered = "image";
  } else if (pasting) {
    // C: text, with the image's path when there is one.
    if (!with_path.empty()) {
      set_text(cb, lead + with_path + " ");
      first = paste(run);
    }
    r.delivered = text_word;
  } else if (image_wanted) {
    // D: the recovery item for a manual paste.
    _stage_recovery(cb, text, image_path, image, options);
    // Text is expected even when nothing was spoken, since the recovery item then holds the path
    // as text.
    r.clipboard_failed = !_staged_ok(cb, true, true, options);
    r.delivered = has_text ? "image+text" : "image";
  } else {
    // E: text for a manual paste.
    if (!with_path.empty()) {
      set_text(cb, lead + with_path + " ");
      r.clipboard_failed = !_staged_ok(cb, true, false, options);
    }
    r.delivered = text_word;
  }
  // With auto_paste_image off, first stays false in branch A. A text paste that works then gives
  // text_pasted and needs_manual_paste, and the status line says that the image is still on the
  // clipboard.
  r.pasted = first;
  r.text_pasted = second && !first;
  r.needs_manual_paste = !r.pasted || r.text_failed;
  log_result();
  return r;
}

std::string status_text(const DeliveryResult& r) {
  // The order of the tests matters: a failed clipboard also has needs_manual_paste set, and
  // telling the user to press paste would be wrong then.
  if (r.delivered == "nothing") return "Zori & Vodaz: nothing to deliver (the capture is no longer available)";
  if (r.clipboard_failed) return "Couldn't reach the clipboard on this system \xE2\x80\x94 nothing was staged";
  if (r.needs_manual_paste) {
    if (r.text_pasted && (r.delivered == "image+text" || r.delivered == "image"))
      return "Text pasted \xE2\x80\x94 image on clipboard, press Ctrl/Cmd+V";
    if (r.pasted && r.text_failed) return "Image pasted \xE2\x80\x94 text on clipboard, press Ctrl/Cmd+V";
    std::string what = "Text";
    if (r.delivered == "image+text")
      what = "Image + text";
    else if (r.delivered == "image")
      what = "Image (or its path)";
    else if (r.delivered == "path+text")
      what = "Text + path";
    else if (r.delivered == "path")
      what = "Image path";
    if (r.blocked_elevated) return what + " on clipboard \xE2\x80\x94 press Ctrl+V (elevated window blocks auto-paste)";
    return what + " on clipboard \xE2\x80\x94 press Ctrl/Cmd+V";
  }
  std::string done = "delivered";
  if (r.delivered == "image+text")
    done = "image + text pasted";
  else if (r.delivered == "image")
    done = "image pasted";
  else if (r.delivered == "path+text")
    done = "text + image path pasted";
  else if (r.delivered == "path")
    done = "image path pasted";
  else if (r.delivered == "text")
    done = "text pasted";
  return "Zori & Vodaz: " + done;
}

std::string status_text(const util::Json& result) { return status_text(DeliveryResult::from_json(result)); }

}  // namespace vv::veltrin
