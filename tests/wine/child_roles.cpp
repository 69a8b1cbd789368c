// The extra processes the Windows tests need, played by this same program:
//   --child <role> [arguments]
#include <windows.h>

#include <string>
#include <string_view>

int run_child_role(int argc, wchar_t** argv) {
  const std::wstring_view role = argv[2];
  (void)argc;
  if (role == L"exit-code") return argc > 3 ? _wtoi(argv[3]) : 0;
  return 97;  // an unknown role
}
