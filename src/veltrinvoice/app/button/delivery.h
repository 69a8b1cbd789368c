#pragma once
// The delivery of a finished text into the focused application, and the bookkeeping of output
// actions in a history entry: the parts of the button's delivery services that need no
// window of their own. GUI thread only (the clipboard and the paste's nested waits).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/clipboard_safe.h"
#include "veltrinvoice/winsys/text_insert.h"

namespace vv::app {

// A snapshot the caller took earlier (a live take's, at its start), or none given. A given
// snapshot may itself be empty: the clipboard could not be read then.
using PreSnapshot = std::optional<std::optional<clipboard_safe::ClipboardSnapshot>>;

struct DeliveryOptions {
  std::string insert_mode = "smart";  // "clipboard", "smart" or "insert"
  bool restore_clipboard = true;
  int restore_delay_ms = 180;
};

// The text with its trailing white space removed, plus exactly one space.
std::string delivery_payload(std::string_view text);

// Puts the payload on the clipboard and, unless the insert mode is "clipboard", pastes it
// into the focused control. The clipboard is borrowed (restore on, mode not "clipboard"): its
// earlier content goes back `restore_delay_ms` after a paste that landed, and only while the
// clipboard still holds the payload; after any other outcome the payload stays for a manual
// paste. Never throws: a failure while pasting is FAILED.
PasteOutcome deliver_text(std::string_view text, const PreSnapshot& pre_snapshot, const DeliveryOptions& options);

// The tooltip of a take whose route delivers nothing: "Routed to " and the chain's labels
// ("action" for an empty one) joined by ", ", or "Routed to output actions".
std::string _routed_tooltip(const output_actions::Route& route);

// Appends one running row {label, ok null, detail ""} per definition to `meta["actions"]`
// (created when missing or not a list; `meta` becomes a map when it is not one).
void add_running_action_rows(util::Json& meta, const std::vector<util::Json>& chain);
// Completes the first row with that label that is still running, or appends a finished row.
void complete_action_row(util::Json& meta, const std::string& label, bool ok, const std::string& detail);

}  // namespace vv::app
