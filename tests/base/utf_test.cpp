/*
 * Converts between UTF-8, UTF-16 and wide strings and compares the results with literals. By
 * default ill-formed input turns into U+FFFD, while Utf::Strict makes the conversion fail with
 * kNoTranslation; the table of broken UTF-8 checks both modes on the same rows. EncodeUtf8 is
 * tested apart, since it fills a fixed buffer and returns the number of octets used.
 */
#include "base/utf.h"

#include "support/test_support.h"

using namespace Velkaro;

namespace {

constexpr HRESULT kNoTranslation = MakeHResult(0x80070459);

TEST(Strings, RoundTripsEveryEncodingLength)
{
    // One character of each UTF-8 length, and one outside the BMP that
    // needs a surrogate pair in UTF-16.
    const std::wstring wide = L"A\u00E9\u0416\u20AC\U0001F600z";
    const std::string utf8 = "A\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const std::u16string utf16 = u"A\u00E9\u0416\u20AC\xD83D\xDE00z";

    EXPECT_EQ(utf8, ToUtf8(wide));
    EXPECT_EQ(utf8, ToUtf8(std::u16string_view(utf16)));
    EXPECT_EQ(wide, ToWide(utf8));
    EXPECT_EQ(wide, ToWide(std::u16string_view(utf16)));
    EXPECT_EQ(utf16, ToUtf16(wide));
    EXPECT_EQ(utf16, ToUtf16(std::string_view(utf8)));
    // Embedded zeros are characters like any other.
    EXPECT_EQ(std::string("a\0b", 3), ToUtf8(std::wstring_view(L"a\0b", 3)));
}

TEST(Strings, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart)
{
    struct Case {
        const char* name;
        std::string in;
        std::wstring out;
    };
    // E0 cannot be followed by 80, so E0 80 AF breaks into three single octets and three marks. F0
    // 9F is a sound beginning, so it gives one mark, and decoding goes on at C3.
    const Case cases[] = {
        {"lone continuation", "a\x80z", L"a\uFFFDz"},
        {"truncated at end", "a\xE2\x82", L"a\uFFFD"},
        {"truncated before ASCII", "\xE2\x82z", L"\uFFFDz"},
        {"overlong two bytes", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF", L"\uFFFD"},
        {"broken then valid", "\xF0\x9F\xC3\xA9", L"\uFFFD\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, ToWide(c.in)) << c.name;
        EXPECT_HRESULT(kNoTranslation, ToWide(c.in, Utf::Strict)) << c.name;
        EXPECT_HRESULT(kNoTranslation, ToUtf16(std::string_view(c.in), Utf::Strict)) << c.name;
    }
}

TEST(Strings, UnpairedSurrogatesAndNonScalarsAreReplaced)
{
    // The literal is in two pieces because a is a hex digit and would otherwise extend the escape.
    EXPECT_EQ(L"\uFFFDa", ToWide(std::u16string_view(u"\xD800" u"a")));
    EXPECT_EQ(L"a\uFFFD", ToWide(std::u16string_view(u"a\xDC00")));
    EXPECT_EQ(L"\uFFFD\uFFFD", ToWide(std::u16string_view(u"\xDC00\xD800")));
    EXPECT_HRESULT(kNoTranslation, ToUtf8(std::u16string_view(u"\xD800"), Utf::Strict));

    // 0x110000 needs a 32-bit wchar_t. The closing 0 ends the views made from this array.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", ToUtf8(std::wstring_view(bad)));
    EXPECT_EQ(u"\uFFFD\uFFFD", ToUtf16(std::wstring_view(bad)));
    EXPECT_HRESULT(kNoTranslation, ToUtf8(std::wstring_view(bad), Utf::Strict));
}

TEST(Strings, EncodeUtf8CutsOnlyAtCharacterBoundaries)
{
    char buf[8];
    // "\u20AC" takes 3 bytes: with 5 bytes of room only one fits whole.
    EXPECT_EQ(3u, EncodeUtf8(L"\u20AC\u20AC", buf, 5));
    EXPECT_EQ(std::string("\xE2\x82\xAC"), std::string(buf, 3));
    // The character takes 4 octets, so with room for 3 nothing is counted.
    EXPECT_EQ(0u, EncodeUtf8(L"\U0001F600", buf, 3));
    EXPECT_EQ(2u, EncodeUtf8(L"ab", buf, 2));
    EXPECT_EQ(0u, EncodeUtf8(L"ab", buf, 0));
}

}  // namespace
