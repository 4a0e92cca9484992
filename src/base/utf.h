// Conversions between the three Unicode encodings the library meets.
//
// wchar_t is 32 bits here, so a wide string is UTF-32; the 16-bit spelling
// of the exported wide-string methods (char16_t) is UTF-16, and the narrow
// (ANSI) code page is UTF-8. Every conversion between them goes through
// these functions so that ill-formed input is treated the same everywhere.
//
// By default ill-formed input (a broken UTF-8 sequence, an unpaired
// surrogate, a code point above U+10FFFF) becomes U+FFFD, one per maximal
// ill-formed subsequence as Unicode recommends, and nothing is dropped
// silently. In strict mode the conversion throws
// HResultFromWin32(ERROR_NO_UNICODE_TRANSLATION) instead, the code the
// platform's own converters fail with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velkaro {

enum class Utf { Replace, Strict };

std::string ToUtf8(std::wstring_view text, Utf mode = Utf::Replace);
std::string ToUtf8(std::u16string_view text, Utf mode = Utf::Replace);
std::wstring ToWide(std::string_view utf8, Utf mode = Utf::Replace);
std::wstring ToWide(std::u16string_view utf16, Utf mode = Utf::Replace);
std::u16string ToUtf16(std::wstring_view text, Utf mode = Utf::Replace);
std::u16string ToUtf16(std::string_view utf8, Utf mode = Utf::Replace);

// For callers that must not touch the heap (tracing): writes the UTF-8 form
// of `text` into out[0..capacity), whole characters only, ill-formed code
// points as U+FFFD, and returns the number of bytes written. No terminator
// is written. Stops at the first character that does not fit.
std::size_t EncodeUtf8(std::wstring_view text, char* out, std::size_t capacity) noexcept;

}  // namespace Velkaro
