#pragma once
// The Vocabulary page's own state: its dictionary, held by the settings window for its life.

namespace vv::app::settings_pages {

struct VocabularyPage {};

}  // namespace vv::app::settings_pages
