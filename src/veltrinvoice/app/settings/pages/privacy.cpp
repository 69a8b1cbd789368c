/*
 * Builds the settings page that shows one fixed rich-text statement on how data is handled. The
 * page builder creates the page's empty state, opens the page, takes the manifest address from the
 * update feed, reduces it to a host and passes that to the statement function, whose HTML ends up
 * in a single label. The host is the one variable part. The rest is literal text that reads no
 * setting, so it has to be edited here when the behaviour it describes changes.
 */
#include "veltrinvoice/app/settings/pages/privacy.h"

#include <QLabel>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/updates.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/update/updater.h"

namespace vv::app {

namespace settings_pages {

QString privacy_statement_html(const std::string& update_host) {
  // The host goes into markup, so it is escaped first: "a&b" becomes "a&amp;b" and is shown as
  // typed. An empty host does not fail, it just leaves a gap in the sentence on update checks.
  const QString host = QString::fromStdString(update_host).toHtmlEscaped();
  // arg() at the end fills %1. A percent sign followed by a digit anywhere else in this text would
  // also be taken as a place marker, so avoid one when editing.
  return QStringLiteral(
             "VeltrinVoice is <b>local-first</b>: by default nothing you say or capture leaves your computer."
             "<ul>"
             "<li><b>Speech-to-text</b> runs on your device with the on-device model you choose (Parakeet, Whisper, "
             "Moonshine and more). With a local model your audio is never uploaded.</li>"
             "<li><b>Online speech-to-text</b> is the one case where audio leaves your device \u2014 only when you "
             "pick an \u201c(online)\u201d model on the Speech model page. Off by default.</li>"
             "<li><b>Zori &amp; Vodaz</b> screenshots are saved to a local temporary folder and pasted locally.</li>"
             "<li><b>History</b> lives in memory for the session only, unless \u201cKeep history on disk\u201d is on "
             "(Settings \u2192 History), which keeps it in a local-only file beside your settings.</li>"
             "<li><b>Model files</b> download once from Hugging Face, then run offline.</li>"
             "<li><b>AI enhancement</b> runs on your device (the built-in local model, or a self-hosted Ollama on "
             "localhost). It goes online only if you choose OpenAI or Claude, or an Ollama server elsewhere, which "
             "then receives the dictated or selected text (never audio or the screenshot) over HTTPS. Off by "
             "default; that page labels the online options.</li>"
             "<li><b>Output actions</b>: append-to-file and run-command stay on your device. A webhook you add is "
             "the one place the text leaves your device, over HTTPS, and its row is tagged \u201cleaves your "
             "device\u201d. Off until you add one.</li>"
             "<li><b>The agent bridge</b> (Settings \u2192 Connect AI apps (MCP)) lets a connected AI app (Claude "
             "Code, Codex, Cursor, VS Code and other MCP apps) read your latest capture, search your dictation "
             "history or ask you for a snip. It answers on this computer only (127.0.0.1) and never connects out; "
             "every request needs its access token, each ability has its own switch, and a requested snip is "
             "shared only when you finish the overlay. With \u201cShare captures with a waiting AI app\u201d on, an "
             "app can wait for your next snip and receive a copy while the button shows a dot (its right-click menu "
             "stops the sharing). What the app reads becomes part of your conversation with that app's AI model, "
             "usually in the cloud. Off by default.</li>"
             "<li><b>Update checks</b> fetch a small version file from %1 over HTTPS about once a day and send no "
             "account, no analytics and none of your text, audio or screenshots. Turn them off in Settings \u2192 "
             "Updates.</li>"
             "<li>No telemetry or analytics.</li>"
             "</ul>"
             "API keys are encrypted at rest in a local vault protected by your operating system's key store (or a "
             "machine-bound key where none is available) and never written to the configuration file in plain text, "
             "so a copied or synced configuration leaks nothing. Logs stay on your device and record the length of "
             "dictated text, not its content, unless you switch on debug logging for troubleshooting.")
      .arg(host);
}

void build_privacy(SettingsDialog& d) {
  d._privacy = std::make_unique<PrivacyPage>();
  QVBoxLayout* body = open_page(d, PRIVACY);
  // The host is worked out once, when the page is built; the label is not refreshed afterwards.
  auto* statement = new QLabel(privacy_statement_html(update_host_of(updater::build_feed().manifest_url)));
  statement->setObjectName(QStringLiteral("infoBody"));
  // Set outright rather than left to Qt's guess, because the list, the bold words and entities
  // such as &amp; have to be rendered.
  statement->setTextFormat(Qt::RichText);
  // Without wrapping, each paragraph would ask for its full length on one line and force the page
  // that wide.
  statement->setWordWrap(true);
  body->addWidget(statement);
}

}  // namespace settings_pages

}  // namespace vv::app
