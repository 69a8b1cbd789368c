#pragma once
// Pure helpers behind the settings window's editor notes: the cleanup rules editor and the
// vocabulary editor validate what the user types on every edit and show the first problems
// under the editor.
#include <string>
#include <string_view>
#include <vector>

namespace vv::app {

// "⚠ " followed by the first three problems joined by "  ·  ", or empty when there are none.
std::string problem_note(const std::vector<std::string>& problems);

// The note under the vocabulary editor for its current text (parse_terms' problems).
std::string vocab_problem_note(std::string_view terms_text);

// The note under the custom rules editor for its current text (parse_custom_rules' problems).
std::string cleanup_rules_problem_note(std::string_view rules_text);

}  // namespace vv::app
