#pragma once
// The Appearance page's own state: its theme and button previews,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct AppearancePage {};

}  // namespace vv::app::settings_pages
