/*
 * Pins the tool list and the guide that agents are given, for settings that change them. Settings
 * are written as small JSON texts, turned into ToolInputs by inputs_of and passed to tool_specs
 * and server_instructions; the results are compared with golden files and then checked piece by
 * piece. The await command contains the path of the running executable, so the golden texts hold a
 * placeholder instead. The GOLDENS table is shared: some tests pick its rows by index, so its
 * order matters. The last tests cover how that command is quoted and run it in a real shell.
 */
#include "veltrinvoice/bridge/mcp_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "veltrinvoice/util/subprocess.h"

using namespace vv;
using namespace vv::mcp_bridge;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Parses JSON written in a test. A typo is reported as a failure and yields null, so the test goes
// on and the message shows the bad text.
Json tools_j(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed) ADD_FAILURE() << "bad test JSON: " << text;
  return parsed.value_or(Json());
}

// The path comes in as a compile-time definition, so the goldens are found from whatever folder
// the test is started in.
const fs::path GOLDEN_DIR = fs::path(VV_TEST_FIXTURES_DIR) / "mcp_tools";
const char* const AWAIT_PLACEHOLDER = "<AWAIT_COMMAND>";

// Replaces from left to right and goes on behind each inserted text, so a replacement containing
// the searched text isn't replaced again. The searched text must not be empty: an empty one is
// found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The tool list as the goldens hold it; the await command names this machine's executable, so
// the goldens carry a placeholder in its place.
std::string tools_text(const Json& specs) {
  std::string text = util::dump_json(Json{{"tools", specs}}, util::JsonTextOptions::indented(2));
  // Inside dumped JSON the command appears escaped: one that starts with a double quote shows up
  // there with a backslash before it. Quoting it the same way and cutting off the two outer quotes
  // gives the exact text to search for.
  const std::string quoted = util::json_quote(await_command());
  replace_all(text, quoted.substr(1, quoted.size() - 2), AWAIT_PLACEHOLDER);
  return text + "\n";
}

// The guide is plain text, so here the command is searched for as it is, without the JSON escaping
// that tools_text needs.
std::string instructions_text(const std::string& instructions) {
  std::string text = instructions;
  replace_all(text, await_command(), AWAIT_PLACEHOLDER);
  return text + "\n";
}

// Reads the bytes without any line-end translation. A file that can't be opened gives an empty
// string, which never equals a golden text, since those end in at least a line break; a missing
// golden therefore fails the comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One row of settings; the name is also the stem of its two files, as in no_inputs.tools.json and
// no_inputs.instructions.txt.
struct Golden {
  const char* name;
  const char* inputs;  // ToolInputs fields as one JSON object (absent = null)
};

// The settings the goldens pin down.
const Golden GOLDENS[] = {
    {"no_inputs", "{}"},
    {"all_off", R"({"tools_enabled": {"last_capture": false, "recent_dictations": false, "request_capture": false,
                    "ask_voice": false, "list_windows": false}, "interact": {"enabled": false}})"},
    {"auto_full_screen", R"({"auto_capture": {"enabled": true, "scope": "full_screen"}, "capture_stream": {"enabled": true},
                             "window_grab": true})"},
    {"agent_grab_true", R"({"auto_capture": {"enabled": true, "scope": "agent"}, "window_grab": true})"},
    {"agent_grab_false", R"({"auto_capture": {"enabled": true, "scope": "agent"}, "window_grab": false})"},
    {"agent_grab_unknown", R"({"auto_capture": {"enabled": true, "scope": "agent"}})"},
    {"agent_list_windows_off", R"({"tools_enabled": {"list_windows": false},
                                   "auto_capture": {"enabled": true, "scope": "agent"}, "window_grab": true})"},
    {"interact_posted", R"({"interact": {"enabled": true}, "window_scroll": "posted", "window_focus": true})"},
    {"interact_pointer", R"({"interact": {"enabled": true}, "window_scroll": "pointer", "window_focus": true})"},
    {"interact_accessibility", R"({"interact": {"enabled": true}, "window_scroll": "accessibility"})"},
    {"interact_no_scroll", R"({"interact": {"enabled": true}, "window_scroll": ""})"},
    {"interact_focus_false", R"({"tools_enabled": {"list_windows": false}, "interact": {"enabled": true},
                                 "window_scroll": "pointer", "window_focus": false})"},
};

// Copies the fields one by one, so a key it doesn't list is ignored; a new ToolInputs field needs
// a line here before a golden can set it.
ToolInputs inputs_of(const Json& doc) {
  ToolInputs in;
  // A missing key must become null and not false, because the catalog treats an unknown
  // window_grab differently from one that is false.
  auto get = [&](const char* key) { return doc.contains(key) ? doc[key] : Json(); };
  in.tools_enabled = get("tools_enabled");
  in.auto_capture = get("auto_capture");
  in.capture_stream = get("capture_stream");
  in.window_grab = get("window_grab");
  in.interact = get("interact");
  in.window_scroll = get("window_scroll");
  in.window_focus = get("window_focus");
  return in;
}

// Tool names in the order the list offers them, so comparisons check the order as well.
std::vector<std::string> names_of(const Json& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s["name"]);
  return out;
}

// A line break at the very end adds no empty last line, while blank lines in the middle are kept
// and counted.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Keys in the order the object holds them, so a comparison against a list also fails when
// properties are merely reordered.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Every object schema, nested ones included, closes itself with additionalProperties false.
void expect_closed(const Json& schema, const std::string& where) {
  // Ends the recursion at anything that isn't a schema object, such as a boolean.
  if (!schema.is_object()) return;
  if (schema.value("type", "") == "object") {
    // The fallback is true, so a schema that leaves the key out fails just like one that sets it
    // to true.
    EXPECT_EQ(schema.value("additionalProperties", Json(true)), Json(false)) << where;
    EXPECT_TRUE(schema.contains("properties")) << where;
  }
  // The path grows with each step down so a failure names the exact spot: the rect of a mark is
  // reported as annotate_capture.marks[].rect.
  if (schema.contains("properties"))
    for (const auto& [k, v] : schema["properties"].items()) expect_closed(v, where + "." + k);
  if (schema.contains("items")) expect_closed(schema["items"], where + "[]");
}

}  // namespace

// The tool list and the guide, byte for byte, for the settings that shape them. Run with
// VV_UPDATE_GOLDENS=1 to rewrite the files after a deliberate change, then read the diff.
TEST(McpTools, GoldenListsAndInstructions) {
  // Only the presence of the variable counts; setting it to 0 rewrites the files too.
  const bool update = std::getenv("VV_UPDATE_GOLDENS") != nullptr;
  if (update) fs::create_directories(GOLDEN_DIR);
  std::map<std::string, std::string> fingerprints;  // what the tools fingerprint hashes, per golden
  for (const auto& g : GOLDENS) {
    const ToolInputs in = inputs_of(tools_j(g.inputs));
    const Json specs = tool_specs(in);
    const std::string guide = server_instructions(in);
    const fs::path tools_file = GOLDEN_DIR / (std::string(g.name) + ".tools.json");
    const fs::path guide_file = GOLDEN_DIR / (std::string(g.name) + ".instructions.txt");
    // When rewriting, the files are written first and then read back by the same comparisons, so
    // those pass. The checks on repeat calls, line ends and fingerprints still apply to the new
    // texts.
    if (update) {
      test::write_text(tools_file, tools_text(specs));
      test::write_text(guide_file, instructions_text(guide));
    }
    EXPECT_EQ(tools_text(specs), read_file(tools_file)) << g.name;
    EXPECT_EQ(instructions_text(guide), read_file(guide_file)) << g.name;
    // Byte-identical on a second call.
    EXPECT_EQ(util::dump_json(tool_specs(in)), util::dump_json(specs)) << g.name;
    EXPECT_EQ(server_instructions(in), guide) << g.name;
    // The guide itself must not end in a line break; instructions_text adds the one that the
    // golden file ends with.
    EXPECT_TRUE(guide.empty() || guide.back() != '\n') << g.name;
    // Tools and guide go in together, so two settings count as different when either part differs.
    // The real command is used here, not the placeholder, which is the same for all rows and so
    // tells none apart.
    fingerprints[g.name] = util::dump_json(Json::array({specs, guide}));
  }
  // Any two settings that say something different give a different fingerprint input.
  for (auto a = fingerprints.begin(); a != fingerprints.end(); ++a)
    for (auto b = std::next(a); b != fingerprints.end(); ++b)
      EXPECT_NE(a->second, b->second) << a->first << " vs " << b->first;
}

TEST(McpTools, WhatEachGoldenOffers) {
  using V = std::vector<std::string>;
  // The order is part of the check and the indexes below build on it: request_capture is at 2 and
  // list_windows at 4.
  const V six = {"get_last_capture", "get_recent_dictations", "request_capture", "ask_voice", "list_windows",
                 "annotate_capture"};
  // No inputs: the connector's six tools and seven lines, overlay capture with only `with_voice`.
  {
    const Json specs = tool_specs();
    // Calling without arguments has to offer the same as a ToolInputs in which nothing is set.
    EXPECT_EQ(names_of(specs), six);
    EXPECT_EQ(keys_of(specs[2]["inputSchema"]["properties"]), V{"with_voice"});
    EXPECT_NE(specs[2]["description"].get<std::string>().find("Nothing is shared until the user finishes."),
              std::string::npos);
    const auto lines = lines_of(server_instructions());
    ASSERT_EQ(lines.size(), 7u);
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the line.
    EXPECT_EQ(lines[1].rfind("To be told about the user's captures as they happen, the user can turn on", 0), 0u);
    EXPECT_EQ(lines[2].rfind("request_capture opens the user's capture overlay", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Reading: get_last_capture is the newest capture; get_recent_dictations", 0), 0u);
    EXPECT_EQ(lines[5].rfind("ask_voice", 0), 0u);
    EXPECT_NE(lines[6].find("are OFF"), std::string::npos);
  }
  // All switches off, interaction off: annotate_capture alone; intro, stream line, interaction-off line.
  {
    // Rows are taken by position: 1 is all_off, and further down 2, 3, 5 and 6 are used. A row
    // inserted before them would silently test other settings.
    const ToolInputs in = inputs_of(tools_j(GOLDENS[1].inputs));
    // The switch map has no key for annotate_capture, which is why it remains when all five
    // switches are off.
    EXPECT_EQ(names_of(tool_specs(in)), V{"annotate_capture"});
    const auto lines = lines_of(server_instructions(in));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("are OFF"), std::string::npos);
  }
  // Fixed scope: the scope note right after "no confirmation", no aims, not aimable per call.
  {
    const ToolInputs in = inputs_of(tools_j(GOLDENS[2].inputs));
    const Json rc = tool_specs(in)[2];
    EXPECT_NE(rc["description"].get<std::string>().find("no confirmation (the full screen)."), std::string::npos);
    // A scope the user fixed must not show up as an argument the agent could set, so area, rect
    // and window are missing here.
    EXPECT_EQ(keys_of(rc["inputSchema"]["properties"]), V{"with_voice"});
    EXPECT_NE(server_instructions(in).find("request_capture returns a screenshot of the full screen immediately, no "
                                           "overlay \u2014 the user chose that scope in Settings; it cannot be aimed "
                                           "per call."),
              std::string::npos);
  }
  // Agent scope, list_windows off: aims still offered, list_windows gone, the parenthesis, no how-to.
  {
    const ToolInputs in = inputs_of(tools_j(GOLDENS[6].inputs));
    const Json specs = tool_specs(in);
    EXPECT_EQ(names_of(specs), (V{"get_last_capture", "get_recent_dictations", "request_capture", "ask_voice",
                                  "annotate_capture"}));
    EXPECT_EQ(keys_of(specs[2]["inputSchema"]["properties"]), (V{"with_voice", "area", "rect", "window"}));
    const std::string guide = server_instructions(in);
    EXPECT_NE(guide.find(" (list_windows is switched off, so aim with `rect` or `area`.)"), std::string::npos);
    // An absence check would pass for a wrong search text too. The next line finds the same text
    // in the guide for row 3, which has the same agent scope and grab flag but leaves list_windows
    // on.
    EXPECT_EQ(guide.find(window_grab_howto(true)), std::string::npos);
    EXPECT_NE(server_instructions(inputs_of(tools_j(GOLDENS[3].inputs))).find(window_grab_howto(true)), std::string::npos);
  }
  // Agent scope, grab unknown: no reach sentence, no how-to.
  {
    const ToolInputs in = inputs_of(tools_j(GOLDENS[5].inputs));
    const Json specs = tool_specs(in);
    // With the grab flag unknown, nothing is claimed about windows behind others: the description
    // stays the default one.
    EXPECT_EQ(specs[4]["description"], tool_specs()[4]["description"]);
    EXPECT_TRUE(list_windows_reach(Json()).empty());
    EXPECT_TRUE(window_grab_howto(Json()).empty());
    EXPECT_NE(specs[2]["description"].get<std::string>().find(aim_summary(Json())), std::string::npos);
  }
}

TEST(McpTools, SwitchMapsAndFallbacks) {
  using V = std::vector<std::string>;
  // Taken from the default catalog instead of a written-out list, so this test compares the
  // fallbacks with whatever the default offers.
  const V six = names_of(tool_specs());
  // A missing key counts as on; an empty or non-map switch value turns everything on.
  for (const char* map : {R"({"ask_voice": true})", "{}", "null", "[]", R"("off")"}) {
    ToolInputs in;
    in.tools_enabled = tools_j(map);
    EXPECT_EQ(names_of(tool_specs(in)), six) << map;
    EXPECT_EQ(server_instructions(in), server_instructions()) << map;
  }
  ToolInputs in;
  // The switch for that tool is called last_capture, so the tool's own name in the map has no
  // effect. Only ask_voice goes, which leaves five tools.
  in.tools_enabled = tools_j(R"({"ask_voice": false, "get_last_capture": false})");  // a tool name is not a switch key
  EXPECT_EQ(names_of(tool_specs(in)),
            (V{"get_last_capture", "get_recent_dictations", "request_capture", "list_windows", "annotate_capture"}));
  EXPECT_EQ(server_instructions(in).find("ask_voice"), std::string::npos);

  // Maps that are not maps, or whose enabled is not true, count as off.
  for (const char* off : {"true", R"({"enabled": 1})", R"({"enabled": "yes"})", R"({})"}) {
    // The same value goes into all three maps at once, and the result must equal the default
    // output byte for byte. Only a real true turns one on; 1 and "yes" do not.
    ToolInputs o;
    o.interact = tools_j(off);
    o.auto_capture = tools_j(off);
    o.capture_stream = tools_j(off);
    EXPECT_EQ(util::dump_json(tool_specs(o)), util::dump_json(tool_specs())) << off;
    EXPECT_EQ(server_instructions(o), server_instructions()) << off;
  }
  // An auto-capture scope outside the list: the auto text without a note or aims, and "the screen".
  ToolInputs odd;
  // Enabled but with an unknown scope: the capture still counts as automatic, yet the description
  // names no scope and offers no aims.
  odd.auto_capture = tools_j(R"({"enabled": true, "scope": "window"})");
  const Json rc = tool_specs(odd)[2];
  EXPECT_NE(rc["description"].get<std::string>().find("no confirmation. A brief"), std::string::npos);
  EXPECT_EQ(keys_of(rc["inputSchema"]["properties"]), V{"with_voice"});
  EXPECT_NE(server_instructions(odd).find("returns a screenshot of the screen immediately"), std::string::npos);
  // No scope key: the active window.
  odd.auto_capture = tools_j(R"({"enabled": true})");
  // A missing scope differs from an unknown one: it falls back to the active window and gets the
  // matching note.
  EXPECT_NE(tool_specs(odd)[2]["description"].get<std::string>().find("(the active window only)"), std::string::npos);
}

TEST(McpTools, PerMachineSentences) {
  const std::string unknown = "Whether the window must be in front depends on this system; a refusal says why.";
  // Styles are matched exactly, so "Posted" with a capital counts as unknown, just like the empty
  // string, null, a number or a boolean.
  for (const char* style : {R"("")", R"("wheel")", R"("Posted")", "null", "3", "true"})
    EXPECT_EQ(scroll_note(tools_j(style)), unknown) << style;
  EXPECT_NE(scroll_note("posted"), scroll_note("pointer"));
  EXPECT_NE(scroll_note("accessibility"), unknown);

  // Only a boolean grab flag is known; the three variants all differ.
  for (const char* flag : {"null", "1", R"("true")"}) {
    // 1 and the string "true" must read the same as null. Treating them as true would promise
    // captures of hidden windows on a system that never confirmed it.
    EXPECT_EQ(window_grab_note(tools_j(flag)), window_grab_note(Json())) << flag;
    EXPECT_EQ(aim_summary(tools_j(flag)), aim_summary(Json())) << flag;
    EXPECT_TRUE(list_windows_reach(tools_j(flag)).empty()) << flag;
  }
  // The opening words are shared by all three variants; only what follows depends on the flag.
  for (const Json& flag : {Json(true), Json(false), Json()}) EXPECT_EQ(aim_summary(flag).rfind("You aim each call:", 0), 0u);
  EXPECT_NE(window_grab_note(true), window_grab_note(false));
  EXPECT_NE(window_grab_note(true), window_grab_note(Json()));
  EXPECT_EQ(list_windows_reach(true), "Any listed window can be captured by name whether it is in front or behind other windows.");
  EXPECT_EQ(list_windows_reach(false), "On this system a window must be in front to be captured cleanly (a window "
                                       "capture is a crop of the screen).");
  EXPECT_EQ(window_grab_howto(false), "You are limited to what is visible on screen: a window behind others must be "
                                      "brought to the front before a capture shows it.");

  // The focus note comes only from a false flag.
  const std::string focus_note = " On this system bringing a window to the front is not available \u2014 the call reports so.";
  // Interaction is on in each pass because focus_window isn't offered otherwise and the note could
  // not appear at all. 0 and the string "false" are not a boolean false, so they must not bring it
  // up.
  for (const char* flag : {"true", "null", "0", R"("false")"}) {
    ToolInputs in;
    in.interact = tools_j(R"({"enabled": true})");
    in.window_focus = tools_j(flag);
    const std::string all = util::dump_json(tool_specs(in)) + server_instructions(in);
    EXPECT_EQ(all.find("not available"), std::string::npos) << flag;
  }
  ToolInputs in;
  in.interact = tools_j(R"({"enabled": true})");
  in.window_focus = false;
  const Json specs = tool_specs(in);
  // Relies on focus_window being the last tool once interaction is on.
  const std::string focus = specs.back()["description"];
  // Compares the last 84 bytes only. The note is 88 bytes long, since the dash takes three in
  // UTF-8, so the comparison starts at "this system". A reworded note needs a look at this number
  // as well.
  EXPECT_EQ(focus.substr(focus.size() - 84), focus_note.substr(focus_note.size() - 84));
  EXPECT_NE(server_instructions(in).find("focus_window brings a window to the front (not available on this system \u2014 "
                                         "it reports so). Every one"),
            std::string::npos);
}

TEST(McpTools, SpecShape) {
  ToolInputs in;
  // Agent scope adds the aims to request_capture and interaction adds the remaining tools, so
  // together they bring out the full catalog, in the order of ALL_TOOLS.
  in.auto_capture = tools_j(R"({"enabled": true, "scope": "agent"})");
  in.interact = tools_j(R"({"enabled": true})");
  const Json specs = tool_specs(in);
  EXPECT_EQ(names_of(specs), std::vector<std::string>(ALL_TOOLS.begin(), ALL_TOOLS.end()));
  // Each list is in schema order. A tool missing from this map makes at() throw, so adding a tool
  // fails the test until its properties are entered here.
  const std::map<std::string, std::vector<std::string>> properties = {
      {"get_last_capture", {}},
      {"get_recent_dictations", {"limit", "include_images", "query", "kind"}},
      {"request_capture", {"with_voice", "area", "rect", "window"}},
      {"ask_voice", {"question"}},
      {"list_windows", {}},
      {"scroll_and_capture", {"window", "mode", "direction", "clicks", "at", "capture", "focus", "quality"}},
      {"annotate_capture", {"marks", "coord_space", "path", "show"}},
      {"show_capture", {"path"}},
      {"focus_window", {"window"}},
  };
  // A tool that isn't listed must have no required key at all: the lookup below then gives null on
  // both sides, while an empty array would fail.
  const std::map<std::string, Json> required = {
      {"ask_voice", {"question"}}, {"scroll_and_capture", {"window"}},
      {"annotate_capture", {"marks"}}, {"focus_window", {"window"}}};
  for (const auto& s : specs) {
    const std::string name = s["name"];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"name", "description", "inputSchema"})) << name;
    EXPECT_EQ(keys_of(s["inputSchema"]["properties"]), properties.at(name)) << name;
    EXPECT_EQ(s["inputSchema"].value("required", Json()), required.count(name) ? required.at(name) : Json()) << name;
    expect_closed(s["inputSchema"], name);
    const std::string d = s["description"];
    // Double spaces are allowed only in front of the await hint's "the user" part. Without any,
    // both searches return npos and match; a later stray one moves rfind past the hint and fails.
    EXPECT_TRUE(!d.empty() && d.find('\n') == std::string::npos && d.find("  \u2014 the user") == d.rfind("  "))
        << name;
  }
  // A mark has to name only its type; the other six properties stay optional in the schema.
  EXPECT_EQ(specs[6]["inputSchema"]["properties"]["marks"]["items"]["required"], Json({"type"}));
  EXPECT_EQ(keys_of(specs[6]["inputSchema"]["properties"]["marks"]["items"]["properties"]),
            (std::vector<std::string>{"type", "rect", "from", "to", "color", "width", "style"}));
}

// A caller that edits what it was handed changes neither the catalog nor the next answer.
TEST(McpTools, SpecsAreFreshCopies) {
  ToolInputs in;
  in.interact = tools_j(R"({"enabled": true})");
  const std::string before = util::dump_json(tool_specs(in));
  // A separate copy is edited at several depths, because a shallow copy could protect the outer
  // list and still share the nested schemas. Interaction is on so that index 5 has the clicks and
  // index 6 the marks.
  Json first = tool_specs(in);
  first[0]["description"] = "changed";
  first[5]["inputSchema"]["properties"]["clicks"]["maximum"] = 1000;
  first[6]["inputSchema"]["properties"]["marks"]["items"]["properties"].erase("rect");
  // Comes last because removing the first tool shifts the indexes used above.
  first.erase(first.begin());
  EXPECT_EQ(util::dump_json(tool_specs(in)), before);
  // Nor does another settings snapshot leak into this one.
  ToolInputs agent;
  // Builds a catalog with another scope in between, so aims added for it would show up here if
  // they had been written into shared data.
  agent.auto_capture = tools_j(R"({"enabled": true, "scope": "agent"})");
  (void)tool_specs(agent);
  EXPECT_EQ(util::dump_json(tool_specs(in)), before);
}

TEST(McpTools, AwaitCommand) {
  // A plain path stays bare, and one with a blank, quote, backslash or semicolon goes into double
  // quotes. A dollar sign or backtick still expands inside those, so such a path gets single
  // quotes. There an apostrophe has to close the quotes, be escaped and reopen them, which turns
  // it's into it'\''s.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/veltrinvoice", "/usr/bin/veltrinvoice --await-capture --follow"},
      {"/home/ann/My Apps/veltrinvoice", R"("/home/ann/My Apps/veltrinvoice" --await-capture --follow)"},
      {R"(C:\Program Files\VeltrinVoice\VeltrinVoice.exe)",
       R"("C:\Program Files\VeltrinVoice\VeltrinVoice.exe" --await-capture --follow)"},
      {R"(C:\Tools\vv.exe)", R"("C:\Tools\vv.exe" --await-capture --follow)"},
      {"/opt/it's/vv", R"("/opt/it's/vv" --await-capture --follow)"},
      {"/opt/a;b/vv", R"("/opt/a;b/vv" --await-capture --follow)"},
      {"/opt/a $HOME/vv", R"('/opt/a $HOME/vv' --await-capture --follow)"},
      {"/opt/`id`/it's", R"('/opt/`id`/it'\''s' --await-capture --follow)"},
  };
  for (const auto& [exe, line] : cases) EXPECT_EQ(await_command_for(exe), line) << exe;
  // This process names its own executable.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Linux keeps a link to the running executable under /proc, which gives the expected path
  // independently of await_command.
  EXPECT_EQ(await_command(), await_command_for(self));
  // The two blanks after the command are the double space that SpecShape allows for.
  EXPECT_NE(await_hint().find("): " + await_command() + "  \u2014 the user enables it with"), std::string::npos);
}

// The line really starts the program it names, from a POSIX shell, whatever the folder is called.
TEST(McpTools, AwaitCommandRunsInAShell) {
  // Real folders and a real shell, because comparing strings alone would not show that the quoting
  // holds.
  test::TempDir dir;
  // Each name breaks an unquoted line in its own way: a blank splits it, an apostrophe opens a
  // quote, a dollar sign and backticks expand, and a semicolon and a bar start further commands.
  for (const char* folder : {"plain", "with blank", "it's", "cost $HOME `x`", "a;b|c"}) {
    const fs::path exe = dir / folder / "vv";
    fs::create_directories(exe.parent_path());
    test::write_text(exe, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    // The shell can start the script only with the execute bit set, which a newly written file
    // doesn't normally have.
    fs::permissions(exe, fs::perms::owner_all);
    const auto r = util::run({"/bin/sh", "-c", await_command_for(exe.string())}, {.timeout_s = 10});
    EXPECT_TRUE(r.ok()) << folder << ": " << r.err;
    // Exactly two arguments must arrive. A path split by the shell would start something else or
    // add a third one.
    EXPECT_EQ(r.out, "--await-capture|--follow|") << folder;
  }
}
