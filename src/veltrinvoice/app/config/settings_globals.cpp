/*
 * Derives one complete Settings value from the JSON document and publishes it as a shared,
 * read-only snapshot. At start-up the document is loaded, swept for retired models, derived,
 * logged and published, in that order. Later changes copy the current snapshot, edit the copy and
 * publish it as a new one. The mutex protects only the pointer swap, so a reader keeps the
 * snapshot it took for as long as it holds it.
 */
#include "veltrinvoice/app/config/settings_globals.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <exception>
#include <mutex>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/keyboard.h"

namespace vv::app {

namespace {

// Guards g_settings alone. g_sweep is outside it and has to be installed before load_app_module
// runs the sweep.
std::mutex g_mutex;
// Starts as a default Settings, so settings() gives a usable object even before the first publish.
std::shared_ptr<const Settings> g_settings = std::make_shared<const Settings>();
RetirementSweep g_sweep;

// Absent keys and non-map documents both read as null, so callers need no checks of their own. The
// result is a reference into `doc` or to the shared null, so `doc` has to outlive it.
const util::Json& field(const util::Json& doc, const char* key) {
  static const util::Json null_value;
  if (!doc.is_object()) return null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

HotkeyBinding binding_of(const util::Json& j) {
  HotkeyBinding b;
  b.display = util::string_or_empty(field(j, "display"));
  b.combo = util::string_or_empty(field(j, "combo"));
  return b;
}

}  // namespace

Settings derive_settings(const util::Json& document, const std::optional<std::string>& whisper_lang) {
  Settings s;
  // The references that field() returns below point into this local copy. A document that is not a
  // map becomes an empty one, and every lookup then reads null.
  const util::Json doc = document.is_object() ? document : util::Json::object();
  // CONFIG keeps the document as stored; the clamped values go only into the other members.
  s.CONFIG = doc;
  log_rejected_settings(doc);
  s.HOTKEY = resolve_hotkey(field(doc, "hotkey"), DEFAULT_HOTKEY);
  s.HOTKEY_MODE = clamp_hotkey_mode(field(doc, "hotkey_mode"));
  s.HOTKEY_HOLD_MS = clamp_hotkey_hold_ms(field(doc, "hotkey_hold_ms"));
  // A stored language that is truthy wins even when it trims to nothing (automatic); one that
  // is not text counts as not stored.
  const util::Json& lang = field(doc, "language");
  // With whisper_lang "de", a stored "  " trims to nothing and leaves LANGUAGE unset, while a
  // stored number 5 is not text and gives "de".
  std::string language = lang.is_string() && util::truthy(lang) ? util::trim(lang.get<std::string>())
                                                                 : util::trim(whisper_lang.value_or(""));
  if (!language.empty()) s.LANGUAGE = language;
  s.DEVICE = clamp_setting("device", doc).get<std::string>();
  s.SPEECH_MODEL = clamp_setting("speech_model", doc).get<std::string>();
  s.STT_ONLINE = merge_stt_online(field(doc, "stt_online"));
  const util::Json& enhance = field(doc, "enhance");
  // A stored map, even an empty one, goes through the clamp; only a missing or non-map value takes
  // the whole default block.
  s.ENHANCE = enhance.is_object() ? clamp_enhance(enhance) : default_enhance_block();
  s.INSERT_MODE = clamp_setting("insert_mode", doc).get<std::string>();
  s.RESTORE_CLIPBOARD = clamp_setting("restore_clipboard", doc).get<bool>();
  s.RESTORE_CLIPBOARD_DELAY_MS = clamp_restore_delay_ms(field(doc, "restore_clipboard_delay_ms"));
  s.THEME = clamp_setting("theme", doc).get<std::string>();
  s.AUTO_UPDATE_CHECK = clamp_setting("auto_update_check", doc).get<bool>();
  s.UPDATES_BLOCKED = clamp_setting("updates_blocked", doc).get<bool>();
  s.VELTRIN = veltrin_block(doc);
  // These members are read from the normalised block, not from the document. The get calls throw
  // on a wrong type, so veltrin_block has to supply text for `delivery` and `quality` and a
  // boolean for `auto_paste_image`.
  s.VELTRIN_HOTKEY = binding_of(s.VELTRIN["hotkey"]);
  s.VELTRIN_NOVOICE_HOTKEY = binding_of(s.VELTRIN["hotkey_novoice"]);
  s.VELTRIN_DELIVERY = s.VELTRIN["delivery"].get<std::string>();
  s.VELTRIN_AUTO_PASTE = s.VELTRIN["auto_paste_image"].get<bool>();
  s.VELTRIN_QUALITY = s.VELTRIN["quality"].get<std::string>();
  s.LIVE = clamp_live(field(doc, "live"));
  s.AUTO_STOP = clamp_auto_stop(field(doc, "auto_stop"));
  s.CLEANUP = clamp_cleanup(field(doc, "cleanup"));
  s.VOCAB = clamp_vocab(field(doc, "vocabulary"));
  s.HISTORY_PERSIST = clamp_setting("history_enabled", doc).get<bool>();
  s.HISTORY_RETENTION = clamp_history_retention(field(doc, "history_retention"));
  s.BUTTON_SCALE = clamp_button_scale(field(doc, "button_scale"));
  s.BUTTON_OPACITY = clamp_button_opacity(field(doc, "button_opacity"));
  s.BUTTON_LAYOUT = clamp_button_layout(field(doc, "button_layout"));
  s.BUTTON_IDLE_FADE = clamp_setting("button_idle_fade", doc).get<bool>();
  s.VOICE_MODES_CFG = load_configured_voice_modes(doc);
  // Needs VOICE_MODES_CFG from the line above, because the stored id is checked against the
  // configured modes.
  s.VOICE_MODE = clamp_voice_mode_in(field(doc, "voice_mode"), s.VOICE_MODES_CFG);
  s.PROFILES_CFG = load_profiles(doc);
  s.OUTPUT_ACTIONS = load_output_actions(doc);
  s.MCP_CFG = load_mcp(doc);
  return s;
}

std::string config_loaded_line(const Settings& s) {
  const std::string hotkey = s.HOTKEY.display.empty() ? "not set" : s.HOTKEY.display;
  const std::string language = s.LANGUAGE.value_or("auto");
  // A block without a provider (a stored map that names none) prints as None.
  const util::Json& p = field(s.ENHANCE, "provider");
  const std::string provider = p.is_null() ? std::string("None") : util::printed_form(p);
  return "Config loaded \u2014 hotkey=" + hotkey + "  language=" + language + "  enhance=" + provider;
}

std::shared_ptr<const Settings> settings() {
  // The lock lasts only for the pointer copy. The returned pointer keeps its snapshot alive after
  // a newer one replaces it.
  std::lock_guard lock(g_mutex);
  return g_settings;
}

void publish_settings(Settings s) {
  // Allocated before the lock is taken, so readers wait only for the swap.
  auto next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard lock(g_mutex);
  g_settings = std::move(next);
}

void rebind_settings(const std::function<void(Settings&)>& change) {
  // Copy, change and publish do not share one lock: two threads doing this at once could lose one
  // of the changes, which is why it stays on the GUI thread. If `change` throws, nothing is
  // published.
  Settings copy = *settings();
  change(copy);
  publish_settings(std::move(copy));
}

bool replace_config(util::Json document) {
  // Only CONFIG is replaced; derived members such as HOTKEY keep their values until they are
  // rebound. The snapshot changes before the write, so a false result does not undo it.
  rebind_settings([&](Settings& s) { s.CONFIG = document; });
  return save_config(document);
}

void set_retirement_sweep(RetirementSweep sweep) { g_sweep = std::move(sweep); }

// Matches the RetirementSweep signature, so it can be handed to set_retirement_sweep directly.
bool _model_retirement_sweep(util::Json& document) {
  stt::model_retirement::Defaults defaults;
  defaults.stt_online = DEFAULT_STT_ONLINE;
  defaults.enhance = default_enhance_block();
  return stt::model_retirement::sweep(document, defaults).changed;
}

void _startup_retirement_sweep(util::Json& document) {
  // Calling an empty std::function would throw; with no sweep installed the document stays as
  // loaded.
  if (!g_sweep) return;
  try {
    // A sweep that fails halfway must not leave a half-changed document to start on.
    util::Json swept = document;
    // The flag decides only whether the file is written; the swept copy is adopted either way.
    const bool changed = g_sweep(swept);
    document = std::move(swept);
    if (changed) save_config(document);
  } catch (const std::exception& e) {
    log(std::string("model-retirement sweep failed: ") + e.what(), "warning");
  } catch (...) {
    log("model-retirement sweep failed: unknown error", "warning");
  }
}

// The order matters: logging comes first because the later steps log, and the folder is tightened
// before the configuration in it is read. The sweep precedes the derivation so that the settings
// come from the swept document.
void load_app_module() {
  init_logging();
  // Before anything reads or writes there: files that an older build, a restore or a loose
  // umask left readable to others are private again.
  if (const int n = tighten_user_app_dir(_user_app_dir()))
    log("Profile folder made private again (" + std::to_string(n) + (n == 1 ? " entry)" : " entries)"));
  // The optional audio library is probed once the window is up (app_main.cpp), on a worker
  // thread: the window never waits for the sound libraries, and the first take takes the answer.
  // The keyboard facility, once: the shortcut and Esc listeners fall back on it where the window
  // system has no listener of its own.
  if (!winsys::keyboard_facility())
    log("No global keyboard access in this session — shortcuts and Esc-to-cancel work only where the "
        "window system offers its own listener");
  util::Json config = load_config();
  if (!config.is_object()) config = util::Json::object();
  _startup_retirement_sweep(config);
  Settings s = derive_settings(config, util::getenv_opt("WHISPER_LANG"));
  // Logged before publishing, since the move below empties `s`.
  log(config_loaded_line(s));
  publish_settings(std::move(s));
}

bool _is_wayland() {
  try {
    // A prefix test, so variants such as "wayland-egl" count too.
    return QGuiApplication::platformName().toLower().startsWith(QStringLiteral("wayland"));
  } catch (...) {
    return false;
  }
}

void _apply_link_palette() {
  // The cast gives null both without an application object and with one that is not a
  // QApplication.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  // Starts from the current palette so that the other colour roles survive. Visited links get the
  // accent too, or they would keep a colour of their own.
  QPalette pal = QApplication::palette();
  const QColor accent = theme::qcolor(theme::ColorSpec(theme::manager().hex("accent")));
  pal.setColor(QPalette::Link, accent);
  pal.setColor(QPalette::LinkVisited, accent);
  QApplication::setPalette(pal);
}

// ---- Reload helpers ---------------------------------------------------------------------------

util::Json load_profiles(const util::Json& map) { return profiles::load(util::field(map, "profiles")); }

util::Json load_output_actions(const util::Json& map) {
  return output_actions::normalize(util::field(map, "output_actions"));
}

util::Json load_mcp(const util::Json& map) { return mcp_bridge::normalize(util::field(map, "mcp")); }

}  // namespace vv::app
