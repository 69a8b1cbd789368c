#pragma once
// The Zori & Vodaz page's own state: its capture shortcut, delivery and quality rows,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct CapturePage {};

}  // namespace vv::app::settings_pages
