/*
 * Checks the warning text shown under the settings editors: a list of parser problems becomes one
 * marked line that holds at most three of them, and text without problems gives an empty string.
 */
#include <gtest/gtest.h>

#include "veltrinvoice/app/settings/settings_notes.h"

namespace vv::app {
namespace {

TEST(SettingsNotesTest, ShowsTheFirstThreeProblems) {
  EXPECT_EQ(problem_note({}), "");
  EXPECT_EQ(problem_note({"Line 1: a"}), "⚠ Line 1: a");
  EXPECT_EQ(problem_note({"Line 1: a", "Line 2: b", "Line 4: c", "Line 9: d"}),
            "⚠ Line 1: a  ·  Line 2: b  ·  Line 4: c");
}

TEST(SettingsNotesTest, EditorNotesFollowTheParsers) {
  EXPECT_EQ(vocab_problem_note("Kubernetes\ncube cuddle = kubectl"), "");
  EXPECT_EQ(vocab_problem_note("Kubernetes\nGrafana = grafanna, graphana"),
            "⚠ Line 2: one spelling after '=' — what you hear goes before it, e.g. “grafanna, … = …”");
  // Four bad rule lines: three shown; fixing them empties the note.
  const std::string bad = "(a+)+\n(b*)*\n[x\n(c+)+\nteh => the";
  const std::string note = cleanup_rules_problem_note(bad);
  // With 0 as the start position, rfind can match at the very beginning and nowhere else, so this
  // is a prefix test that leaves the rest of the message open.
  EXPECT_EQ(note.rfind("⚠ Line 1: pattern rejected", 0), 0u) << note;
  EXPECT_NE(note.find("  ·  Line 2: pattern rejected"), std::string::npos);
  EXPECT_NE(note.find("  ·  Line 3: "), std::string::npos);
  EXPECT_EQ(note.find("Line 4"), std::string::npos);
  EXPECT_EQ(cleanup_rules_problem_note("a+\nb*\nteh => the"), "");
}

}  // namespace
}  // namespace vv::app
