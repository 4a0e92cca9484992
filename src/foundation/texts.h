// The text tables behind GetErrorText.
//
// The module's own message table carries its texts exactly as the message
// compiler would (each ending in CR LF); the other tables stand in for the
// platform's message modules, which do not exist here, and hold the codes
// this library throws or shows.
#pragma once

#include <cstdint>

namespace Velkaro::Texts {

enum class Language { English, Russian };

// The language of a language identifier as every text table of the library
// reads it: 0 is the user's (LANGUAGE, LC_ALL, LC_MESSAGES, LANG: the first
// set decides, "ru..." reads Russian), any Russian sub-language Russian,
// anything else English.
Language LanguageOf(unsigned languageId) noexcept;

struct Message {
    std::uint32_t id;
    const wchar_t* english;
    const wchar_t* russian;
};

// Each returns null when the table has no row for the identifier.
// This module's result codes (facility 0x211), keyed by the full HRESULT.
const wchar_t* ModuleText(std::uint32_t hr, Language language) noexcept;
// The platform's own table: HRESULTs by value, Win32 errors by number (also
// reached through their 0x8007xxxx HRESULT form).
const wchar_t* SystemText(std::uint32_t hr, Language language) noexcept;
// The HTTP stack's table, keyed by the bare WinHTTP error number.
const wchar_t* WinHttpText(std::uint32_t number, Language language) noexcept;
// The names of the directory-service errors 0x80005000..0x80005014.
const wchar_t* DirectoryServiceName(std::uint32_t hr) noexcept;

}  // namespace Velkaro::Texts
