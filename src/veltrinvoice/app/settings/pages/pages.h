#pragma once
// The fifteen pages of the settings window in navigation order, and the function that builds
// each. The title doubles as the page's deep-link key (in-page links, `_open_settings(page)`,
// the tour, notices). Every builder opens its page through `open_page`, keeps its controls and
// state in its own struct (pages/<page>.h) and reads and edits the window's working copies.
#include <array>
#include <string_view>

class QVBoxLayout;
class QWidget;

namespace vv::app {

class SettingsDialog;

namespace settings_pages {

struct PageEntry {
  std::string_view title;
  std::string_view description;
  std::string_view icon;   // a file of the assets' icon folder
  std::string_view group;  // the sidebar header the page stands under
};

enum PageIndex : int {
  GENERAL,
  CAPTURE,
  SPEECH,
  ENHANCEMENT,
  VOICE_MODES,
  CLEANUP,
  VOCABULARY,
  PROFILES,
  OUTPUT_ACTIONS,
  CONNECT_AI,
  HISTORY,
  APPEARANCE,
  UPDATES,
  PRIVACY,
  ABOUT,
  PAGE_COUNT
};

inline constexpr std::array<PageEntry, PAGE_COUNT> PAGES{{
    {"General", "Recording, dictation delivery and text insertion.", "sliders", "PREFERENCES"},
    {"Zori & Vodaz", "Region screenshots with an optional spoken prompt.", "crop-frame", "PREFERENCES"},
    {"Speech model", "The transcription engine and where it runs.", "mic", "PREFERENCES"},
    {"AI enhancement", "Optional polish / prompt provider.", "text", "PREFERENCES"},
    {"Voice modes", "AI modes that rewrite what you dictate.", "voice-mode", "PREFERENCES"},
    {"Cleanup", "Tidy raw dictation \u2014 strip \u201cum\u201d/\u201cuh\u201d and stutters.", "cleanup",
     "PREFERENCES"},
    {"Vocabulary", "Teach the app names & jargon it mishears \u2014 works with any model.", "vocabulary",
     "PREFERENCES"},
    {"Per-app context profiles", "Give specific apps their own dictation behaviour, applied automatically.",
     "context-profiles", "PREFERENCES"},
    {"Output actions", "Send a finished dictation somewhere besides the clipboard.", "output-actions", "PREFERENCES"},
    {"Connect AI apps (MCP)",
     "Let the AI apps you use see what you capture and dictate \u2014 on this computer, only what you allow.",
     "agent-bridge", "PREFERENCES"},
    {"History", "Keep your dictations and captures across restarts.", "history", "PREFERENCES"},
    {"Appearance", "Theme and the floating button\u2019s look.", "image", "PREFERENCES"},
    {"Updates", "Keep VeltrinVoice up to date.", "download", "PREFERENCES"},
    {"Privacy", "How your data is handled.", "shield", "INFO"},
    {"About", "Version, credits and licenses.", "info", "INFO"},
}};

// Builds page `index` of the window from its table row, with `header` (or nothing) beside the
// title; returns the body layout the page fills.
QVBoxLayout* open_page(SettingsDialog& d, PageIndex index, QWidget* header = nullptr);

// One builder per page, called by the window in navigation order.
void build_general(SettingsDialog& d);
void build_capture(SettingsDialog& d);
void build_speech(SettingsDialog& d);
void build_enhancement(SettingsDialog& d);
void build_voice_modes(SettingsDialog& d);
void build_cleanup(SettingsDialog& d);
void build_vocabulary(SettingsDialog& d);
void build_profiles(SettingsDialog& d);
void build_output_actions(SettingsDialog& d);
void _build_mcp_page(SettingsDialog& d);
void build_history(SettingsDialog& d);
void build_appearance(SettingsDialog& d);
void build_updates(SettingsDialog& d);
void build_privacy(SettingsDialog& d);
void build_about(SettingsDialog& d);

}  // namespace settings_pages
}  // namespace vv::app
