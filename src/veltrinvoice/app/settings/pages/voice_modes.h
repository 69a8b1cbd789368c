#pragma once
// The Voice modes page's own state: its mode cards, held by the settings window for its life.

namespace vv::app::settings_pages {

struct VoiceModesPage {};

}  // namespace vv::app::settings_pages
