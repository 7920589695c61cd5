// Windows only: the programs' UTF-8 as the host's calls take it, and back. Shared by
// platform_win32.cpp and safefile/host_win32.cpp.
#pragma once

#include <windows.h>

#include <string>

namespace voxa {

std::wstring wide_from_utf8(const std::string& text);
// Characters the code page cannot show become '?', never a look-alike letter.
std::string multibyte_from_wide(const std::wstring& wide, UINT code_page);
std::string utf8_from_wide(const std::wstring& wide);
// The form every call takes: absolute, and \\?\ where the path is long; short paths as given.
std::wstring host_path(const std::string& path);

}  // namespace voxa
