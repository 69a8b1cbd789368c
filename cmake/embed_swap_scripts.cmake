# Writes a header that holds the swap helper scripts as string literals, so the program carries
# the very files that sit in the source tree. Run with -DOUT=<header> -DPOSIX=<swap.sh>
# -DPOWERSHELL=<swap.ps1>.
set(_delim "VVSWAPSCRIPT")
set(_text "// Generated from update/swap.sh and update/swap.ps1; edit those files.\n#pragma once\n#include <string_view>\n\nnamespace vv::selfupdate::detail {\n")
foreach(_pair "SWAP_SH;${POSIX}" "SWAP_PS1;${POWERSHELL}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  file(READ "${_file}" _body)
  string(FIND "${_body}" ")${_delim}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} holds the literal's end marker )${_delim}\"")
  endif()
  string(APPEND _text "inline constexpr std::string_view ${_name} = R\"${_delim}(${_body})${_delim}\";\n")
endforeach()
string(APPEND _text "}  // namespace vv::selfupdate::detail\n")
# Rewritten only when it changes, so a touched script does not rebuild more than it must.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
