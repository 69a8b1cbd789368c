/*
 * Pins down the hotkey rules of the configuration code with values alone: which shortcuts a build
 * starts with on each system, and how a stored JSON value becomes a binding. Each stored text in
 * the table goes through j into resolve_hotkey together with a fallback, and the result is
 * compared with an expected pair. A mismatch prints the stored text.
 */
#include "veltrinvoice/config.h"

#include <gtest/gtest.h>

using namespace vv;
using util::Json;

namespace {
Json j(const char* text) { return *util::parse_json(text); }
}  // namespace

TEST(ConfigHotkeys, DefaultShortcutsPerBuild) {
  const auto linux_pkg = default_shortcuts_for(OsKind::Other, true);
  EXPECT_EQ(linux_pkg.record, (HotkeyBinding{"Ctrl+`", "<ctrl>+`"}));
  EXPECT_EQ(linux_pkg.capture_voice, (HotkeyBinding{"Alt+`", "<alt>+`"}));
  EXPECT_EQ(linux_pkg.capture_novoice, (HotkeyBinding{"Alt+1", "<alt>+1"}));
  EXPECT_EQ(default_shortcuts_for(OsKind::Windows, true).capture_voice, linux_pkg.capture_voice);
  const auto mac = default_shortcuts_for(OsKind::MacOS, true);
  EXPECT_EQ(mac.record, linux_pkg.record);
  EXPECT_EQ(mac.capture_voice, (HotkeyBinding{"Ctrl+Shift+`", "<ctrl>+<shift>+`"}));
  EXPECT_EQ(mac.capture_novoice, (HotkeyBinding{"Ctrl+Shift+1", "<ctrl>+<shift>+1"}));
  for (OsKind os : {OsKind::Other, OsKind::MacOS, OsKind::Windows}) {
    const auto src = default_shortcuts_for(os, false);
    EXPECT_EQ(src.record, NO_HOTKEY);
    EXPECT_EQ(src.capture_voice, NO_HOTKEY);
    EXPECT_EQ(src.capture_novoice, NO_HOTKEY);
  }
  // The tests run as a source run.
  EXPECT_FALSE(IS_PACKAGED);
  EXPECT_EQ(DEFAULT_HOTKEY, NO_HOTKEY);
  EXPECT_EQ(APP_DISPLAY_NAME, "veltrin_voice (dev)");
}

TEST(ConfigHotkeys, ResolveHotkey) {
  const HotkeyBinding fallback{"Ctrl+`", "<ctrl>+`"};
  struct Case { const char* stored; HotkeyBinding expected; };
  // The presence of a combo key decides: with it, the stored value wins even when empty, and null,
  // false and 0 count as empty text, while the number 5 becomes "5". Without it, or when the value
  // is no object at all, the fallback is returned.
  const Case cases[] = {
      {R"({"display": "", "combo": ""})", NO_HOTKEY},  // cleared stays cleared
      {R"({"combo": null})", NO_HOTKEY},
      {R"({"display": "Ctrl+Shift+1", "combo": "<ctrl>+<shift>+1"})", {"Ctrl+Shift+1", "<ctrl>+<shift>+1"}},
      {R"({"display": false, "combo": 0})", NO_HOTKEY},
      {R"({"display": 5, "combo": "<f5>"})", {"5", "<f5>"}},
      {R"({"display": "Ctrl+Shift+1"})", fallback},  // no combo key: the default
      {R"("<ctrl>+1")", fallback},
      {R"(["<ctrl>+1"])", fallback},
      {"null", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_hotkey(j(c.stored), fallback), c.expected) << c.stored;
  EXPECT_EQ(util::dump_json(fallback.to_json()), "{\"display\": \"Ctrl+`\", \"combo\": \"<ctrl>+`\"}");
}
