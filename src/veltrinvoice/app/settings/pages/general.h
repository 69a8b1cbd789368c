#pragma once
// The General page's own state: its recording, delivery and insertion rows,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct GeneralPage {};

}  // namespace vv::app::settings_pages
