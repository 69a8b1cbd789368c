/*
 * Checks how text becomes a clipboard payload, what deliver_text leaves behind when nothing was
 * pasted, and how output actions show up in the tooltip and in the meta rows. The delivery tests
 * start the GUI application first, because the Qt clipboard needs one, and put known text on the
 * clipboard so that a change can be told from leftovers. The other tests work on plain values.
 */
#include "veltrinvoice/app/button/delivery.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include "support/fake_winsys.h"
#include "support/gui_app.h"

using vv::PasteOutcome;
using vv::app::DeliveryOptions;
using vv::util::Json;

TEST(Delivery, PayloadEndsInExactlyOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello "},
      {"Hello   ", "Hello "},
      {"Hello\n", "Hello "},
      {"Hello \t\r\n \xe2\x80\x83", "Hello "},  // an em space counts as white space too
      {"  lead stays", "  lead stays "},
      {"", " "},
  };
  // Trailing white space of any length collapses into one space, while leading space is kept.
  // Empty input still gives a single space, so an empty payload can't serve as the sign of empty
  // input.
  for (const auto& [in, out] : cases) EXPECT_EQ(vv::app::delivery_payload(in), out) << in;
}

TEST(Delivery, ClipboardModeCopiesOnlyAndNeverPastes) {
  ASSERT_TRUE(vv::test::gui_app());
  vv::test::FakeDesktop desk;  // any paste attempt would show up as a call here
  QGuiApplication::clipboard()->setText("earlier");
  DeliveryOptions opts;
  opts.insert_mode = "clipboard";
  EXPECT_EQ(vv::app::deliver_text("Dictated text\n", std::nullopt, opts), PasteOutcome::NO_TARGET);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Dictated text ");
  EXPECT_EQ(desk.backend->calls, 0);
  EXPECT_TRUE(desk.keyboard->events.empty());
  EXPECT_EQ(vv::describe_outcome(PasteOutcome::NO_TARGET).tooltip, "Copied to clipboard");
  EXPECT_FALSE(vv::describe_outcome(PasteOutcome::NO_TARGET).toast);
}

TEST(Delivery, AnOutcomeThatDidNotLandLeavesThePayload) {
  ASSERT_TRUE(vv::test::gui_app());
  vv::test::FakeDesktop desk;
  desk.backend->synth_paste_possible = false;
  QGuiApplication::clipboard()->setText("earlier");
  DeliveryOptions opts;
  opts.restore_delay_ms = 40;
  EXPECT_EQ(vv::app::deliver_text("kept", std::nullopt, opts), PasteOutcome::UNAVAILABLE);
  // Runs the event loop for 150 ms, well past the 40 ms restore delay, so a restore scheduled by
  // mistake would have put "earlier" back before the check.
  QEventLoop loop;
  QTimer::singleShot(150, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept ");
}

TEST(Delivery, RoutedTooltip) {
  vv::output_actions::Route route;
  EXPECT_EQ(vv::app::_routed_tooltip(route), "Routed to output actions");
  route.chain = {Json{{"id", "a"}, {"label", "Log"}}, Json{{"id", "b"}, {"label", "Notify"}}};
  EXPECT_EQ(vv::app::_routed_tooltip(route), "Routed to Log, Notify");
  route.chain.push_back(Json{{"id", "c"}, {"label", ""}});
  EXPECT_EQ(vv::app::_routed_tooltip(route), "Routed to Log, Notify, action");
}

TEST(Delivery, ActionRowsFillInArrivalOrder) {
  Json meta = {{"cleanup", true}};
  const std::vector<Json> chain = {Json{{"label", "Log"}}, Json{{"label", "Hook"}}, Json{{"label", "Log"}},
                                   Json{{"label", ""}}};
  vv::app::add_running_action_rows(meta, chain);
  ASSERT_EQ(meta["actions"].size(), 4u);
  EXPECT_EQ(meta["actions"][3]["label"], "Action");
  // A null "ok" marks a row whose result has not arrived yet.
  EXPECT_TRUE(meta["actions"][0]["ok"].is_null());

  // Two actions share a label: their rows complete in the order the results arrive.
  vv::app::complete_action_row(meta, "Log", false, "Folder missing");
  // Row 0 was filled by the first "Log" result, so this one goes to the next open "Log" row, index
  // 2.
  vv::app::complete_action_row(meta, "Log", true, "Appended");
  vv::app::complete_action_row(meta, "Hook", true, "200");
  // No row has this label, so the result is appended as index 4 and not lost.
  vv::app::complete_action_row(meta, "Stray", true, "late row");
  EXPECT_EQ(meta["actions"][0], (Json{{"label", "Log"}, {"ok", false}, {"detail", "Folder missing"}}));
  EXPECT_EQ(meta["actions"][2], (Json{{"label", "Log"}, {"ok", true}, {"detail", "Appended"}}));
  EXPECT_EQ(meta["actions"][1]["ok"], true);
  EXPECT_TRUE(meta["actions"][3]["ok"].is_null());
  EXPECT_EQ(meta["actions"][4]["label"], "Stray");
  EXPECT_EQ(meta["cleanup"], true);

  // Meta that is not an object is replaced by one holding just the new row.
  Json junk = "not a map";
  vv::app::complete_action_row(junk, "Log", true, "x");
  EXPECT_EQ(junk["actions"].size(), 1u);
}
