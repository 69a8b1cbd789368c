/*
 * Builds the About page of the settings dialog: logo, version, user folder, legal links and
 * credits. The page object is created first, because the logo builder and the later steps store
 * their labels in it. The credits come from the speech model catalog and two tables here, joined
 * into one HTML string whose values are escaped on the way in. The logo's colours are applied by a
 * separate refresh step, which can run again on the same labels when the theme changes.
 */
#include "veltrinvoice/app/settings/pages/about.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"

// Release settings of the build (src/veltrinvoice/CMakeLists.txt); these stand in when a build
// names none.
#ifndef VV_TERMS_URL
#define VV_TERMS_URL "https://veltrinvoice.example/terms"
#endif
#ifndef VV_PRIVACY_URL
#define VV_PRIVACY_URL "https://veltrinvoice.example/privacy"
#endif
#ifndef VV_SECURITY_EMAIL
#define VV_SECURITY_EMAIL "security@veltrinvoice.example"
#endif
#ifndef VV_SECURITY_URL
#define VV_SECURITY_URL "https://veltrinvoice.example/security"
#endif

namespace vv::app {

namespace settings_pages {

namespace {

using ui::q;
// Escapes double quotes as well as angle brackets and ampersands, so the result fits both between
// tags and inside a quoted href attribute.
QString esc(std::string_view s) { return q(s).toHtmlEscaped(); }

// Plain text format keeps Qt from guessing at markup, so an ampersand or angle bracket shows as
// typed. The label has no parent until a layout takes it.
QLabel* info_body(const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName(QStringLiteral("infoBody"));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

QLabel* plain_hint(const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName(QStringLiteral("hint"));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// The runtimes and libraries the build ships or links, with their makers and licences.
struct LibraryCredit {
  std::string_view name;
  std::string_view maker;  // empty when there is no single maker to name
  std::string_view license;
};
// The page lists these in table order. The views point at string literals, which live as long as
// the program.
constexpr LibraryCredit LIBRARY_CREDITS[] = {
    {"Qt", "The Qt Company", "LGPL-3.0"},
    {"sherpa-onnx", "k2-fsa", "Apache-2.0"},
    {"ONNX Runtime", "Microsoft", "MIT"},
    {"ONNX Runtime GenAI", "Microsoft", "MIT"},
    {"PortAudio", "", "MIT"},
    {"libsodium, for the encrypted key vault", "Frank Denis", "ISC"},
    {"JetBrains Mono font", "JetBrains", "SIL Open Font License 1.1"},
    {"libcurl", "Daniel Stenberg and contributors", "curl License"},
    {"OpenSSL", "The OpenSSL Project", "Apache-2.0"},
    {"ICU", "Unicode, Inc.", "Unicode License v3"},
    {"PCRE2", "Philip Hazel", "BSD-3-Clause"},
    {"libarchive", "the libarchive project", "BSD-2-Clause"},
    {"nlohmann/json", "Niels Lohmann", "MIT"},
    {"ALSA library", "the ALSA project", "LGPL-2.1"},
    {"X11 libraries (Xlib, XTest, XInput, XRandR, XFixes, XComposite)", "X.Org Foundation", "MIT"},
    {"Fontconfig", "Keith Packard and contributors", "MIT"},
};

}  // namespace

const std::array<LocalModelCredit, 2> LOCAL_MODEL_CREDITS{{
    {"Llama 3.2", "Built with Llama (\u00A9 Meta Platforms, Inc.)", "Llama 3.2 Community License",
     "https://www.llama.com/llama3_2/license/"},
    {"Phi-4-mini", "Microsoft", "MIT", "https://huggingface.co/microsoft/Phi-4-mini-instruct/blob/main/LICENSE"},
}};

// Returns a reference to the one stored function, so assigning through it changes the folder that
// later calls of about_user_dir_text report.
std::function<std::filesystem::path()>& about_user_dir_source() {
  static std::function<std::filesystem::path()> source = [] { return _user_app_dir(); };
  return source;
}

// The folder as text, or the fallback wording when the source is unset, gives an empty path or
// throws a standard exception, so a failed lookup doesn't stop the page from being built.
QString about_user_dir_text() {
  const QString fallback = QStringLiteral("(per-user application folder)");
  try {
    const auto& source = about_user_dir_source();
    const std::filesystem::path dir = source ? source() : std::filesystem::path();
    return dir.empty() ? fallback : QString::fromStdString(dir.string());
  } catch (const std::exception&) {
    return fallback;
  }
}

// Each heading string after the first also closes the list before it, so moving a section means
// moving its list tags too.
QString about_credits_html() {
  QString html = QStringLiteral(
      "Speech-to-text models (downloaded on first use; these licenses cover the model weights):<ul>");
  // All four values go into one arg call, which fills the placeholders in a single pass; a percent
  // sign followed by a digit inside a value is not expanded again.
  for (const stt::catalog::ModelSpec& m : stt::catalog::local_models())
    html += QStringLiteral("<li><b>%1</b> \u2014 %2 <a href=\"%3\">%4</a></li>")
                .arg(esc(m.short_name()), esc(m.attribution), esc(m.license_url), esc(m.license));
  html += QStringLiteral(
      "</ul>Optional local AI-enhancement models (downloaded only if you choose the local AI provider; these terms "
      "cover the model weights):<ul>");
  for (const LocalModelCredit& c : LOCAL_MODEL_CREDITS)
    html += QStringLiteral("<li><b>%1</b> \u2014 %2, <a href=\"%3\">%4</a></li>")
                .arg(esc(c.name), esc(c.attribution), esc(c.license_url), esc(c.license));
  // This literal doesn't pass through esc, so its ampersand is written as an entity by hand.
  html += QStringLiteral("</ul>Runtimes &amp; libraries:<ul>");
  for (const LibraryCredit& c : LIBRARY_CREDITS) {
    html += QStringLiteral("<li><b>%1</b>").arg(esc(c.name));
    // An empty maker drops the dash as well: PortAudio reads "PortAudio (MIT)", while Qt reads "Qt
    // — The Qt Company (LGPL-3.0)".
    if (!c.maker.empty()) html += QStringLiteral(" \u2014 %1").arg(esc(c.maker));
    html += QStringLiteral(" (%1)</li>").arg(esc(c.license));
  }
  html += QStringLiteral(
      "</ul>Whisper, Parakeet, Moonshine, SenseVoice, Qwen, Omnilingual ASR, Llama and Phi are the property of their "
      "respective owners (OpenAI, NVIDIA, Useful Sensors, Alibaba, Meta and Microsoft); this app is not affiliated "
      "with or endorsed by them.");
  return html;
}

void build_about(SettingsDialog& d) {
  // Must come before the logo is built: without a page object the lockup's labels are not
  // remembered and the refresh returns before giving them any content.
  d._about = std::make_unique<AboutPage>();
  AboutPage& p = *d._about;
  QPushButton* replay = nullptr;
  // Only an owner that can run the tour gets the button.
  if (d._owner.start_onboarding_tour) {
    replay = new QPushButton(QStringLiteral("Replay the welcome tour"));
    replay->setObjectName(QStringLiteral("aboutTourBtn"));
    replay->setCursor(Qt::PointingHandCursor);
    // The dialog is the connection's context, so the connection ends with it and the captured
    // reference is not used afterwards.
    QObject::connect(replay, &QPushButton::clicked, &d, [&d] {
      // Checked again at click time, since the owner's callback may have been cleared after the
      // button was made.
      if (d._owner.start_onboarding_tour) d._owner.start_onboarding_tour(true);
    });
  }
  // The button pointer is still null here when the owner offers no tour.
  QVBoxLayout* body = open_page(d, ABOUT, replay);
  body->setSpacing(7);

  body->addWidget(d._build_logo_lockup());
  body->addWidget(plain_hint(QStringLiteral("Version %1").arg(q(APP_VERSION))));
  body->addWidget(info_body(QStringLiteral(
      "A local-first floating voice-to-text button: dictate anywhere, optionally polish or turn it into a prompt "
      "with AI, and capture annotated screenshots with Zori & Vodaz.")));
  body->addWidget(plain_hint(QStringLiteral(
      "Built with Qt. Transcription runs on your device through a pluggable engine \u2014 NVIDIA Parakeet by "
      "default, with OpenAI Whisper, Moonshine and more selectable.")));

  body->addWidget(info_body(QStringLiteral("Settings & logs folder")));
  // The path is read once, while the page is built; a source changed later doesn't update this
  // label by itself.
  p._user_dir_label = plain_hint(about_user_dir_text());
  // Lets the user select the path with the mouse and copy it.
  p._user_dir_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->addWidget(p._user_dir_label);

  body->addWidget(info_body(QStringLiteral("Terms & privacy")));
  // The contact address goes in as text, while the other three values become link targets.
  body->addWidget(d._key_hint(
      QStringLiteral("<a href=\"%1\">Terms of use</a> (also shipped beside the app as EULA.txt) \u00B7 "
                     "<a href=\"%2\">Privacy policy</a> \u00B7 Security contact: %3 \u00B7 "
                     "<a href=\"%4\">Reporting a vulnerability</a>")
          .arg(esc(VV_TERMS_URL), esc(VV_PRIVACY_URL), esc(VV_SECURITY_EMAIL), esc(VV_SECURITY_URL))));

  body->addWidget(info_body(QStringLiteral("Credits & licenses")));
  p._credits = d._key_hint(about_credits_html());
  body->addWidget(p._credits);
}

}  // namespace settings_pages

// Creates the mark and the wordmark as empty labels and leaves their content to
// _refresh_logo_lockup, so the first drawing and later redraws share one path.
QWidget* SettingsDialog::_build_logo_lockup() {
  auto* lockup = new QWidget();
  lockup->setObjectName(QStringLiteral("logoLockup"));
  auto* lay = new QHBoxLayout(lockup);
  lay->setContentsMargins(0, 2, 0, 4);
  lay->setSpacing(11);
  auto* mark = new QLabel(lockup);
  auto* word = new QLabel(lockup);
  // The wordmark's two colours come from spans, so the label has to read its text as HTML.
  word->setTextFormat(Qt::RichText);
  word->setFont(theme::mono_font(26, QFont::Medium));
  lay->addWidget(mark, 0, Qt::AlignVCenter);
  lay->addWidget(word, 0, Qt::AlignVCenter);
  lay->addStretch(1);
  // The pointers have to be stored before the refresh below, which finds the labels only through
  // them.
  if (_about) {
    _about->_logo_lockup = lockup;
    _about->_logo_mark = mark;
    _about->_logo_wordmark = word;
  }
  _refresh_logo_lockup();
  return lockup;
}

// Reads the theme at call time and does nothing until both labels exist, so it can be called
// before the page is built.
void SettingsDialog::_refresh_logo_lockup() {
  if (!_about || !_about->_logo_mark || !_about->_logo_wordmark) return;
  const auto& tm = theme::manager();
  _about->_logo_mark->setPixmap(assets::mark_pixmap(tm.is_dark(), 34, 2.0));
  const QString primary = QString::fromStdString(tm.hex("text_primary"));
  const QString accent = QString::fromStdString(tm.hex("accent"));
  _about->_logo_wordmark->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; font-family: %2; font-size: 26px; font-weight: 500;")
          .arg(primary, theme::mono_css_family()));
  // The colours are written into the text itself, so a theme change needs the text set again; a
  // new style sheet alone would leave both halves in their old colours.
  _about->_logo_wordmark->setText(
      QStringLiteral("<span style=\"color:%1\">veltrin</span><span style=\"color:%2\">_voice</span>").arg(primary, accent));
}

}  // namespace vv::app
