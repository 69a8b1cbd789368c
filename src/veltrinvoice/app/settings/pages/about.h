#pragma once
// The About page's own state: its version, credits and licenses,
// held by the settings window for its life.
#include <QPointer>
#include <QString>
#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

class QLabel;
class QWidget;

namespace vv::app::settings_pages {

struct AboutPage {
  QPointer<QWidget> _logo_lockup;
  QPointer<QLabel> _logo_mark;
  QPointer<QLabel> _logo_wordmark;
  QPointer<QLabel> _user_dir_label;
  QPointer<QLabel> _credits;
};

// The optional local AI-enhancement models the credits name.
struct LocalModelCredit {
  std::string_view name;
  std::string_view attribution;
  std::string_view license;
  std::string_view license_url;
};
extern const std::array<LocalModelCredit, 2> LOCAL_MODEL_CREDITS;

// The per-user folder the About page names. Tests stand in their own (one that throws or
// answers an empty path stands for a folder that cannot be determined).
std::function<std::filesystem::path()>& about_user_dir_source();

// The folder line: the path, or "(per-user application folder)" when it cannot be determined.
QString about_user_dir_text();

// The credits block (rich text): speech models, local AI models, runtimes and libraries.
QString about_credits_html();

}  // namespace vv::app::settings_pages
