#pragma once
// The History page's own state: its persistence and retention rows,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct HistoryPage {};

}  // namespace vv::app::settings_pages
