/*
 * Runs the vocabulary and cleanup-rule parsers on the editor's text and passes only their error
 * lists to a shared formatter, which makes one line of them.
 */
#include "veltrinvoice/app/settings/settings_notes.h"

#include <algorithm>

#include "veltrinvoice/text/cleanup.h"
#include "veltrinvoice/text/vocabulary.h"

namespace vv::app {

namespace {
constexpr std::size_t kShownProblems = 3;
}

std::string problem_note(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::string note = "\u26A0 ";
  const std::size_t shown = std::min(problems.size(), kShownProblems);
  for (std::size_t i = 0; i < shown; ++i) {
    // Goes before each problem but the first; with five problems, the last two are dropped without
    // a mark.
    if (i > 0) note += "  \u00B7  ";
    note += problems[i];
  }
  return note;
}

std::string vocab_problem_note(std::string_view terms_text) {
  return problem_note(vocabulary::parse_terms(terms_text).errors);
}

std::string cleanup_rules_problem_note(std::string_view rules_text) {
  return problem_note(cleanup::parse_custom_rules(rules_text).errors);
}

}  // namespace vv::app
