#pragma once
// The About page's own state: its version, credits and licenses,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct AboutPage {};

}  // namespace vv::app::settings_pages
