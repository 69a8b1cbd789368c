#pragma once
// The Per-app context profiles page's own state: its profile cards,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct ProfilesPage {};

}  // namespace vv::app::settings_pages
