#pragma once
// The Speech model page's own state: its model picker, downloads and online providers,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct SpeechPage {};

}  // namespace vv::app::settings_pages
