#pragma once
// The AI enhancement page's own state: its provider rows and model downloads,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct EnhancementPage {};

}  // namespace vv::app::settings_pages
