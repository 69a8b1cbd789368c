#pragma once
// What the Output actions page and its field editor share: the lookup of a definition in the
// window's working block, and the card header's summary rule. GUI thread only.
#include <QString>
#include <string>
#include <string_view>

#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/json_text.h"

class QLabel;

namespace vv::app {
class SettingsDialog;
}

namespace vv::app::settings_pages::oa {

using ui::q;
inline std::string s(const QString& text) { return text.toStdString(); }

// The working block, made a map with a map of definitions when it is anything else.
util::Json& block(SettingsDialog& d);
util::Json& definitions(SettingsDialog& d);
// The definition of `aid` inside the working block, or null when it is gone (or not a map).
// Never kept across a change of the block: adding a definition may move the others.
util::Json* defn_of(SettingsDialog& d, const std::string& aid);
// A string field of a definition, "" for anything else.
std::string text_of(const util::Json& defn, const char* key);
// The label shown for an action: its own, or "Action".
QString label_of(const util::Json& defn);

inline constexpr const char* NOT_RUNNING = "\u26A0 Not running yet \u2014 no mode uses this (see Per-mode routing)";
// The header rule: the action's summary when some route runs it, else the not-running warning.
void apply_header(SettingsDialog& d, const std::string& aid, QLabel* summary);

}  // namespace vv::app::settings_pages::oa
