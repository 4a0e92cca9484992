#include <quorvex/ErrorText.h>

#include "foundation/texts.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

namespace Velkaro {

namespace {

bool StartsWithRu(const char* value) noexcept { return value[0] == 'r' && value[1] == 'u'; }

// The user's language as the C library's message catalogues would choose
// it: the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and
// not empty decides (LANGUAGE by the first entry of its list).
Texts::Language UserLanguage() noexcept
{
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return StartsWithRu(value) ? Texts::Language::Russian : Texts::Language::English;
    }
    return Texts::Language::English;
}

}  // namespace

Texts::Language Texts::LanguageOf(unsigned languageId) noexcept
{
    if (languageId == 0)
        return UserLanguage();
    // The primary language decides, so 1049 and the other Russian
    // sub-languages read Russian; the tables know no third language, and
    // anything else falls back to English as the neutral search would.
    return (languageId & 0x3FFu) == 0x19u ? Texts::Language::Russian : Texts::Language::English;
}

std::wstring GetErrorText(HRESULT hr)
{
    return GetErrorText(hr, 0);
}

// The sources are asked in the platform's order of preference. Of the
// platform's message modules only this module's own table and stand-ins for
// the system and HTTP tables exist here: the message queueing table
// (facility 14), the time-stamp client's table (facility 0x210, a sibling
// module not present), the network messages (2100..2999), the directory
// service and internet-client tables, and the directory-service client's
// extended error have no source, so those steps find nothing.
std::wstring GetErrorText(HRESULT hr, unsigned languageId)
{
    const auto code = static_cast<std::uint32_t>(hr);
    const auto facility = (code >> 16) & 0x1FFFu;
    const auto language = Texts::LanguageOf(languageId);

    const wchar_t* text = nullptr;
    if (facility == 0x211)
        text = Texts::ModuleText(code, language);
    if (text == nullptr)
        text = Texts::SystemText(code, language);
    if (text == nullptr)
        text = Texts::WinHttpText(code & 0xFFFFu, language);
    if (text == nullptr)
        text = Texts::DirectoryServiceName(code);
    if (text == nullptr)
        return {};

    constexpr std::size_t kMaxText = 1023;
    std::wstring_view view(text);
    view = view.substr(0, kMaxText);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n'))
        view.remove_suffix(1);
    try {
        return std::wstring(view);
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }
}

}  // namespace Velkaro
