#pragma once
// Shell-style wildcard matching of whole strings, as fnmatch(3) does with FNM_NOESCAPE and
// without FNM_PATHNAME or FNM_PERIOD: `*` matches any run of bytes ('/' included), `?` any one
// byte, `[...]` one byte of a set (ranges, `!` or `^` to negate, `]` first to name itself); a
// backslash is an ordinary character and a `[` without its `]` matches itself. `casefold`
// compares ASCII letters without regard to case.
#include <string_view>

namespace vv::util {

// The system's fnmatch where there is one, else glob_match_portable.
bool glob_match(std::string_view pattern, std::string_view text, bool casefold = false);

// The same rule without the C library, for systems that have no fnmatch.
bool glob_match_portable(std::string_view pattern, std::string_view text, bool casefold = false);

}  // namespace vv::util
