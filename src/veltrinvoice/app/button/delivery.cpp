/*
 * Puts a finished text on the clipboard, pastes it into the focused control and reports how that
 * went; the other functions word a tooltip and edit the action rows of a history entry. In a
 * delivery the old clipboard content is secured before the payload overwrites it, and its return
 * is scheduled only after a landed paste. Action rows go through two stages: appended as running,
 * then completed by label.
 */
#include "veltrinvoice/app/button/delivery.h"

#include <QClipboard>
#include <QGuiApplication>

#include "veltrinvoice/app/button/action_lanes.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::app {

PasteOutcome deliver_text(std::string_view text, const PreSnapshot& pre_snapshot, const DeliveryOptions& options) {
  const std::string payload = delivery_payload(text);
  const bool borrowing = options.restore_clipboard && options.insert_mode != "clipboard";
  std::optional<clipboard_safe::ClipboardSnapshot> snap;
  // A given pre-snapshot wins even when it is empty inside, so a clipboard that could not be read
  // earlier is not read again. This has to come before setText, or the snapshot would hold the
  // payload itself.
  if (borrowing) snap = pre_snapshot ? *pre_snapshot : clipboard_safe::snapshot();

  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(payload));
  log("Copied: " + redact(payload));
  if (options.insert_mode == "clipboard") return PasteOutcome::NO_TARGET;

  try {
    const PasteOutcome outcome = insert_at_cursor(payload, options.insert_mode == "smart");
    if (outcome == PasteOutcome::PASTED) {
      log("Auto-inserted at cursor");
      if (borrowing) clipboard_safe::schedule_restore(snap, payload, options.restore_delay_ms);
    }
    return outcome;
  } catch (const std::exception& e) {
    log(std::string("Auto-insert failed: ") + e.what(), "warning");
  } catch (...) {
    log("Auto-insert failed: unknown error", "warning");
  }
  return PasteOutcome::FAILED;
}

std::string _routed_tooltip(const output_actions::Route& route) {
  if (route.chain.empty()) return "Routed to output actions";
  std::string out = "Routed to ";
  bool first = true;
  for (const auto& d : route.chain) {
    std::string label = d.is_object() && d.contains("label") ? util::text_form(d["label"]) : std::string();
    if (!first) out += ", ";
    first = false;
    out += label.empty() ? "action" : label;
  }
  return out;
}

namespace {
util::Json& actions_of(util::Json& meta) {
  if (!meta.is_object()) meta = util::Json::object();
  util::Json& rows = meta["actions"];
  if (!rows.is_array()) rows = util::Json::array();
  return rows;
}
}  // namespace

void add_running_action_rows(util::Json& meta, const std::vector<util::Json>& chain) {
  util::Json& rows = actions_of(meta);
  // The label is the key complete_action_row searches by, so a completion has to pass the same
  // text.
  for (const auto& d : chain) rows.push_back({{"label", action_label(d)}, {"ok", nullptr}, {"detail", ""}});
}

void complete_action_row(util::Json& meta, const std::string& label, bool ok, const std::string& detail) {
  util::Json& rows = actions_of(meta);
  for (auto& r : rows) {
    if (!r.is_object()) continue;
    auto l = r.find("label");
    auto o = r.find("ok");
    // Only a null `ok` matches, so with two running rows of one label the first completion fills
    // the first row and the next one fills the second.
    if (l != r.end() && *l == label && o != r.end() && o->is_null()) {
      r["ok"] = ok;
      r["detail"] = detail;
      return;
    }
  }
  rows.push_back({{"label", label}, {"ok", ok}, {"detail", detail}});
}

}  // namespace vv::app
