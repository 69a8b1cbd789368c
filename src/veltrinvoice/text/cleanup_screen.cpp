// The safety screen for user-written clean-up patterns. Clean-up runs on the GUI thread and
// a running match cannot be interrupted cheaply, so the classic catastrophic-backtracking
// shapes are refused before a pattern is ever used. The pattern is parsed into a small tree
// (sequences, groups, alternations, repeats, assertions, conditionals, atomic groups) with
// the regex engine's syntax; whatever this parser does not understand is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/text/cleanup.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::cleanup::detail {

namespace {

// Turns a pattern into a yes or no by parsing it first and judging the tree afterwards. The entry
// point decodes the pattern to code points and runs one Parser over it, whose methods call each
// other recursively and advance a single shared cursor. A parse step that meets something it
// cannot place returns false, and that false travels up to become a refusal. The branches of a
// pattern or ordinary group pass through shape_alternation on the way up, so refused() judges the
// reshaped tree, not the pattern as typed. refused() then walks down carrying one flag: whether an
// unbounded repeat encloses the current item.
struct Node;
using Seq = std::vector<Node>;

// One item of a sequence. Which fields count depends on kind; the others keep their defaults. Node
// holds vectors of itself through Seq, which works because a vector may be named with a type that
// is completed later.
struct Node {
  enum class Kind { kLiteral, kClass, kOther, kGroup, kRepeat, kAlternation };
  Kind kind = Kind::kOther;
  char32_t ch = 0;           // kLiteral
  bool negated = false;      // kClass
  std::u32string raw;        // kClass, kOther: source text; kGroup: its kind tag
  bool capturing = false;    // kGroup
  std::vector<Seq> parts;    // kGroup: body (or condition, yes, no); kRepeat: body; kAlternation: alternatives
  // When this is set, max means nothing and stays 0, so "+" and "{1,}" build identical nodes.
  bool unbounded = false;    // kRepeat: no upper limit
  bool possessive = false;   // kRepeat
  // Used only when two repeats are compared; the screen itself looks at unbounded and possessive.
  std::uint32_t min = 0, max = 0;
};

// Declared ahead because the two overloads call each other: a node compares its parts as
// sequences, and a sequence compares its nodes.
bool equal(const Seq& a, const Seq& b);

// Structural equality, used to find leading items that alternatives share. Leaf kinds are settled
// inside the switch; groups, repeats and alternations check their own fields there and then fall
// through to the comparison of their parts.
bool equal(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::kLiteral:
      return a.ch == b.ch;
    case Node::Kind::kClass:
      return a.negated == b.negated && a.raw == b.raw;
    case Node::Kind::kOther:
      return a.raw == b.raw;
    case Node::Kind::kGroup:
      // Two capturing groups are different groups even when they read the same.
      if (a.capturing || b.capturing || a.raw != b.raw) return false;
      break;
    case Node::Kind::kRepeat:
      if (a.unbounded != b.unbounded || a.possessive != b.possessive || a.min != b.min || a.max != b.max) return false;
      break;
    case Node::Kind::kAlternation:
      break;
  }
  if (a.parts.size() != b.parts.size()) return false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    if (!equal(a.parts[i], b.parts[i])) return false;
  }
  return true;
}

bool equal(const Seq& a, const Seq& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equal(a[i], b[i])) return false;
  }
  return true;
}

Node literal(char32_t c) {
  Node n;
  n.kind = Node::Kind::kLiteral;
  n.ch = c;
  return n;
}

Node other(std::u32string raw) {
  Node n;
  n.kind = Node::Kind::kOther;
  n.raw = std::move(raw);
  return n;
}

Node char_class(std::u32string raw, bool negated) {
  Node n;
  n.kind = Node::Kind::kClass;
  n.raw = std::move(raw);
  n.negated = negated;
  return n;
}

// An alternation as the regex compiler's parser shapes it: leading items shared by every
// alternative move in front of it, and alternatives that are all single characters or
// plain classes become one class.
Seq shape_alternation(std::vector<Seq> alts) {
  // Without a "|" there is nothing to shape, so the sequence goes back as it is and no alternation
  // node appears in the tree.
  if (alts.size() == 1) return std::move(alts.front());
  Seq out;
  // Each round moves one shared leading item out. "abc|abd" gives up "a", then "b", and leaves "c"
  // and "d". The loop ends as soon as an alternative is empty or the leading items differ, so
  // "a|ab" becomes "a" followed by an empty alternative and "b".
  for (;;) {
    const Node* prefix = nullptr;
    bool shared = true;
    for (const Seq& alt : alts) {
      if (alt.empty()) {
        shared = false;
        break;
      }
      if (prefix == nullptr) {
        prefix = &alt.front();
      } else if (!equal(alt.front(), *prefix)) {
        shared = false;
        break;
      }
    }
    // prefix is null only for an empty list of alternatives; without that test the loop would
    // never end, since nothing could clear shared.
    if (!shared || prefix == nullptr) break;
    // Copy before erasing: prefix points into the first alternative, and the erase below destroys
    // or overwrites what it points to.
    out.push_back(*prefix);
    for (Seq& alt : alts) alt.erase(alt.begin());
  }
  // Looks at what the hoisting left over. For "ab|ac" the remains are "b" and "c", so the result
  // is "a" and one class, with no alternation left for the prefix test. An empty remainder fails
  // the size check and keeps the alternation.
  bool one_class = true;
  for (const Seq& alt : alts) {
    if (alt.size() != 1) {
      one_class = false;
      break;
    }
    const Node& n = alt.front();
    if (!(n.kind == Node::Kind::kLiteral || (n.kind == Node::Kind::kClass && !n.negated))) {
      one_class = false;
      break;
    }
  }
  if (one_class) {
    out.push_back(char_class(U"(alternation)", false));
    return out;
  }
  Node alt;
  alt.kind = Node::Kind::kAlternation;
  alt.parts = std::move(alts);
  out.push_back(std::move(alt));
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_hex(char32_t c) { return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
// White space that extended mode skips (Unicode Pattern_White_Space).
bool is_pattern_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029;
}

// Recursive descent parser over a view of the pattern. The decoded string must outlive it, and an
// instance serves one parse, as the cursor is not rewound. After a false return the cursor and the
// partly built nodes are meaningless and must be dropped.
class Parser {
 public:
  explicit Parser(std::u32string_view p) : p_(p) {}

  std::optional<Seq> parse() {
    bool extended = false;
    std::vector<Seq> alts;
    if (!parse_branches(extended, alts)) return std::nullopt;
    if (i_ != p_.size()) return std::nullopt;  // an unmatched ")"
    return shape_alternation(std::move(alts));
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  // Yields 0 past the end, so callers can look ahead without a bounds check. A NUL in the pattern
  // also reads as 0, which is why loops that scan forward test at_end() as well.
  char32_t peek(std::size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : 0; }

  void skip_extended_space() {
    // A "#" comment stops at its newline, which the next round skips as white space; several
    // comments and blanks in a row are passed in one call.
    while (!at_end()) {
      if (is_pattern_space(p_[i_])) {
        ++i_;
      } else if (p_[i_] == U'#') {
        while (!at_end() && p_[i_] != U'\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Alternatives up to a ")" (not consumed) or the end.
  bool parse_branches(bool& extended, std::vector<Seq>& alts) {
    alts.clear();
    // There is at least one alternative from the start, so an empty pattern gives one empty
    // sequence and "a|" gives two, the second empty.
    alts.emplace_back();
    for (;;) {
      if (!parse_sequence(extended, alts.back())) return false;
      if (at_end() || peek() == U')') return true;
      if (peek() == U'|') {
        ++i_;
        alts.emplace_back();
        continue;
      }
      return false;
    }
  }

  // Reads items until "|", ")" or the end and leaves that character for the caller. Every plain
  // character becomes its own node, which is what lets a following quantifier bind to one
  // character: in "ab+" only "b" is repeated.
  bool parse_sequence(bool& extended, Seq& seq) {
    for (;;) {
      // Done before each item, quantifiers included, so in extended mode "a +" still repeats "a".
      if (extended) skip_extended_space();
      if (at_end()) return true;
      const char32_t c = peek();
      if (c == U'|' || c == U')') return true;
      switch (c) {
        case U'(':
          if (!parse_group(extended, seq)) return false;
          break;
        case U'[': {
          Node n;
          if (!parse_class(n)) return false;
          seq.push_back(std::move(n));
          break;
        }
        case U'\\':
          if (!parse_escape(seq)) return false;
          break;
        case U'.':
          ++i_;
          seq.push_back(other(U"."));
          break;
        case U'^':
        case U'$':
          ++i_;
          seq.push_back(other(std::u32string(1, c)));
          break;
        case U'*':
          ++i_;
          if (!quantify(seq, 0, 0, true)) return false;
          break;
        case U'+':
          ++i_;
          if (!quantify(seq, 1, 0, true)) return false;
          break;
        case U'?':
          ++i_;
          if (!quantify(seq, 0, 1, false)) return false;
          break;
        case U'{': {
          std::uint32_t lo = 0, hi = 0;
          bool unbounded = false;
          // The cursor moves only when the braces form a quantifier. Otherwise the "{" is still
          // unread and is taken as a literal, as in "a{b}".
          if (counted_quantifier(lo, hi, unbounded)) {
            if (!quantify(seq, lo, hi, unbounded)) return false;
          } else {
            ++i_;
            seq.push_back(literal(c));
          }
          break;
        }
        default:
          ++i_;
          seq.push_back(literal(c));
          break;
      }
    }
  }

  // "{n}", "{n,}" or "{n,m}" at the cursor (consumed when it is one).
  bool counted_quantifier(std::uint32_t& lo, std::uint32_t& hi, bool& unbounded) {
    std::size_t j = i_ + 1;
    const auto number = [&](std::uint32_t& out) {
      const std::size_t start = j;
      std::uint64_t v = 0;
      while (j < p_.size() && is_ascii_digit(p_[j])) {
        v = v * 10 + (p_[j] - U'0');
        // Capping keeps the running value far below overflow however many digits the user types;
        // the digits are still consumed.
        if (v > 1000000) v = 1000000;
        ++j;
      }
      out = static_cast<std::uint32_t>(v);
      return j > start;
    };
    if (!number(lo)) return false;
    unbounded = false;
    hi = lo;
    // Three forms meet here: "{3}" keeps hi equal to lo, "{3,5}" reads hi as 5, and "{3,}" finds
    // no digits, which sets hi to 0 and marks the repeat unbounded.
    if (j < p_.size() && p_[j] == U',') {
      ++j;
      if (!number(hi)) unbounded = true;
    }
    if (j >= p_.size() || p_[j] != U'}') return false;
    i_ = j + 1;
    return true;
  }

  // Wraps the last item of the sequence in a repeat node that takes its place. With nothing before
  // the quantifier, as in "*a" or "(+)", the pattern is refused. A second quantifier wraps the
  // first repeat, so "a{2}{3}" becomes a repeat holding a repeat.
  bool quantify(Seq& seq, std::uint32_t lo, std::uint32_t hi, bool unbounded) {
    if (seq.empty()) return false;
    Node rep;
    rep.kind = Node::Kind::kRepeat;
    rep.min = lo;
    rep.max = hi;
    rep.unbounded = unbounded;
    if (peek() == U'+') {
      rep.possessive = true;
      ++i_;
    } else if (peek() == U'?') {
      // A lazy repeat tries the same lengths in a different order, so it gets the same node as the
      // greedy one and is judged alike.
      ++i_;  // lazy: bounded or not exactly as the greedy form
    }
    rep.parts.push_back(Seq{std::move(seq.back())});
    seq.back() = std::move(rep);
    return true;
  }

  // Reads a name up to `close`, consuming the closer.
  bool skip_name(char32_t close) {
    while (!at_end() && peek() != close) ++i_;
    if (at_end()) return false;
    ++i_;
    return true;
  }

  // Expects the cursor on "(" and leaves it after the matching ")". It may append a group or a
  // back-reference, or nothing at all for comments and option settings, so a quantifier that
  // follows a comment applies to the item before it.
  bool parse_group(bool& extended, Seq& seq) {
    const std::size_t start = i_;
    ++i_;  // "("
    if (peek() == U'*') return false;  // verbs and start-of-pattern settings
    Node g;
    g.kind = Node::Kind::kGroup;
    if (peek() != U'?') {
      g.capturing = true;
      g.raw = U"(";
      return parse_group_body(extended, g, seq);
    }
    ++i_;  // "?"
    const char32_t k = peek();
    switch (k) {
      case U'#':
        // A comment: nothing to analyse.
        while (!at_end() && peek() != U')') ++i_;
        if (at_end()) return false;
        ++i_;
        return true;
      case U':':
      case U'|':
      case U'>':
      case U'=':
      case U'!':
      case U'*':
        ++i_;
        // The tag records the kind of group, so a lookahead and a plain group with the same body
        // do not compare equal.
        g.raw = std::u32string(U"(?") + k;
        return parse_group_body(extended, g, seq);
      case U'<':
        // The character after "<" separates a lookbehind such as "(?<=a)" from a named group such
        // as "(?<word>a)".
        if (peek(1) == U'=' || peek(1) == U'!' || peek(1) == U'*') {
          g.raw = std::u32string(U"(?<") + peek(1);
          i_ += 2;
          return parse_group_body(extended, g, seq);
        }
        ++i_;
        if (!skip_name(U'>')) return false;
        g.capturing = true;
        g.raw = U"(";
        return parse_group_body(extended, g, seq);
      case U'\'':
        ++i_;
        if (!skip_name(U'\'')) return false;
        g.capturing = true;
        g.raw = U"(";
        return parse_group_body(extended, g, seq);
      case U'P':
        if (peek(1) == U'<') {
          i_ += 2;
          if (!skip_name(U'>')) return false;
          g.capturing = true;
          g.raw = U"(";
          return parse_group_body(extended, g, seq);
        }
        if (peek(1) == U'=') {  // a back-reference by name
          i_ += 2;
          if (!skip_name(U')')) return false;
          seq.push_back(other(std::u32string(p_.substr(start, i_ - start))));
          return true;
        }
        return false;  // (?P>name): a subroutine call
      case U'(':
        return parse_conditional(extended, seq);
      default:
        break;
    }
    // Option settings: (?flags) for the rest of this group, (?flags:...) for a group.
    bool set = true;
    // Collected in a copy, since only the closing character tells whether the flags apply to the
    // enclosing group or just to the new one.
    bool new_extended = extended;
    while (!at_end()) {
      const char32_t f = peek();
      if (f == U')' || f == U':') break;
      if (f == U'-') {
        set = false;
      } else if (f == U'^') {
        new_extended = false;
      } else if (f == U'x') {
        // "x" turns extended mode on, or off once a "-" has been seen: "(?x)" sets it and "(?i-x)"
        // clears it. It is the one flag that changes how the pattern has to be read here; the
        // other accepted letters are only passed over.
        new_extended = set;
      } else if (!(f == U'i' || f == U'm' || f == U'n' || f == U's' || f == U'J' || f == U'U')) {
        return false;  // recursion, subroutine calls, callouts and anything unknown
      }
      ++i_;
    }
    if (at_end()) return false;
    if (peek() == U')') {
      ++i_;
      // Written through the reference, so it holds for the rest of the enclosing group, including
      // alternatives after a later "|".
      extended = new_extended;
      return true;
    }
    ++i_;  // ":"
    g.raw = U"(?:";
    bool inner = new_extended;
    return parse_group_body(inner, g, seq);
  }

  // Takes extended by value: a "(?x)" inside the body is seen by the rest of that body and ends
  // with its ")". On entry the cursor is past the opening tag.
  bool parse_group_body(bool extended, Node& g, Seq& seq) {
    std::vector<Seq> alts;
    if (!parse_branches(extended, alts)) return false;
    if (peek() != U')') return false;
    ++i_;
    g.parts.push_back(shape_alternation(std::move(alts)));
    seq.push_back(std::move(g));
    return true;
  }

  // "(?(" condition ")" yes "|" no ")": the condition is a group number or name, or an assertion.
  bool parse_conditional(bool extended, Seq& seq) {
    Node g;
    g.kind = Node::Kind::kGroup;
    g.raw = U"(?(";
    // The cursor is on the condition's own "(". If a "?" follows, the condition is parsed as a
    // group, so repeats inside an assertion are screened too.
    if (peek(1) == U'?') {
      Seq cond;
      bool ext = extended;
      if (!parse_group(ext, cond)) return false;
      g.parts.push_back(std::move(cond));
    } else {
      ++i_;  // "("
      if (!skip_name(U')')) return false;
      // An empty placeholder keeps the condition at index 0 and the branches after it.
      g.parts.emplace_back();
    }
    std::vector<Seq> alts;
    if (!parse_branches(extended, alts)) return false;
    // A conditional has a yes branch and an optional no branch; a third alternative is refused.
    if (peek() != U')' || alts.size() > 2) return false;
    ++i_;
    // Stored as separate parts and not shaped as an alternation, because the condition picks the
    // branch. The prefix test therefore does not compare "a" with "ab" in "(?(1)a|ab)".
    for (Seq& alt : alts) g.parts.push_back(std::move(alt));
    seq.push_back(std::move(g));
    return true;
  }

  // Finds the end of the class and keeps its source text; the members themselves are not analysed.
  // A class that never closes is refused.
  bool parse_class(Node& out) {
    const std::size_t start = i_;
    ++i_;  // "["
    bool negated = false;
    if (peek() == U'^') {
      negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) return false;
      const char32_t c = peek();
      // A "]" right after "[" or "[^" is a member, so "[]a]" is one class holding "]" and "a".
      if (c == U']' && !first) {
        ++i_;
        break;
      }
      first = false;
      // A named set such as "[:alpha:]" is skipped whole, so that in "[[:alpha:]]" its inner "]"
      // does not end the class. Without its closing pair the pattern is refused.
      if (c == U'[' && (peek(1) == U':' || peek(1) == U'.' || peek(1) == U'=')) {
        const char32_t kind = peek(1);
        std::size_t j = i_ + 2;
        while (j + 1 < p_.size() && !(p_[j] == kind && p_[j + 1] == U']')) ++j;
        if (j + 1 >= p_.size()) return false;
        i_ = j + 2;
        continue;
      }
      if (c == U'\\') {
        if (!skip_class_escape()) return false;
        continue;
      }
      ++i_;
    }
    out = char_class(std::u32string(p_.substr(start, i_ - start)), negated);
    return true;
  }

  // Passes over a "{...}" argument if there is one. No brace counts as success; an unclosed brace
  // does not.
  bool skip_braced() {
    if (peek() != U'{') return true;
    return skip_name(U'}');
  }

  // Skips one escape so that an escaped or quoted "]" is not mistaken for the end of the class.
  bool skip_class_escape() {
    ++i_;  // "\"
    if (at_end()) return false;
    const char32_t d = p_[i_++];
    if (d == U'Q') {
      while (!at_end() && !(peek() == U'\\' && peek(1) == U'E')) ++i_;
      // An unclosed "\Q" runs to the end of the pattern, where parse_class finds no "]" and
      // refuses it.
      if (!at_end()) i_ += 2;
      return true;
    }
    if (d == U'x' || d == U'o' || d == U'p' || d == U'P' || d == U'N') {
      if (peek() == U'{') return skip_braced();
      // The short form takes one letter, as in "\pL".
      if (d == U'p' || d == U'P') ++i_;
    }
    return true;
  }

  bool parse_escape(Seq& seq) {
    const std::size_t start = i_;
    ++i_;  // "\"
    if (at_end()) return false;
    const char32_t d = p_[i_++];
    // Slices the source up to the cursor, so it must be called after the whole escape has been
    // consumed.
    const auto raw = [&] { return std::u32string(p_.substr(start, i_ - start)); };
    switch (d) {
      // Quoted characters become separate literals, so in "\Qab\E+" only "b" is repeated. Without
      // "\E" the quote runs to the end of the pattern.
      case U'Q':
        while (!at_end() && !(peek() == U'\\' && peek(1) == U'E')) seq.push_back(literal(p_[i_++]));
        if (!at_end()) i_ += 2;
        return true;
      case U'E':
        return true;
      // Resolved to the character itself so that different spellings compare equal: "\x41" is 4 *
      // 16 + 1 = 65, the same literal as "A".
      case U'x': {
        std::uint32_t v = 0;
        if (peek() == U'{') {
          ++i_;
          while (!at_end() && is_hex(peek())) v = v * 16 + hex_value(p_[i_++]);
          if (peek() != U'}') return false;
          ++i_;
        } else {
          for (int k = 0; k < 2 && is_hex(peek()); ++k) v = v * 16 + hex_value(p_[i_++]);
        }
        seq.push_back(literal(static_cast<char32_t>(v)));
        return true;
      }
      case U'o': {
        if (peek() != U'{') return false;
        ++i_;
        std::uint32_t v = 0;
        while (!at_end() && peek() >= U'0' && peek() <= U'7') v = v * 8 + (p_[i_++] - U'0');
        if (peek() != U'}') return false;
        ++i_;
        seq.push_back(literal(static_cast<char32_t>(v)));
        return true;
      }
      // Up to two more octal digits follow: "\012" is 1 * 8 + 2 = 10, the same literal as "\n".
      case U'0': {
        std::uint32_t v = 0;
        for (int k = 0; k < 2 && peek() >= U'0' && peek() <= U'7'; ++k) v = v * 8 + (p_[i_++] - U'0');
        seq.push_back(literal(static_cast<char32_t>(v)));
        return true;
      }
      case U'c':
        if (at_end()) return false;
        seq.push_back(literal(static_cast<char32_t>(p_[i_++] ^ 0x40)));
        return true;
      case U'a':
        seq.push_back(literal(0x07));
        return true;
      case U'e':
        seq.push_back(literal(0x1B));
        return true;
      case U'f':
        seq.push_back(literal(0x0C));
        return true;
      case U'n':
        seq.push_back(literal(0x0A));
        return true;
      case U'r':
        seq.push_back(literal(0x0D));
        return true;
      case U't':
        seq.push_back(literal(0x09));
        return true;
      case U'd':
      case U'D':
      case U'w':
      case U'W':
      case U's':
      case U'S':
      case U'h':
      case U'H':
      case U'v':
      case U'V':
        // The source text keeps "\d" and "\D" apart; the negated flag is set only for bracket
        // classes.
        seq.push_back(char_class(raw(), false));
        return true;
      case U'p':
      case U'P':
        if (peek() == U'{') {
          if (!skip_braced()) return false;
        } else if (!at_end()) {
          ++i_;
        } else {
          return false;
        }
        seq.push_back(char_class(raw(), false));
        return true;
      case U'N':
        if (peek() == U'{' && !skip_braced()) return false;
        seq.push_back(other(raw()));
        return true;
      case U'R':
      case U'X':
      case U'b':
      case U'B':
      case U'A':
      case U'Z':
      case U'z':
      case U'G':
      case U'K':
        // Kept as opaque text. An alternative containing such an item is not plain text, so
        // has_prefix_pair leaves it out.
        seq.push_back(other(raw()));
        return true;
      case U'g':
        if (peek() == U'<' || peek() == U'\'') return false;  // subroutine call
        if (peek() == U'{') {
          if (!skip_braced()) return false;
        } else {
          // A sign makes the reference relative, as in "\g-1"; at least one digit must follow.
          if (peek() == U'-' || peek() == U'+') ++i_;
          if (!is_ascii_digit(peek())) return false;
          while (is_ascii_digit(peek())) ++i_;
        }
        seq.push_back(other(raw()));
        return true;
      case U'k':
        if (peek() == U'<') {
          ++i_;
          if (!skip_name(U'>')) return false;
        } else if (peek() == U'\'') {
          ++i_;
          if (!skip_name(U'\'')) return false;
        } else if (peek() == U'{') {
          if (!skip_braced()) return false;
        } else {
          return false;
        }
        seq.push_back(other(raw()));
        return true;
      default:
        if (d >= U'1' && d <= U'9') {
          while (is_ascii_digit(peek())) ++i_;
          seq.push_back(other(raw()));  // a back-reference
          return true;
        }
        // Unknown letters are refused because they might carry a meaning the tree would miss.
        // Escaped punctuation, such as "\.", stands for itself.
        if (is_ascii_alnum(d)) return false;  // nothing this parser knows
        seq.push_back(literal(d));
        return true;
    }
  }

  // The caller must have checked is_hex() first; any other character would give a meaningless
  // number.
  static std::uint32_t hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return c - U'0';
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return c - U'A' + 10;
  }

  std::u32string_view p_;
  std::size_t i_ = 0;
};

// Two alternatives of plain literal text where one is a prefix of the other (an empty one
// is a prefix of any): under a repeat, the engine can split a run between them in
// exponentially many ways.
bool has_prefix_pair(const std::vector<Seq>& alts) {
  std::vector<std::u32string> texts;
  for (const Seq& alt : alts) {
    std::u32string t;
    bool plain = true;
    for (const Node& n : alt) {
      // One item that is not a literal takes the whole alternative out of the comparison; the
      // remaining ones are still compared with each other.
      if (n.kind != Node::Kind::kLiteral) {
        plain = false;
        break;
      }
      t.push_back(n.ch);
    }
    if (plain) texts.push_back(std::move(t));
  }
  for (std::size_t a = 0; a < texts.size(); ++a) {
    for (std::size_t b = 0; b < texts.size(); ++b) {
      // Ordered pairs are tried, so a prefix is found whichever alternative comes first, and two
      // identical ones count as well. "a|ab" arrives here as an empty text and "b", since the
      // shared "a" was hoisted; comparing zero characters matches, so the pair is found.
      if (a != b && texts[b].compare(0, texts[a].size(), texts[a]) == 0 && texts[a].size() <= texts[b].size()) {
        return true;
      }
    }
  }
  return false;
}

// Returns true at the first refused shape. The flag is passed by value, so it covers what lies
// inside an unbounded repeat and not the items that follow it.
bool refused(const Seq& seq, bool inside_unbounded) {
  for (const Node& n : seq) {
    switch (n.kind) {
      case Node::Kind::kRepeat:
        if (n.possessive) {
          // A possessive repeat gives nothing back once it has matched, so it neither triggers a
          // refusal nor sets the flag for its body: "(?:a++)+" gets through where "(?:a+)+" does
          // not. The body is still searched under the outer flag.
          if (refused(n.parts.front(), inside_unbounded)) return true;
        } else if (n.unbounded) {
          // For "(a+)+" the outer repeat sets the flag, the group hands it on, and the inner "a+"
          // is refused here. A bounded outer repeat leaves the flag alone, so "(a+){3}" is not
          // refused.
          if (inside_unbounded) return true;
          if (refused(n.parts.front(), true)) return true;
        } else if (refused(n.parts.front(), inside_unbounded)) {
          return true;
        }
        break;
      case Node::Kind::kAlternation:
        // The pair matters only under an unbounded repeat: "(?:a|ab)*" is refused, while "a|ab" by
        // itself is not.
        if (inside_unbounded && has_prefix_pair(n.parts)) return true;
        for (const Seq& alt : n.parts) {
          if (refused(alt, inside_unbounded)) return true;
        }
        break;
      case Node::Kind::kGroup:
        // Every kind of group hands the flag on, including lookarounds, atomic groups and both the
        // condition and the branches of a conditional.
        for (const Seq& part : n.parts) {
          if (refused(part, inside_unbounded)) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

bool passes_safety_screen(std::string_view pattern) {
  // Decoded first so that one index is one character. The string is a named local because the
  // parser only keeps a view of it.
  const std::u32string p = util::utf8_decode(pattern);
  const std::optional<Seq> tree = Parser(p).parse();
  // Tests whether parsing succeeded, not whether the tree is empty: an empty pattern parses to an
  // empty sequence and passes.
  if (!tree) return false;
  return !refused(*tree, false);
}

}  // namespace vv::cleanup::detail
