#pragma once
// The Privacy page: one statement of what happens to the user's data; no state of its own.
#include <QString>
#include <string>

namespace vv::app::settings_pages {

struct PrivacyPage {};

// The statement, naming the update host the build checks.
QString privacy_statement_html(const std::string& update_host);

}  // namespace vv::app::settings_pages
