#pragma once
// The Updates page's own state: its check, badge and offer,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct UpdatesPage {};

}  // namespace vv::app::settings_pages
