// UTF-8 and UTF-16 conversions for the Windows implementations: the program's texts are UTF-8,
// the system's wide-character calls take UTF-16. Also the system's error texts and the mapping
// of system errors to the error numbers the seam reports.
#pragma once

#include <string>
#include <string_view>

namespace vmwp::platform::win {

// Invalid sequences become U+FFFD (the system's replacement), never an error.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for a Win32 error code, in lower case and without the trailing period
// and line end ("the system cannot find the file specified").
std::string ErrorText(unsigned long code);

// The nearest C error number (ENOENT, EACCES, ...) for a Win32 error code, so that callers of
// the seam can keep using the C library's texts and tests.
int ToErrno(unsigned long code);

}  // namespace vmwp::platform::win
