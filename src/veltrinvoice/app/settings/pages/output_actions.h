#pragma once
// The Output actions page's own state: its action cards and routing,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct OutputActionsPage {};

}  // namespace vv::app::settings_pages
