/*
 * Turns key presses into shortcut records and checks written combos token by token. The event and
 * key-sequence entry points both feed _combo_from_key, which gathers the modifiers in a fixed
 * order, finds one main key, and joins the display labels and the combo tokens separately with
 * "+". In the other direction combo_tokens splits a combo at "+" and tests the pieces against the
 * token lists, throwing at the first one that does not fit. Nothing here keeps state between
 * calls; the tables are constant.
 */
#include "veltrinvoice/winsys/hotkeys.h"

#include <QKeyEvent>

#include <array>
#include <stdexcept>
#include <utility>

namespace vv {

namespace {

// A row is found by Qt key code, and two codes may lead to one token: Return and Enter both record
// "<enter>".
struct KeyRow {
  int key;
  const char* display;
  const char* token;
};

// Display label and combo token of the keys that have a fixed name.
const std::array<KeyRow, 26> kKeyTable = {{
    {Qt::Key_Space, "Space", "<space>"},
    {Qt::Key_Tab, "Tab", "<tab>"},
    {Qt::Key_Return, "Enter", "<enter>"},
    {Qt::Key_Enter, "Enter", "<enter>"},
    {Qt::Key_Backspace, "Backspace", "<backspace>"},
    {Qt::Key_Delete, "Del", "<delete>"},
    {Qt::Key_Insert, "Ins", "<insert>"},
    {Qt::Key_Home, "Home", "<home>"},
    {Qt::Key_End, "End", "<end>"},
    {Qt::Key_PageUp, "PgUp", "<page_up>"},
    {Qt::Key_PageDown, "PgDn", "<page_down>"},
    {Qt::Key_Left, "Left", "<left>"},
    {Qt::Key_Right, "Right", "<right>"},
    {Qt::Key_Up, "Up", "<up>"},
    {Qt::Key_Down, "Down", "<down>"},
    {Qt::Key_QuoteLeft, "`", "`"},
    {Qt::Key_Minus, "-", "-"},
    {Qt::Key_Equal, "=", "="},
    {Qt::Key_BracketLeft, "[", "["},
    {Qt::Key_BracketRight, "]", "]"},
    {Qt::Key_Backslash, "\\", "\\"},
    {Qt::Key_Semicolon, ";", ";"},
    {Qt::Key_Apostrophe, "'", "'"},
    {Qt::Key_Comma, ",", ","},
    {Qt::Key_Period, ".", "."},
    {Qt::Key_Slash, "/", "/"},
}};

// Compared exactly, so "<Ctrl>" is not a modifier and combo_tokens then refuses it as an unknown
// key.
constexpr std::array<std::string_view, 4> kModifierTokens = {"<ctrl>", "<alt>", "<shift>", "<cmd>"};

// Punctuation such as "-" needs no entry, since combo_tokens accepts single characters by length;
// function keys are handled by is_function_token.
constexpr std::array<std::string_view, 15> kNamedTokens = {
    "<space>", "<tab>",  "<enter>",     "<backspace>", "<delete>", "<insert>", "<home>", "<end>",
    "<page_up>", "<page_down>", "<left>", "<right>", "<up>", "<down>", "<esc>"};

bool is_modifier_only(int key) {
  return key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_AltGr || key == Qt::Key_Shift ||
         key == Qt::Key_Meta;
}

// "<f1>".."<f35>".
bool is_function_token(std::string_view t) {
  // "<f1>" is the shortest valid form, so the size test also keeps back() away from empty text.
  if (t.size() < 4 || t.substr(0, 2) != "<f" || t.back() != '>') return false;
  // Drops "<f" and ">": "<f12>" has 5 characters, so 2 are taken from position 2, giving "12".
  const std::string_view digits = t.substr(2, t.size() - 3);
  // A leading zero is refused, so "<f01>" is not a second spelling of "<f1>".
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // Two digits can reach 99, so the range still has to be tested: "<f36>" fails here.
  return n >= 1 && n <= 35;
}

bool is_named_token(std::string_view t) {
  for (auto n : kNamedTokens)
    if (n == t) return true;
  return is_function_token(t);
}

// Number of UTF-8 code points, or -1 for malformed text.
int code_points(std::string_view s) {
  int count = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the loop below, which would otherwise read past the end of a
    // truncated sequence.
    if (len == 0 || i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += len;
    ++count;
  }
  return count;
}

}  // namespace

bool is_modifier_token(std::string_view token) {
  for (auto m : kModifierTokens)
    if (m == token) return true;
  return false;
}

// For "<ctrl>+v" the first "+" is at 6, so "<ctrl>" is cut, the search resumes at 7, and "v" is
// the last token. Modifiers may stand after the key or without one; neither is an error here.
std::vector<std::string> combo_tokens(std::string_view combo) {
  if (combo.empty()) throw std::invalid_argument("empty combo");
  std::vector<std::string> tokens;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    const size_t plus = combo.find('+', start);
    const std::string_view token =
        combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // A trailing "+" ends up here too: the start then equals the length, which substr accepts and
    // answers with an empty token.
    if (token.empty()) throw std::invalid_argument("empty key in combo (a \"+\" key cannot be written)");
    if (!is_modifier_token(token)) {
      // A token opening with "<" must be a known name, so "<x" is refused; a lone "<" is the
      // character itself and is let through separately.
      const bool valid = is_named_token(token) || (token.front() != '<' && code_points(token) == 1) ||
                         token == "<";
      if (!valid) throw std::invalid_argument("unknown key \"" + std::string(token) + "\"");
      if (have_key) throw std::invalid_argument("more than one key in combo");
      have_key = true;
    }
    tokens.emplace_back(token);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return tokens;
}

std::optional<HotkeyBinding> _combo_from_key(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                             OsKind os) {
  if (key == 0 || is_modifier_only(key)) return std::nullopt;
  std::vector<std::pair<QString, QString>> parts;
  if (modifiers & Qt::ControlModifier) parts.emplace_back("Ctrl", "<ctrl>");
  if (modifiers & Qt::AltModifier) parts.emplace_back("Alt", "<alt>");
  if (modifiers & Qt::ShiftModifier) parts.emplace_back("Shift", "<shift>");
  if (modifiers & Qt::MetaModifier) parts.emplace_back(os == OsKind::MacOS ? "Cmd" : "Win", "<cmd>");

  std::optional<std::pair<QString, QString>> main;
  for (const auto& row : kKeyTable) {
    if (row.key == key) {
      main.emplace(QString::fromUtf8(row.display), QString::fromUtf8(row.token));
      break;
    }
  }
  // Qt numbers the function keys consecutively, so Key_F5 minus Key_F1 plus 1 gives 5, hence "F5"
  // and "<f5>".
  if (!main && key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    const QString n = QString::number(key - Qt::Key_F1 + 1);
    main.emplace("F" + n, "<f" + n + ">");
  }
  // Qt's codes for A to Z equal the upper-case character codes, so the code becomes the label "A"
  // directly and the token is its lower-case form.
  if (!main && key >= Qt::Key_A && key <= Qt::Key_Z) {
    const QChar letter(static_cast<char16_t>(key));
    main.emplace(QString(letter), QString(letter.toLower()));
  }
  if (!main && key >= Qt::Key_0 && key <= Qt::Key_9) {
    const QString digit(QChar(static_cast<char16_t>(key)));
    main.emplace(digit, digit);
  }
  // Keys outside the tables are named by what they typed, which covers letters of other layouts.
  // Without text, as from a key sequence, there is no name and no record.
  if (!main) {
    const QString typed = text.trimmed();
    if (typed.isEmpty()) return std::nullopt;
    // The first character, a surrogate pair kept whole.
    const qsizetype len = (typed.size() > 1 && typed.at(0).isHighSurrogate()) ? 2 : 1;
    const QString label = typed.left(len);
    // "+" would be read back as the separator by every reader of the combo, so it is refused
    // here and the recorder keeps listening.
    if (label == "+") return std::nullopt;
    main.emplace(label, label.toLower());
  }
  parts.push_back(*main);

  QStringList labels, tokens;
  for (const auto& [label, token] : parts) {
    labels << label;
    tokens << token;
  }
  // Ctrl, Shift and V together give the label "Ctrl+Shift+V" and the combo "<ctrl>+<shift>+v".
  return HotkeyBinding{labels.join('+').toStdString(), tokens.join('+').toStdString()};
}

std::optional<HotkeyBinding> _hotkey_from_qt_event(const QKeyEvent& event) {
  return _combo_from_key(event.key(), event.modifiers(), event.text());
}

std::optional<HotkeyBinding> hotkey_from_key_sequence(const QKeySequence& sequence) {
  if (sequence.isEmpty()) return std::nullopt;
  // Later chords of a multi-chord sequence are ignored. The emptiness test above must come first,
  // because index 0 needs an existing chord.
  const QKeyCombination chord = sequence[0];
  return _combo_from_key(static_cast<int>(chord.key()), chord.keyboardModifiers());
}

}  // namespace vv
