#pragma once
// Regular expressions on PCRE2: Perl syntax, Unicode-aware classes, case folding and word
// boundaries (\w is a letter, number or underscore). Every match runs under a backtracking
// limit; a pattern the user wrote ("untrusted") also runs under a wall-time budget, so no
// pattern can freeze the thread that runs it. std::regex is never used: it has no limit.
//
// Subjects are UTF-8; offsets are byte offsets into the subject. A subject that is not
// valid UTF-8 is refused with an error status (repair it with utf8_repair first).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::util {

class Regex {
 public:
  struct Options {
    bool caseless = false;
    bool multiline = false;  // ^ and $ also at line feeds inside the subject
    bool untrusted = false;  // user-written: \C refused, matching under a wall-time budget
    bool jit = false;        // compile to machine code (worth it only for patterns kept long)
  };

  // Backtracking steps allowed per start position before a match fails with an error.
  static constexpr std::uint32_t kMatchLimit = 100000;
  // Wall time one search or one replace_all of an untrusted pattern may take by default.
  static constexpr std::chrono::milliseconds kUntrustedBudget{25};

  using Clock = std::chrono::steady_clock;

  struct CompileError {
    std::string message;      // the engine's own text
    std::size_t position = 0;  // in code points from the start of the pattern
  };

  struct Match {
    // Byte spans per group, [0] being the whole match; {-1, -1} for a group that did not take part.
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> groups;
    std::size_t begin() const { return static_cast<std::size_t>(groups[0].first); }
    std::size_t end() const { return static_cast<std::size_t>(groups[0].second); }
    bool has(std::size_t group) const { return group < groups.size() && groups[group].first >= 0; }
    // The group's text, empty when it did not take part.
    std::string_view text(std::string_view subject, std::size_t group = 0) const;
  };

  enum class Status { kMatch, kNoMatch, kError };

  // Nothing (and `error` filled) when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern, const Options& options,
                                      CompileError* error = nullptr);

  std::uint32_t group_count() const;
  int group_number(std::string_view name) const;  // -1 when there is no group of that name

  // The first match starting at or after byte `from`. kError: limit or budget hit, or a bad subject.
  Status search(std::string_view subject, std::size_t from, Match& match,
                std::optional<Clock::time_point> deadline = std::nullopt) const;

  // Builds the replacement text of one match by appending to `out`.
  using Replacer = std::function<void(std::string_view subject, const Match& match, std::string& out)>;

  // Replaces every non-overlapping match, left to right; an empty match is replaced too, also
  // right after a non-empty one (as Perl and Python do). False when matching failed (limit,
  // budget, bad subject); `out` is then unspecified and the caller keeps its text.
  bool replace_all(std::string_view subject, const Replacer& replacer, std::string& out,
                   std::optional<Clock::time_point> deadline = std::nullopt) const;
  bool replace_all(std::string_view subject, std::string_view literal, std::string& out,
                   std::optional<Clock::time_point> deadline = std::nullopt) const;

  // Escapes every character that is special in a pattern.
  static std::string escape(std::string_view text);

  struct Code;

 private:
  explicit Regex(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::shared_ptr<Code> code_;
};

// A replacement text with group references, in the Python style users know:
//   \1 .. \99, \g<number>, \g<name>   the group's text (empty when it did not take part)
//   \\  a backslash;   \n \t \r \f \v \a   the control character;   \0, \0oo, \ooo   octal
//   a backslash before any other non-letter keeps both characters.
// A reference to a group the pattern does not have, a backslash before another ASCII
// letter, or a trailing backslash make the template invalid.
class ReplacementTemplate {
 public:
  static std::optional<ReplacementTemplate> parse(std::string_view text, const Regex& regex,
                                                  std::string* error = nullptr);
  void expand(std::string_view subject, const Regex::Match& match, std::string& out) const;

 private:
  struct Piece {
    std::string literal;
    int group = -1;  // >= 0: a group reference instead of a literal
  };
  std::vector<Piece> pieces_;
};

}  // namespace vv::util
