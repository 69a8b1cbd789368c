/*
 * Builds the explainer texts as fixed HTML strings, one function per topic, with no state, input
 * or failure path. Adjacent literals join at compile time into a single string, so each piece has
 * to carry its own trailing space. An href holds a page title as plain text, so renaming a page
 * means changing the links here too; the compiler won't notice a stale one.
 */
#include "veltrinvoice/app/settings/settings_help.h"

namespace vv::app {

// The text makes promises about privacy and defaults (text but never audio goes to the cloud, off
// by default), so a change to that behaviour has to be matched here.
QString _help_html_enhancement() {
  return QStringLiteral(
      "<b>AI enhancement is the model your voice modes use to rewrite text</b> \u2014 step 3 of a dictation: "
      "<i>Polish</i> cleans it up, <i>Prompt</i> turns a note into a prompt, and your own "
      "<a href=\"Voice modes\">custom modes</a> do what you tell them. It is separate from the speech model, "
      "which only turns speech into text."
      "<br><br><b>Where it runs:</b> the local model and a self-hosted Ollama run on your machine; OpenAI and "
      "Claude run in the cloud and receive the text \u2014 never audio \u2014 over HTTPS. Off by default."
      "<br><br>A voice mode can pin its own provider or inherit this one. This step feeds delivery and any "
      "<a href=\"Output actions\">output actions</a>.");
}

QString _help_html_cleanup() {
  return QStringLiteral(
      "<b>Cleanup tidies your raw transcript</b> before it is delivered (step 2 of a dictation): it strips filler "
      "sounds (\u201cum\u201d, \u201cuh\u201d), collapses stutters, fixes spacing and punctuation and capitalises "
      "each sentence \u2014 conservatively and repeatably, with no model and no network."
      "<ul>"
      "<li><b>Off</b> \u2014 the transcript is delivered word for word.</li>"
      "<li><b>Light</b> \u2014 the fast pattern pass.</li>"
      "<li><b>Custom rules</b> \u2014 your own find / replace.</li>"
      "</ul>"
      "Cleanup runs before the <a href=\"Vocabulary\">vocabulary</a> and before any AI "
      "<a href=\"Voice modes\">voice mode</a>, so those act on clean text.");
}

// In the sample rule the left side is what was heard and the right side what gets written: "and
// tropic" becomes "Anthropic".
QString _help_html_vocabulary() {
  return QStringLiteral(
      "<b>Custom vocabulary fixes the names and jargon the model mishears</b>: a small dictionary of rules, each "
      "written <b>what you hear = what you want to see</b> \u2014 for example <i>and tropic = Anthropic</i> \u2014 "
      "or a bare term to fix its casing. Matching ignores case, and the result always uses your spelling."
      "<br><br>It runs on the final transcript (step 2), after <a href=\"Cleanup\">cleanup</a> and before "
      "delivery, on every engine and again on AI-polished text. An exact whole-word or phrase match is corrected, "
      "and an optional \u201csounds-like\u201d pass catches close misses."
      "<br><br>A built-in baseline of the app\u2019s own terms always applies; the switch controls only your "
      "words. Where the speech engine supports it, the terms are also given to the model as a hint.");
}

// The ampersand is written as &amp; because the string is read as HTML.
QString _help_html_profiles() {
  return QStringLiteral(
      "<b>A per-app profile gives one app its own dictation behaviour, applied automatically.</b> When you "
      "dictate (or use Zori &amp; Vodaz) into a bound app, VeltrinVoice recognises it and switches to that "
      "profile \u2014 nothing to toggle by hand."
      "<br><br>For that app a profile can override the <a href=\"Voice modes\">voice mode</a> (raw, polish, "
      "prompt or a custom mode), whether <a href=\"Cleanup\">cleanup</a> and "
      "<a href=\"Vocabulary\">vocabulary</a> apply, and a key pressed after the text lands (for example Enter "
      "to send). <a href=\"Output actions\">Output actions</a> are routed per voice mode, so the profile\u2019s "
      "mode also decides which actions fire: a chat app can auto-polish and press Enter, an editor keep raw "
      "text, a terminal run a command."
      "<br><br><b>Detection:</b> Windows, macOS and Linux (X11). Wayland cannot identify the foreground app, "
      "so a profile cannot match there.");
}

}  // namespace vv::app
