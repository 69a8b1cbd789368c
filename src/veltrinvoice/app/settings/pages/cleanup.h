#pragma once
// The Cleanup page's own state: its strength and custom rules,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct CleanupPage {};

}  // namespace vv::app::settings_pages
