// The module's message table: the texts of its own result codes, in English
// (1033) and Russian (1049). The wording is part of the module's interface:
// callers and administrators match on it, so it stays as shipped, spelling
// included.
#include "foundation/texts.h"

#include <quorvex/ResultCodes.h>

#include <algorithm>
#include <iterator>

namespace Velkaro::Texts {

namespace {

// Rows stand in ascending order of id, because ModuleText finds them by binary search; a new code
// goes in at its sorted place, not simply at the end. Each text ends in a line break that
// GetErrorText strips, but it strips only CR and LF, so a blank before the break reaches the
// caller.
constexpr Message kModuleMessages[] = {
    {0xC2110100, L"HTTP error occurred during sending request\r\n",
     L"При попытке отправки запроса возникла ошибка HTTP\r\n"},
    {0xC2110101, L"Specified authentication type prohibited by group policy\r\n",
     L"Указанный тип аутентификации запрещен групповой политикой\r\n"},
    {0xC2110102, L"Specified proxy authentication type prohibited by group policy\r\n",
     L"Указанный тип аутентификации прокси-сервера запрещен групповой политикой\r\n"},
    {0xC2110103, L"Specified OCSP responder prohibited by group policy\r\n",
     L"Указанная служба OCSP запрещена групповой политикой\r\n"},
    {0xC2110104, L"Encountered extension (AcceptableTypes or Nonce) prohibited by group policy\r\n",
     L"Встречено расширение (AcceptableTypes или Nonce), запрещенное групповой политикой\r\n"},
    {0xC2110110, L"Signed OCSP requests prohibited by group policy\r\n",
     L"Подписанные OCSP-запросы запрещены политикой\r\n"},
    {0xC2110111, L"Unsigned OCSP requests prohibited by group policy\r\n",
     L"Неподписанные OCSP-запросы запрещены политикой\r\n"},
    {0xC2110120, L"The values of OCSP-request's and response's \"Nonce\" extensions are not equal.\r\n",
     L"Поля \"Nonce\" OCSP-запроса и ответа не совпадают\r\n"},
    {0xC2110121, L"The URL of OCSP service is not specified\r\n",
     L"Не задан адрес службы OCSP\r\n"},
    {0xC2110122, L"OCSP-response is expired by ProducedAt or by NextUpdate\r\n",
     L"OCSP-ответ просрочен по значению поля \"ProducedAt\" или \"NextUpdate\"\r\n"},
    {0xC2110123, L"ThisUpdate value of single response is expired\r\n",
     L"Значение поля \"ThisUpdate\" OCSP-ответа просрочено\r\n"},
    // The blank before the line break has always been there; keep it.
    {0xC2110124, L"NextUpdate value of single response is less than ThisUpdate\r\n",
     L"Значение поля \"NextUpdate\" OCSP-ответа меньше значения \"ThisUpdate\" \r\n"},
    {0xC2110125, L"OCSP-response does not contain requested certificate status\r\n",
     L"В OCSP-ответе не найден запрашиваемый статус сертификата\r\n"},
    {0xC2110126, L"Certificate is revoked\r\n",
     L"Сертификат отозван\r\n"},
    {0xC2110127, L"Certificate status is unknown\r\n",
     L"Статус сертификат не известен\r\n"},
    {0xC2110128, L"OCSP-response is unsuccessfull\r\n",
     L"Получен OCSP-ответ с ошибкой\r\n"},
};

// Ids compare as unsigned 32-bit values. A row out of order stops the build here; otherwise the
// binary search could miss codes that are in the table.
static_assert(std::ranges::is_sorted(kModuleMessages, {}, &Message::id));

// Every named code has both its texts, and every text a name.
constexpr bool EveryCodeHasItsTexts()
{
    // The loop below only goes from codes to rows. With distinct codes, equal counts also rule out
    // a row that no code names.
    if (std::size(PKI::OCSP::kModuleResultCodes) != std::size(kModuleMessages))
        return false;
    for (const HRESULT code : PKI::OCSP::kModuleResultCodes) {
        // HRESULT is signed and these codes are negative, so the cast gives them the unsigned form
        // in which the ids are written.
        const auto it = std::ranges::find(kModuleMessages, static_cast<std::uint32_t>(code), &Message::id);
        // The end test comes first, since the later ones dereference the row. A null pointer and
        // an empty string both count as a missing text.
        if (it == std::end(kModuleMessages) || !it->english || !*it->english || !it->russian || !*it->russian)
            return false;
    }
    return true;
}
static_assert(EveryCodeHasItsTexts(), "a named result code lacks its English or Russian text");

}  // namespace

// Returns a pointer to a string literal, which the caller must not free, or null for an unlisted
// code; GetErrorText then goes on to the system texts.
const wchar_t* ModuleText(std::uint32_t hr, Language language) noexcept
{
    const auto it = std::ranges::lower_bound(kModuleMessages, hr, {}, &Message::id);
    // lower_bound gives the first id not below hr, which need not be equal: 0xC2110105 lands on
    // the row 0xC2110110 and yields null. Above 0xC2110128 there is no row to read, so the end is
    // tested first.
    if (it == std::end(kModuleMessages) || it->id != hr)
        return nullptr;
    return language == Language::Russian ? it->russian : it->english;
}

}  // namespace Velkaro::Texts
