// Display texts of result codes: this module's own codes and the platform
// codes the library reports, in English or Russian.
#pragma once

#include <quorvex/base/error.h>

#include <string>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro {

// Display text of a result code (at most 1023 characters, without a
// trailing line break; empty when nothing is known), in the user's language.
std::wstring GetErrorText(HRESULT hr);
// The same in a given language: 1033 (English) or 1049 (Russian); 0 picks
// the user's language from the locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG:
// the first set decides, "ru..." reads Russian). Other language identifiers
// read Russian for any Russian sub-language and English otherwise.
std::wstring GetErrorText(HRESULT hr, unsigned languageId);

}  // namespace Velkaro
#pragma GCC visibility pop
