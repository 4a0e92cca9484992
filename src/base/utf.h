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
// platform's own converters fail with; a caller that must say where the text
// broke asks FirstIllFormed first.
//
// Lossless mode is for text compared by its 16-bit code units (policy lists
// hold whatever units were written to the registry): between UTF-16 and wide
// strings an unpaired surrogate is kept as its own unit, so UTF-16 converted
// to wide and back is the same units. UTF-8 cannot carry a surrogate, so a
// conversion to or from UTF-8 treats Lossless as Replace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velkaro {

enum class Utf { Replace, Strict, Lossless };

inline constexpr std::size_t kWellFormed = static_cast<std::size_t>(-1);

// The offset (in bytes, or in 16-bit units) at which the first ill-formed
// sequence begins, or kWellFormed.
std::size_t FirstIllFormed(std::string_view utf8) noexcept;
std::size_t FirstIllFormed(std::u16string_view utf16) noexcept;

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
