/*
 * Runs the bridge's argument checks and window lookup on fixed input and compares the results word
 * for word. In the large table a row's JSON text goes through j, run_check picks the sanitiser by
 * name, and outcome folds the answer into one JSON value: the clean record, or the refusal behind
 * an exclamation mark. Small string builders assemble those rows' input and expected JSON. The
 * later tests call the functions directly, for numbers that JSON text cannot hold and for quoting,
 * labels and choosing a window. The tests share constants but no changing state, so their order
 * does not matter.
 */
#include "veltrinvoice/bridge/mcp_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "veltrinvoice/bridge/mcp_tools.h"

using namespace vv;
using namespace vv::mcp_bridge;
using util::Json;

namespace {

// A text that does not parse marks the test as failed but still returns null, so one mistyped row
// does not stop the rows after it. Null is also a legitimate input in some rows, which is why the
// failure is recorded here and not read off the result.
Json j(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed) ADD_FAILURE() << "bad test JSON: " << text;
  return parsed.value_or(Json());
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What a check gave: the clean record as JSON, or "!" and the refusal.
template <class T, class ToJson>
Json outcome(const Checked<T>& c, ToJson to) {
  // Value and refusal exclude each other: accepted input must leave the refusal empty, and refused
  // input must come with a sentence. The value is dereferenced only in this branch.
  if (c) {
    EXPECT_TRUE(c.refusal.empty());
    return to(*c.value);
  }
  EXPECT_FALSE(c.refusal.empty());
  return "!" + c.refusal;
}

// Brings the different result types to one JSON form, so that a single comparison serves the whole
// table. A new sanitiser needs a branch here before rows can name it.
Json run_check(const std::string& fn, const Json& args) {
  if (fn == "scroll") return outcome(sanitize_scroll(args), [](const ScrollSpec& s) { return to_json(s); });
  if (fn == "annotate") return outcome(sanitize_annotate(args), [](const AnnotateSpec& s) { return to_json(s); });
  // Arguments that are no object at all count as no arguments, so [1, 2] gives an empty path here,
  // while scroll and focus refuse them for lack of a window. A missing or null path also becomes
  // empty, but a path sent as an empty string is refused.
  if (fn == "show") return outcome(sanitize_show(args), [](const ShowSpec& s) { return Json{{"path", s.path}}; });
  if (fn == "focus") return outcome(sanitize_focus(args), [](const FocusSpec& s) { return Json{{"window", s.window}}; });
  // A rectangle has no refusal sentence: the result is either four whole numbers or nothing, and
  // nothing is shown as null. It therefore bypasses outcome.
  if (fn == "rect") {
    auto r = sanitize_rect(args);
    return r ? Json{{"x", r->x}, {"y", r->y}, {"w", r->w}, {"h", r->h}} : Json();
  }
  // An unknown name has to fail the test, because the null returned after it would otherwise
  // satisfy a row that expects null.
  ADD_FAILURE() << fn;
  return Json();
}

// The seven fields that follow window in a clean scroll record when the caller sent none of them.
// Defaults are written out in full, so a row that sends just a window still expects all seven.
const std::string SCROLL_DEFAULTS =
    R"("mode": "step", "direction": "down", "clicks": 3, "at": null, "capture": true, "focus": false, "quality": null)";
// The window is quoted as JSON, while rest is spliced in raw and must be a list of members without
// braces or a leading comma. Passing rest replaces the whole default list, so a row that changes
// one field spells out the other six as well.
std::string scroll_of(const std::string& window, const std::string& rest = SCROLL_DEFAULTS) {
  return R"({"window": )" + util::json_quote(window) + ", " + rest + "}";
}
// The leading exclamation mark is the one outcome puts in front, not part of the sentence. Code
// that reads a refusal directly has to strip it first, as the test for non-finite numbers does
// with substr(1).
const char* const WINDOW_TEXT =
    "!window must be a non-empty name \u2014 a substring of the window's title or app (see list_windows).";
const char* const CLICKS_TEXT = "!clicks must be an integer from 1 to 10.";
const char* const AT_TEXT = "!at must be an object {x, y} of numbers in the window's own logical coordinates.";
const char* const BOOL_TEXT = "!capture and focus must be true or false.";
const char* const PATH_TEXT = "!path must be a capture's local path from a capture answer.";
// Marks are numbered from 1, so a row that expects this text puts two valid boxes before the bad
// mark. A row with a single mark has to spell out the sentence for mark 1.
const char* const COLOR3 = "!mark 3: color must be a colour name or #rrggbb.";

struct Case {
  std::string fn, args, expect;  // expect: JSON of the clean record, or "!refusal" (JSON-quoted below)
};

// The items go inside the list and rest follows its closing bracket, so a non-empty rest must
// bring its own leading comma.
std::string marks(const std::string& items, const std::string& rest = "") {
  return R"({"marks": [)" + items + "]" + rest + "}";
}
// Unlike in marks, the comma before rest is supplied here, so rest starts with a member name and
// must not be empty. The default holds what the sanitiser fills in when the caller sends nothing
// but marks.
std::string annotated(const std::string& items, const std::string& rest = R"("coord_space": "file", "path": "", "show": false)") {
  return R"({"marks": [)" + items + "], " + rest + "}";
}
// A mark gets no defaults: a color or width left out stays out. The same text can therefore serve
// as input and as expected output.
const std::string BOX = R"({"type": "box", "rect": {"x": 1, "y": 2, "w": 3, "h": 4}})";

}  // namespace

// Each row: arguments as an agent sends them -> the clean record the host receives, or the exact
// sentence the agent reads.
TEST(McpArgs, SanitiserTable) {
  // A window name over the limit is shortened, not refused: 250 letters come back as 200.
  const std::string name250 = repeat("w", 250), name200 = repeat("w", 200);
  // One slash and 4095 letters make 4096, the longest path accepted, and one more letter is
  // refused. Cutting it as a window name is cut would produce the path of something else.
  const std::string path4096 = "/" + repeat("p", 4095), path4097 = path4096 + "p";
  // This character is one code point, but two UTF-16 units and four UTF-8 bytes. Thirty-two of
  // them must pass although they take 64 units or 128 bytes, so a limit of 32 counted in either of
  // those would fail the row.
  const std::string astral33 = repeat("\U0001F600", 33), astral32 = repeat("\U0001F600", 32);
  const std::string box = BOX;
  // Limits are met from both sides: one box plus 39 repeats makes 40 marks and passes, plus 40
  // makes 41 and is refused. The numbers of at are compared as given, so -1000000.5 is out of
  // range. Those of a capture rectangle are cut first, so -1000000.9 becomes -1000000 and passes,
  // while a width of 7.9 becomes 7, below the minimum of 8. A color of 31 spaces and "red" has 34
  // characters and is too long, although trimming would leave three.
  const std::vector<Case> cases = {
      // window names: collapsed, trimmed (no-break spaces too), cut to 200 code points
      {"scroll", R"({"window": "  Visual \t Studio\n  Code  "})", scroll_of("Visual Studio Code")},
      {"scroll", R"({"window": "\u00a0Notes\u00a0\u00a0"})", scroll_of("Notes")},
      {"scroll", R"({"window": ")" + name250 + "\"}", scroll_of(name200)},
      {"scroll", R"({"window": " \t\u00a0 "})", WINDOW_TEXT},
      {"scroll", R"({"window": 42})", WINDOW_TEXT},
      {"scroll", R"({})", WINDOW_TEXT},
      {"scroll", R"([{"window": "Notes"}])", WINDOW_TEXT},
      {"scroll", R"("Notes")", WINDOW_TEXT},
      {"scroll", R"(null)", WINDOW_TEXT},
      // first failure wins, in the documented order
      {"scroll", R"({"window": "", "mode": "sideways"})", WINDOW_TEXT},
      {"scroll", R"({"window": "a", "mode": "Full", "clicks": 0})", R"(!mode must be "step" or "full".)"},
      {"scroll", R"({"window": "a", "mode": null})", R"(!mode must be "step" or "full".)"},
      {"scroll", R"({"window": "a", "mode": "full", "direction": "around"})",
       "!direction must be one of down, up, left, right."},
      {"scroll", R"({"window": "a", "direction": null})", "!direction must be one of down, up, left, right."},
      // clicks: whole numbers 1..10, 3.0 is 3; never a boolean, text or null
      {"scroll", R"({"window": "a", "clicks": 3.0})", scroll_of("a", R"("mode": "step", "direction": "down", "clicks": 3, "at": null, "capture": true, "focus": false, "quality": null)")},
      {"scroll", R"({"window": "a", "mode": "full", "direction": "left", "clicks": 10})",
       scroll_of("a", R"("mode": "full", "direction": "left", "clicks": 10, "at": null, "capture": true, "focus": false, "quality": null)")},
      {"scroll", R"({"window": "a", "clicks": 2.5})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": 0})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": 11})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": -3})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": true})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": "3"})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": null})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": 18446744073709551615})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": -9223372036854775808})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "clicks": 1e300})", CLICKS_TEXT},
      {"scroll", R"({"window": "a", "mode": "full", "clicks": 12})", CLICKS_TEXT},  // checked in full mode too
      // at: null is the centre; |x|, |y| up to 1e6 exactly; not held against the window's size here
      {"scroll", R"({"window": "a", "at": null})", scroll_of("a")},
      {"scroll", R"({"window": "a", "at": {"x": -5.5, "y": 10, "z": 1}})",
       scroll_of("a", R"("mode": "step", "direction": "down", "clicks": 3, "at": {"x": -5.5, "y": 10.0}, "capture": true, "focus": false, "quality": null)")},
      {"scroll", R"({"window": "a", "at": {"x": 1000000, "y": -1000000}})",
       scroll_of("a", R"("mode": "step", "direction": "down", "clicks": 3, "at": {"x": 1000000.0, "y": -1000000.0}, "capture": true, "focus": false, "quality": null)")},
      {"scroll", R"({"window": "a", "at": {"x": 1000001, "y": 0}})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": {"x": 0, "y": -1000000.5}})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": {"x": 2000000, "y": 0}})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": {"x": true, "y": 0}})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": {"x": 1}})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": [1, 2]})", AT_TEXT},
      {"scroll", R"({"window": "a", "at": "center"})", AT_TEXT},
      // capture and focus: JSON booleans only
      {"scroll", R"({"window": "a", "capture": false, "focus": true, "quality": "low"})",
       scroll_of("a", R"("mode": "step", "direction": "down", "clicks": 3, "at": null, "capture": false, "focus": true, "quality": "low")")},
      {"scroll", R"({"window": "a", "capture": 1})", BOOL_TEXT},
      {"scroll", R"({"window": "a", "focus": "yes"})", BOOL_TEXT},
      {"scroll", R"({"window": "a", "capture": null})", BOOL_TEXT},
      {"scroll", R"({"window": "a", "quality": null})", scroll_of("a")},
      {"scroll", R"({"window": "a", "quality": "HIGH"})", "!quality must be low, mid or high."},
      {"scroll", R"({"window": "a", "quality": 2})", "!quality must be low, mid or high."},

      // marks: the list itself
      {"annotate", R"({})", "!marks must be a list of mark objects."},
      {"annotate", R"({"marks": {"type": "box"}})", "!marks must be a list of mark objects."},
      {"annotate", R"({"marks": null})", "!marks must be a list of mark objects."},
      {"annotate", R"({"marks": []})", "!marks must hold at least one mark."},
      {"annotate", marks(box + repeat(", " + box, 40)), "!at most 40 marks per call."},
      {"annotate", marks(box + repeat(", " + box, 39)),
       annotated(R"({"type": "box", "rect": {"x": 1, "y": 2, "w": 3, "h": 4}})" +
                 repeat(R"(, {"type": "box", "rect": {"x": 1, "y": 2, "w": 3, "h": 4}})", 39))},
      // each mark, first failure by its 1-based index; unknown keys dropped
      {"annotate", marks(box + R"(, "box")"), "!mark 2: must be an object."},
      {"annotate", marks(box + ", " + box + R"(, {"type": "circle"})"),
       "!mark 3: type must be one of box, arrow, line, underline, highlight, redact."},
      {"annotate", marks(R"({"rect": {"x": 1, "y": 2, "w": 3, "h": 4}})"),
       "!mark 1: type must be one of box, arrow, line, underline, highlight, redact."},
      {"annotate", marks(R"({"type": "Box"})"), "!mark 1: type must be one of box, arrow, line, underline, highlight, redact."},
      {"annotate", marks(R"({"type": "box", "rect": {"x": 1, "y": 2, "w": 0, "h": 4}})"),
       "!mark 1: rect must be {x, y, w, h} numbers with w and h > 0."},
      {"annotate", marks(R"({"type": "box", "rect": {"x": false, "y": 2, "w": 3, "h": 4}})"),
       "!mark 1: rect must be {x, y, w, h} numbers with w and h > 0."},
      {"annotate", marks(R"({"type": "box", "rect": null})"), "!mark 1: rect must be {x, y, w, h} numbers with w and h > 0."},
      {"annotate", marks(R"({"type": "arrow", "from": {"x": 1}})"), "!mark 1: from must be {x, y} numbers."},
      {"annotate", marks(R"({"type": "arrow", "from": {"x": 1, "y": 1}, "to": {"x": 1000001, "y": 0}})"),
       "!mark 1: to must be {x, y} numbers."},
      {"annotate", marks(R"({"type": "line", "width": "huge"})"), "!mark 1: width must be thin, medium or thick."},
      {"annotate", marks(R"({"type": "redact", "style": "pixelate"})"), "!mark 1: style must be blur or block."},
      {"annotate", marks(R"({"type": "redact", "style": null})"), "!mark 1: style must be blur or block."},
      {"annotate",
       marks(R"({"type": "arrow", "label": "look", "from": {"x": 0, "y": 0.5}, "to": {"x": 10, "y": 20}, "color": " blue ", "width": "thick"},
              {"type": "redact", "rect": {"x": -1, "y": 0, "w": 0.5, "h": 1000000}, "style": "block"})",
             R"(, "coord_space": "wire", "path": "  /tmp/VeltrinVoice/veltrin/a b.png ", "show": true)"),
       annotated(R"({"type": "arrow", "from": {"x": 0, "y": 0.5}, "to": {"x": 10, "y": 20}, "color": "blue", "width": "thick"},
                  {"type": "redact", "rect": {"x": -1, "y": 0, "w": 0.5, "h": 1000000}, "style": "block"})",
                 R"("coord_space": "wire", "path": "/tmp/VeltrinVoice/veltrin/a b.png", "show": true)")},
      // colours: not blank, at most 32 code points before trimming (astral ones count once)
      {"annotate", marks(box + ", " + box + R"(, {"type": "box", "color": ")" + astral33 + "\"}"), COLOR3},
      {"annotate", marks(R"({"type": "box", "color": ")" + astral32 + "\"}"),
       annotated(R"({"type": "box", "color": ")" + astral32 + "\"}")},
      {"annotate", marks(R"({"type": "box", "color": ")" + repeat(" ", 31) + "red\"}"),
       "!mark 1: color must be a colour name or #rrggbb."},
      {"annotate", marks(box + ", " + box + R"(, {"type": "box", "color": "   "})"), COLOR3},
      {"annotate", marks(box + ", " + box + R"(, {"type": "box", "color": 16711680})"), COLOR3},
      {"annotate", marks(box + ", " + box + R"(, {"type": "box", "color": null})"), COLOR3},
      // the rest of annotate's arguments
      {"annotate", marks(box, R"(, "coord_space": "WIRE")"), R"(!coord_space must be "file" or "wire".)"},
      {"annotate", marks(box, R"(, "coord_space": null)"), R"(!coord_space must be "file" or "wire".)"},
      {"annotate", marks(box, R"(, "path": null)"), annotated(box)},
      {"annotate", marks(box, R"(, "path": "a\nb")"), PATH_TEXT},
      {"annotate", marks(box, R"(, "show": 1)"), "!show must be true or false."},
      {"annotate", marks(box, R"(, "show": null)"), "!show must be true or false."},

      // paths
      {"show", R"({})", R"({"path": ""})"},
      {"show", R"({"path": null})", R"({"path": ""})"},
      {"show", R"([1, 2])", R"({"path": ""})"},
      {"show", R"({"path": " /tmp/x.png\t"})", R"({"path": "/tmp/x.png"})"},
      {"show", R"({"path": ")" + path4096 + "\"}", R"({"path": ")" + path4096 + "\"}"},
      {"show", R"({"path": ")" + path4097 + "\"}", PATH_TEXT},
      {"show", R"({"path": ""})", PATH_TEXT},
      {"show", R"({"path": "  "})", PATH_TEXT},
      {"show", R"({"path": "/tmp/a\rb.png"})", PATH_TEXT},
      {"show", R"({"path": "/tmp/a\u0000.png"})", PATH_TEXT},
      {"show", R"({"path": 7})", PATH_TEXT},
      {"show", R"({"path": ["/tmp/x.png"]})", PATH_TEXT},

      {"focus", R"({"window": "  Mail   — Inbox "})", R"({"window": "Mail — Inbox"})"},
      {"focus", R"({"window": ")" + name250 + "\"}", R"({"window": ")" + name200 + "\"}"},
      {"focus", R"({"window": "\u2003\u00a0"})", WINDOW_TEXT},
      {"focus", R"({"window": null})", WINDOW_TEXT},
      {"focus", R"("Mail")", WINDOW_TEXT},

      // capture rectangles: numbers cut toward zero, then bounded; null for anything else
      {"rect", R"({"x": 1.9, "y": 0, "w": 8.2, "h": 8})", R"({"x": 1, "y": 0, "w": 8, "h": 8})"},
      {"rect", R"({"x": -1.9, "y": -1000000.9, "w": 100000, "h": 100000.99})",
       R"({"x": -1, "y": -1000000, "w": 100000, "h": 100000})"},
      {"rect", R"({"x": 0, "y": 0, "w": 7.9, "h": 8})", "null"},
      {"rect", R"({"x": 0, "y": 0, "w": 8, "h": 100001})", "null"},
      {"rect", R"({"x": 1000001, "y": 0, "w": 8, "h": 8})", "null"},
      {"rect", R"({"x": true, "y": 0, "w": 8, "h": 8})", "null"},
      {"rect", R"({"x": "1", "y": 0, "w": 8, "h": 8})", "null"},
      {"rect", R"({"x": 0, "y": 0, "w": 8})", "null"},
      {"rect", R"({"x": 0, "y": 0, "w": 18446744073709551615, "h": 8})", "null"},
      {"rect", R"({"x": -9223372036854775808, "y": 0, "w": 8, "h": 8})", "null"},
      {"rect", R"({"x": 1e300, "y": 0, "w": 8, "h": 8})", "null"},
      {"rect", R"([0, 0, 8, 8])", "null"},
      {"rect", R"(null)", "null"},
  };
  for (const auto& c : cases) {
    // No JSON text begins with an exclamation mark, so the first character decides whether the
    // expectation is a literal refusal or a record to parse. Since parsed values are compared, the
    // spacing and line breaks in the expected records do not matter.
    const Json expected = c.expect.rfind('!', 0) == 0 ? Json(c.expect) : j(c.expect);
    // The input is cut to 300 characters in the failure message, because some rows carry paths of
    // 4096 characters or 41 marks. A mismatch does not end the loop, so one run reports all
    // failing rows.
    EXPECT_EQ(run_check(c.fn, j(c.args)), expected) << c.fn << " " << c.args.substr(0, 300);
  }
}

// Values no JSON text can carry but a caller's document can: non-finite numbers are not numbers.
TEST(McpArgs, NonFiniteNumbersAreNotNumbers) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // NaN makes both value < 1 and value > 10 false, so a range check written as a rejection would
    // let it through. It takes a check for finite numbers, or a range test phrased as acceptance,
    // to refuse all three values.
    EXPECT_EQ(sanitize_scroll(Json{{"window", "a"}, {"clicks", bad}}).refusal, std::string(CLICKS_TEXT).substr(1));
    EXPECT_EQ(sanitize_scroll(Json{{"window", "a"}, {"at", {{"x", bad}, {"y", 0}}}}).refusal, std::string(AT_TEXT).substr(1));
    // Here the bad number is a size. Infinity is greater than 0, so a check for a positive size
    // alone would accept it. The rectangle can only be tested for absence, as it carries no
    // sentence.
    EXPECT_FALSE(sanitize_rect(Json{{"x", 0}, {"y", 0}, {"w", bad}, {"h", 8}}));
    EXPECT_FALSE(sanitize_marks(Json::array({{{"type", "box"}, {"rect", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", bad}}}}})));
  }
  // The reader refuses a literal beyond double range instead of yielding infinity.
  EXPECT_FALSE(util::parse_json(R"({"clicks": 1e400})"));
}

TEST(McpArgs, OversizedMarkListIsRefusedWithoutWalkingIt) {
  // 10,000 items that would each fail on their own: the count is refused before any item is read.
  Json items = Json::array();
  for (int i = 0; i < 10000; ++i) items.push_back(nullptr);
  const auto checked = sanitize_marks(items);
  EXPECT_FALSE(checked);
  // A null item is not an object, so reading the items first would have given the sentence about
  // mark 1 instead. This text therefore shows that the count was checked before them.
  EXPECT_EQ(checked.refusal, "at most 40 marks per call.");
  EXPECT_TRUE(items[0].is_null());
}

// The quoting follows the rules of Python's repr: single quotes by default, double quotes when the
// text holds a single quote and no double one. With both kinds present it stays with single quotes
// and escapes the inner single ones, so the result can be read back without doubt about where it
// ends.
TEST(McpArgs, QuotedLiteral) {
  // Control, format and no-break characters become visible escapes, so a direction override cannot
  // reorder the sentence it is quoted in. The escape grows with the code point: two hex digits for
  // A0, four for 202E, eight for E0001, in lower case. Printable characters outside ASCII, such as
  // the sharp s and the emoji, stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"code", "'code'"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(it's "both")", R"('it\'s "both"')"},
      {R"(C:\dir)", R"('C:\\dir')"},
      {"tab\there\nline\rend", R"('tab\there\nline\rend')"},
      {"esc\x1b[31m", R"('esc\x1b[31m')"},
      {"evil\u202Etxt.exe", R"('evil\u202etxt.exe')"},
      {"nb\u00A0sp", R"('nb\xa0sp')"},
      {"tag\U000E0001", R"('tag\U000e0001')"},
      {"Stra\u00DFe \U0001F600", "'Stra\u00DFe \U0001F600'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_literal(text), quoted) << text;
}

// A label is the title, a dash and the name, with app_id used when the name is missing or empty.
// White space is collapsed and invisible characters are escaped, but no quotes are added. Fields
// that are not strings count as missing, and when nothing usable is left the label is
// "(untitled)".
TEST(McpArgs, WindowLabel) {
  // Title and name are compared by case folding, and a name equal to the title is dropped. The
  // sharp s folds to "ss", so the title and STRASSE both become "strasse" and only the title is
  // shown. A plain lower-case comparison would show both.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title": "Mail", "name": "mail"})", "Mail"},
      {R"({"title": "Inbox", "name": "Mail", "app_id": "thunderbird"})", "Inbox \u2014 Mail"},
      {R"({"title": "Inbox", "name": "", "app_id": "thunderbird"})", "Inbox \u2014 thunderbird"},
      {R"({"title": "", "app_id": "org.gnome.Gedit"})", "org.gnome.Gedit"},
      {R"({"title": "  a \t b\n ", "name": " App  X "})", "a b \u2014 App X"},
      {R"({"title": "stra\u00dfe", "name": "STRASSE"})", "stra\u00dfe"},
      {R"({"title": "evil\u202etxt.exe\u001b"})", R"(evil\u202etxt.exe\x1b)"},
      {R"({"title": 12, "name": null})", "(untitled)"},
      {R"({})", "(untitled)"},
      {R"("Mail")", "(untitled)"},
  };
  for (const auto& [row, label] : cases) EXPECT_EQ(window_label(j(row)), label) << row;
}

// The query is trimmed and folded, then looked for in title, name and app_id. One hit gives its
// row index, and several hits or none give a sentence that lists labels for the agent to choose
// from. A blank query is refused with the same sentence the sanitisers use.
TEST(McpArgs, MatchWindowTable) {
  std::vector<Json> fifteen;
  for (int i = 1; i <= 15; ++i) fifteen.push_back({{"title", "Win " + std::to_string(i)}});
  // The number in a refusal covers all matches, but the list stops at twelve labels: "win" matches
  // 15 windows and names Win 1 to Win 12. The list in the sentence for no match is capped the same
  // way.
  std::string first12;
  for (int i = 1; i <= 12; ++i) first12 += (i > 1 ? "; Win " : "Win ") + std::to_string(i);

  // "code" sits inside "vscode" in the first title and at the start of the second, so both rows
  // match and the query is refused. Matching whole words would wrongly find just the second.
  const std::vector<Json> code = {j(R"({"title": "notes.txt - vscode", "name": "Editor", "app_id": "editor"})"),
                                  j(R"({"title": "Code review", "name": "Firefox", "app_id": "firefox"})")};
  // An exact title beats a partial one: "terminal" occurs in both titles but equals the first, so
  // row 0 is chosen. Without this preference the shorter title could never be picked by title.
  // "xterm" equals both names, so it remains ambiguous.
  const std::vector<Json> terminals = {j(R"({"title": "Terminal", "name": "xterm"})"),
                                       j(R"({"title": "Terminal 2", "name": "xterm"})")};
  // Exactness does not settle a tie: both titles equal the query, and the refusal lists the same
  // label twice.
  const std::vector<Json> notes = {j(R"({"title": "Notes"})"), j(R"({"title": "Notes"})")};
  // Folding can change the length of a text: the sharp s becomes "ss" and the single fi ligature
  // becomes "fi", so STRASSE and FILE match. Lowering case one character at a time would miss
  // both.
  const std::vector<Json> folding = {j(R"({"title": "Stra\u00dfe \u2014 Karte", "name": "Maps"})"),
                                     j(R"({"title": "\ufb01le manager", "name": "Nautilus"})")};
  // Unusable rows still take up an index, so "gedit" has to give 3, its position in the caller's
  // list, and not its position among the usable rows. In the listing the bare string and the null
  // are left out, while the object without usable fields appears as "(untitled)". Its numeric
  // title 5 is not matched by the query "5".
  const std::vector<Json> junk = {j(R"({"title": 5, "name": null, "app_id": ["x"]})"), j(R"("gedit")"), Json(),
                                  j(R"({"app_id": "gedit"})")};
  // Rows that are not objects do not count as windows, so a list made up of them gives the same
  // sentence as an empty one.
  const std::vector<Json> none, only_junk = {Json("junk"), Json(3)};
  // The label shows one space where the title has two, but the title itself is searched with both,
  // so "visual studio" does not match the first row. The second row shows that listed labels have
  // their invisible characters escaped.
  const std::vector<Json> spaced = {j(R"({"title": "Visual  Studio", "name": "IDE"})"),
                                    j(R"({"title": "Evil\u202eexe", "name": "x"})")};

  struct Case {
    std::string query;
    // Points to one of the lists above, which have to outlive the table. Several rows can use one
    // list without copying it.
    const std::vector<Json>* rows;
    int index;  // -1: refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"code", &code, -1,
       "2 open windows match 'code' \u2014 be more specific. Candidates: notes.txt - vscode \u2014 Editor; Code "
       "review \u2014 Firefox"},
      {"REVIEW", &code, 1, ""},
      {"  firefox ", &code, 1, ""},
      {"terminal", &terminals, 0, ""},
      {"Terminal 2", &terminals, 1, ""},
      {"xterm", &terminals, -1,
       "2 open windows match 'xterm' \u2014 be more specific. Candidates: Terminal \u2014 xterm; Terminal 2 \u2014 "
       "xterm"},
      {"Notes", &notes, -1, "2 open windows match 'Notes' \u2014 be more specific. Candidates: Notes; Notes"},
      {"x", &none, -1,
       "No open window matches 'x' \u2014 no windows could be listed on this system."},
      {"win", &fifteen, -1, "15 open windows match 'win' \u2014 be more specific. Candidates: " + first12},
      {"mail", &fifteen, -1, "No open window matches 'mail'. Open windows: " + first12},
      {"STRASSE", &folding, 0, ""},
      {"FILE", &folding, 1, ""},
      {"\u1e9e", &folding, 0, ""},  // capital sharp s folds to "ss"
      {"gedit", &junk, 3, ""},
      {"5", &junk, -1, "No open window matches '5'. Open windows: (untitled); gedit"},
      {"junk", &only_junk, -1,
       "No open window matches 'junk' \u2014 no windows could be listed on this system."},
      {"visual studio", &spaced, -1, "No open window matches 'visual studio'. Open windows: Visual Studio \u2014 IDE; Evil\\u202eexe \u2014 x"},
      {"it's", &notes, -1, "No open window matches \"it's\". Open windows: Notes; Notes"},
      {R"(say "no")", &notes, -1, R"(No open window matches 'say "no"'. Open windows: Notes; Notes)"},
      {R"(C:\x)", &notes, -1, R"(No open window matches 'C:\\x'. Open windows: Notes; Notes)"},
      {"a\x07\u202e", &notes, -1, R"(No open window matches 'a\x07\u202e'. Open windows: Notes; Notes)"},
      {" \t\u00a0", &notes, -1,
       "window must be a non-empty name \u2014 a substring of the window's title or app (see list_windows)."},
  };
  for (const auto& c : cases) {
    const WindowMatch m = match_window(c.query, *c.rows);
    if (c.index >= 0) {
      // This has to be an ASSERT, because the next line dereferences the index. A failure here
      // ends the whole test, so the rows after it are not run.
      ASSERT_TRUE(m) << c.query << ": " << m.refusal;
      EXPECT_EQ(*m.index, static_cast<std::size_t>(c.index)) << c.query;
      EXPECT_TRUE(m.refusal.empty());
    } else {
      EXPECT_FALSE(m) << c.query;
      // The full sentence is compared, which also pins the order of the candidates to the order of
      // the rows.
      EXPECT_EQ(m.refusal, c.refusal) << c.query;
    }
  }
}
