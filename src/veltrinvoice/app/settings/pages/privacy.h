#pragma once
// The Privacy page's own state: its information paragraphs,
// held by the settings window for its life.

namespace vv::app::settings_pages {

struct PrivacyPage {};

}  // namespace vv::app::settings_pages
