// Runs regular expressions over UTF-8 text with PCRE2 and expands replacement templates. A
// compiled pattern is held in a shared Code; each search() or replace_all() checks the subject's
// UTF-8 once, then matches through a Session that carries the limits and, for an untrusted
// pattern, the deadline. Matches are byte offsets, so text() and expand() need the same subject
// that was matched. ReplacementTemplate resolves its group references against one Regex while
// parsing, which leaves expand() with nothing to do but join pieces.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "veltrinvoice/util/regex.h"

#include <pcre2.h>

#include <algorithm>

#include "veltrinvoice/util/unicode.h"

namespace vv::util {

// Held by shared_ptr, so the compiled pattern is freed with its last holder. `untrusted` is kept
// because every Session has to know whether to install the deadline callout.
struct Regex::Code {
  pcre2_code* re = nullptr;
  bool untrusted = false;
  ~Code() { pcre2_code_free(re); }
};

namespace {

// Heap the matcher may use for backtracking frames, in KiB.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

struct CalloutState {
  Regex::Clock::time_point deadline;
  std::uint32_t calls = 0;
};

// The count is raised before the test, so the clock is read on calls 64, 128 and so on, and a
// match with fewer callouts is not timed. The state belongs to the Session, so the count runs on
// across the matches of one replace_all(). The negative result aborts the match and comes back
// from pcre2_match, where callers treat it as an error; 0 lets matching go on.
int check_deadline(pcre2_callout_block* /*block*/, void* data) {
  auto* state = static_cast<CalloutState*>(data);
  // Reading the clock on every item would dominate the cost of cheap patterns.
  if ((++state->calls & 63u) == 0 && Regex::Clock::now() > state->deadline) return PCRE2_ERROR_CALLOUT;
  return 0;
}

// One matching session: the match data, the limits and (for an untrusted pattern) the
// deadline, shared by every call of one search or replace.
class Session {
 public:
  Session(const pcre2_code* re, bool untrusted, std::optional<Regex::Clock::time_point> deadline)
      : data_(pcre2_match_data_create_from_pattern(re, nullptr)), context_(pcre2_match_context_create(nullptr)) {
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, Regex::kMatchLimit);
      pcre2_set_heap_limit(context_, kHeapLimitKib);
      if (untrusted) {
        // Without a deadline from the caller the budget starts here, once per Session, so all
        // matches of one replace_all() share it. For a pattern not marked untrusted the deadline
        // is ignored.
        state_.deadline = deadline.value_or(Regex::Clock::now() + Regex::kUntrustedBudget);
        pcre2_set_callout(context_, check_deadline, &state_);
      }
    }
  }
  ~Session() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
  }
  // The match context holds the address of state_, and both pointers are freed in the destructor,
  // so a copy would leave a stale address and free twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return data_ != nullptr && context_ != nullptr; }
  // PCRE2_NO_UTF_CHECK saves rescanning the subject on each match. It relies on the caller having
  // validated `s` and on `from` being the start of a character.
  int match(const pcre2_code* re, std::string_view s, std::size_t from, std::uint32_t options) {
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, options | PCRE2_NO_UTF_CHECK,
                       data_, context_);
  }
  // The pair count comes from the pattern, group 0 included, so `groups` has an entry even for
  // groups that took no part; those stay {-1, -1}. For (a)|(b) on "b" the result is {0, 1}, {-1,
  // -1}, {0, 1}.
  void fill(Regex::Match& m) const {
    const std::uint32_t pairs = pcre2_get_ovector_count(data_);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    m.groups.assign(pairs, {-1, -1});
    for (std::uint32_t i = 0; i < pairs; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.groups[i] = {static_cast<std::ptrdiff_t>(ov[2 * i]), static_cast<std::ptrdiff_t>(ov[2 * i + 1])};
    }
  }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  CalloutState state_;
};

// Steps over continuation bytes (10xxxxxx), so from the first byte of a two-byte character at 0
// the result is 2. Needs pos < s.size().
std::size_t next_boundary(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string_view Regex::Match::text(std::string_view subject, std::size_t group) const {
  if (!has(group)) return {};
  const auto [b, e] = groups[group];
  return subject.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
}

std::optional<Regex> Regex::compile(std::string_view pattern, const Options& options, CompileError* error) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  // \C matches a single byte and could leave an offset inside a character, so it is refused.
  // Automatic callouts are what give check_deadline its calls; without them the deadline would
  // have no effect.
  if (options.untrusted) flags |= PCRE2_NEVER_BACKSLASH_C | PCRE2_AUTO_CALLOUT;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) {
    if (error != nullptr) *error = {"out of memory", 0};
    return std::nullopt;
  }
  // Line breaks are line feeds, whatever the library was built with.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code,
                                 &offset, cc);
  pcre2_compile_context_free(cc);
  if (re == nullptr) {
    if (error != nullptr) {
      PCRE2_UCHAR buffer[256];
      const int len = pcre2_get_error_message(code, buffer, sizeof buffer);
      error->message = len > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len))
                               : std::string("invalid pattern");
      error->position = cp_index_of_byte(pattern, offset);
    }
    return std::nullopt;
  }
  // JIT code does not observe the heap limit, so keeping untrusted patterns on the interpreter
  // keeps that limit in force for them.
  if (options.jit && !options.untrusted) pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  auto c = std::make_shared<Code>();
  c->re = re;
  c->untrusted = options.untrusted;
  return Regex(std::move(c));
}

std::uint32_t Regex::group_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->re, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

int Regex::group_number(std::string_view name) const {
  // PCRE2 wants a zero-terminated name, which a string_view does not promise.
  const std::string n(name);
  const int rc = pcre2_substring_number_from_name(code_->re, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

// `from` may equal the subject's size, where an empty match such as $ is still possible. `match`
// is written only on kMatch. kError covers invalid UTF-8, failed allocation, and a limit or
// deadline that was hit.
Regex::Status Regex::search(std::string_view subject, std::size_t from, Match& match,
                            std::optional<Clock::time_point> deadline) const {
  if (!utf8_valid(subject)) return Status::kError;
  if (from > subject.size()) return Status::kNoMatch;
  Session session(code_->re, code_->untrusted, deadline);
  if (!session.ok()) return Status::kError;
  const int rc = session.match(code_->re, subject, from, 0);
  if (rc == PCRE2_ERROR_NOMATCH) return Status::kNoMatch;
  if (rc < 0) return Status::kError;
  session.fill(match);
  return Status::kMatch;
}

// Copies the text between matches and lets `replacer` append the rest. Replacing x* by "-" in
// "axb": an empty match at 0 writes "-", the retry at 0 fails and moves to 1, "x" writes "a-", an
// empty match at 2 writes "-", and one at 3 writes "b-", giving "-a--b-". After a false return
// `out` may hold a partial result.
bool Regex::replace_all(std::string_view subject, const Replacer& replacer, std::string& out,
                        std::optional<Clock::time_point> deadline) const {
  // Cleared before anything is read, so `subject` must not be a view of `out`.
  out.clear();
  if (!utf8_valid(subject)) return false;
  Session session(code_->re, code_->untrusted, deadline);
  if (!session.ok()) return false;
  Match m;
  std::size_t pos = 0;   // where the next search starts
  std::size_t copied = 0;  // subject[0, copied) is already in `out`
  std::uint32_t options = 0;
  const std::size_t n = subject.size();
  while (pos <= n) {
    const int rc = session.match(code_->re, subject, pos, options);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // No non-empty match where the empty one was: move on by one character.
      if (pos >= n) break;
      pos = next_boundary(subject, pos);
      options = 0;
      continue;
    }
    if (rc < 0) return false;
    session.fill(m);
    const std::size_t b = m.begin(), e = m.end();
    if (b < copied || e < b) return false;  // \K games that would overlap what is written
    out.append(subject.substr(copied, b - copied));
    replacer(subject, m, out);
    copied = e;
    pos = e;
    // After an empty match, the next one may start at the same place only when it is not empty.
    options = (b == e) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  out.append(subject.substr(copied));
  return true;
}

// `literal` goes in as it stands; backslashes and group references in it are not interpreted.
bool Regex::replace_all(std::string_view subject, std::string_view literal, std::string& out,
                        std::optional<Clock::time_point> deadline) const {
  return replace_all(
      subject, [literal](std::string_view, const Match&, std::string& o) { o.append(literal); }, out, deadline);
}

// Letters, digits and underscore stay bare because a backslash could give them a meaning of their
// own, and bytes from 0x80 up because they belong to multi-byte characters. "a.b" becomes "a\.b".
std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// --- replacement templates ---

namespace {
bool regex_is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

// Splits the text into literal pieces (group -1) and group pieces, joining neighbouring literals.
// Group numbers are checked against `regex` here, so the template belongs with matches of that
// same pattern.
std::optional<ReplacementTemplate> ReplacementTemplate::parse(std::string_view text, const Regex& regex,
                                                              std::string* error) {
  ReplacementTemplate t;
  std::string literal;
  const auto fail = [&](std::string why) -> std::optional<ReplacementTemplate> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  const auto flush = [&] {
    if (!literal.empty()) t.pieces_.push_back({std::move(literal), -1});
    literal.clear();
  };
  const auto add_group = [&](long number) -> bool {
    // Group 0, the whole match, is allowed. The -1 used for an overlong number is turned away here
    // too.
    if (number < 0 || number > static_cast<long>(regex.group_count())) return false;
    flush();
    t.pieces_.push_back({{}, static_cast<int>(number)});
    return true;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '\\') {
      literal.push_back(c);
      continue;
    }
    if (i + 1 >= n) return fail("bad escape (end of replacement)");
    const char d = text[++i];
    if (d == 'g') {
      if (i + 1 >= n || text[i + 1] != '<') return fail("missing < after \\g");
      const std::size_t close = text.find('>', i + 2);
      if (close == std::string_view::npos) return fail("missing > after \\g<");
      const std::string_view name = text.substr(i + 2, close - (i + 2));
      if (name.empty()) return fail("missing group name");
      long number = -1;
      if (std::all_of(name.begin(), name.end(), regex_is_digit)) {
        // The length limit keeps std::stol from throwing on a number out of range.
        number = name.size() > 6 ? -1 : std::stol(std::string(name));
      } else {
        number = regex.group_number(name);
        if (number < 0) return fail("unknown group name '" + std::string(name) + "'");
      }
      if (!add_group(number)) return fail("invalid group reference " + std::string(name));
      i = close;
    } else if (d == '0') {
      // \0 and \0oo: an octal character code.
      int value = 0, digits = 0;
      while (digits < 2 && i + 1 < n && is_octal(text[i + 1])) value = value * 8 + (text[++i] - '0'), ++digits;
      // "\012" gives 10, a line feed; "\08" gives a zero character, and the 8 follows as plain
      // text.
      utf8_append(literal, static_cast<char32_t>(value));
    } else if (regex_is_digit(d)) {
      // Three octal digits make a character code; otherwise one or two digits name a group.
      if (i + 2 < n && is_octal(d) && is_octal(text[i + 1]) && is_octal(text[i + 2])) {
        // "\101" is 64 + 0 + 1 = 65, "A", whatever groups exist. "\400" is 256 and fails.
        const int value = (d - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0');
        if (value > 0377) return fail("octal escape out of range");
        utf8_append(literal, static_cast<char32_t>(value));
        i += 2;
      } else {
        long number = d - '0';
        // Two digits are always taken together: with three groups "\12" fails instead of meaning
        // group 1 followed by "2".
        if (i + 1 < n && regex_is_digit(text[i + 1])) number = number * 10 + (text[++i] - '0');
        if (!add_group(number)) return fail("invalid group reference " + std::to_string(number));
      }
    } else if (d == '\\') {
      literal.push_back('\\');
    } else if (d == 'n') {
      literal.push_back('\n');
    } else if (d == 't') {
      literal.push_back('\t');
    } else if (d == 'r') {
      literal.push_back('\r');
    } else if (d == 'f') {
      literal.push_back('\f');
    } else if (d == 'v') {
      literal.push_back('\v');
    } else if (d == 'a') {
      literal.push_back('\a');
    } else if (is_ascii_letter(d)) {
      // Unknown letter escapes are refused, while a backslash before any other character is kept,
      // so "\." stays "\.".
      return fail(std::string("bad escape \\") + d);
    } else {
      literal.push_back('\\');
      literal.push_back(d);
    }
  }
  flush();
  return t;
}

// Appends to `out` without clearing it, which lets it serve inside a replace_all() replacer.
void ReplacementTemplate::expand(std::string_view subject, const Regex::Match& match, std::string& out) const {
  for (const Piece& p : pieces_) {
    if (p.group < 0) {
      out.append(p.literal);
    } else {
      out.append(match.text(subject, static_cast<std::size_t>(p.group)));
    }
  }
}

}  // namespace vv::util
