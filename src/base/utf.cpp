#include "base/utf.h"

#include <quorvex/base/error.h>

namespace Velkaro {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) noexcept { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

[[noreturn]] void ThrowNoTranslation() { ThrowWin32Error(ERROR_NO_UNICODE_TRANSLATION); }

bool IsSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

char32_t CheckScalar(char32_t c, Utf mode)
{
    if (IsScalar(c))
        return c;
    if (mode == Utf::Strict)
        ThrowNoTranslation();
    return kReplacement;
}

// Size of the UTF-8 form of a scalar value (or of U+FFFD for anything else).
std::size_t Utf8Length(char32_t c) noexcept
{
    // Must agree with what PutUtf8 writes, because EncodeUtf8 checks the room with this length
    // first.
    if (!IsScalar(c))
        return 3;
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Writes a scalar value; `out` has room for Utf8Length(c) bytes.
std::size_t PutUtf8(char32_t c, char* out) noexcept
{
    if (!IsScalar(c))
        c = kReplacement;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    // Six bits go into each trailing byte and the rest into the lead: U+20AC becomes E2 82 AC.
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

void AppendUtf8(std::string& out, char32_t c)
{
    char buf[4];
    out.append(buf, PutUtf8(c, buf));
}

// Does no checking of its own: a surrogate passed here would be written out unpaired.
void AppendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The subtraction leaves 20 bits, ten for each half: U+1F600 gives 0xF600, hence D83D
        // DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

// Decodes one character of UTF-8 at s[i], advancing i. An ill-formed
// sequence yields U+FFFD (or throws in strict mode) and advances past its
// maximal subpart only, so the byte that broke it starts the next character.
char32_t NextUtf8(std::string_view s, std::size_t& i, Utf mode)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller guarantees i < s.size(). Bytes are read as unsigned because a signed char would
    // make those from 0x80 up negative and break the range tests.
    const unsigned char b0 = byte(i++);
    if (b0 < 0x80)
        return b0;
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out: they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF end here, with just that one byte
        // consumed.
        if (mode == Utf::Strict)
            ThrowNoTranslation();
        return kReplacement;
    }
    for (std::size_t k = 0; k < need; ++k) {
        const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed: E2 82 41 yields one U+FFFD and then "A". Input that
        // ends in mid-sequence takes the same path.
        if (i >= s.size() || byte(i) < min || byte(i) > max) {
            if (mode == Utf::Strict)
                ThrowNoTranslation();
            return kReplacement;
        }
        c = (c << 6) | (byte(i++) & 0x3F);
    }
    return c;
}

char32_t NextUtf16(std::u16string_view s, std::size_t& i, Utf mode)
{
    const char32_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF)
        return u;
    if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        const char32_t low = s[i++];
        return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    if (mode == Utf::Strict)
        ThrowNoTranslation();
    return mode == Utf::Lossless ? u : kReplacement;
}

// As CheckScalar, on the way to UTF-16: in Lossless mode a lone surrogate
// goes back out as the unit it came in as.
char32_t CheckUnit(char32_t c, Utf mode)
{
    return mode == Utf::Lossless && IsSurrogate(c) ? c : CheckScalar(c, mode);
}

// A conversion to or from UTF-8 cannot keep a surrogate.
Utf Utf8Mode(Utf mode) noexcept { return mode == Utf::Lossless ? Utf::Replace : mode; }

}  // namespace

std::size_t FirstIllFormed(std::string_view utf8) noexcept
{
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        // Only the three bytes EF BF BD decode to U+FFFD whole; an ill-formed
        // sequence of three bytes starts with F0..F4.
        if (NextUtf8(utf8, i, Utf::Replace) == kReplacement && !(i - at == 3 && utf8[at] == '\xEF'))
            return at;
    }
    return kWellFormed;
}

std::size_t FirstIllFormed(std::u16string_view utf16) noexcept
{
    for (std::size_t i = 0; i < utf16.size();) {
        const std::size_t at = i;
        if (IsSurrogate(NextUtf16(utf16, i, Utf::Lossless)))
            return at;
    }
    return kWellFormed;
}

std::string ToUtf8(std::wstring_view text, Utf mode)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text)
        AppendUtf8(out, CheckScalar(static_cast<char32_t>(w), Utf8Mode(mode)));
    return out;
}

std::string ToUtf8(std::u16string_view text, Utf mode)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        AppendUtf8(out, NextUtf16(text, i, Utf8Mode(mode)));
    return out;
}

std::wstring ToWide(std::string_view utf8, Utf mode)
{
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out.push_back(static_cast<wchar_t>(NextUtf8(utf8, i, Utf8Mode(mode))));
    return out;
}

std::wstring ToWide(std::u16string_view utf16, Utf mode)
{
    std::wstring out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size();)
        out.push_back(static_cast<wchar_t>(NextUtf16(utf16, i, mode)));
    return out;
}

std::u16string ToUtf16(std::wstring_view text, Utf mode)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text)
        AppendUtf16(out, CheckUnit(static_cast<char32_t>(w), mode));
    return out;
}

std::u16string ToUtf16(std::string_view utf8, Utf mode)
{
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        AppendUtf16(out, NextUtf8(utf8, i, Utf8Mode(mode)));
    return out;
}

std::size_t EncodeUtf8(std::wstring_view text, char* out, std::size_t capacity) noexcept
{
    std::size_t n = 0;
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        // n never exceeds capacity, so the subtraction cannot wrap, as n plus the length could in
        // principle.
        if (capacity - n < Utf8Length(c))
            break;
        n += PutUtf8(c, out + n);
    }
    return n;
}

}  // namespace Velkaro
