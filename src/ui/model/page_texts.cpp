// The page texts: the table in Russian, as the pages have always shown it,
// and in English beside it, chosen by the rule the error texts follow.
#include "ui/model/page_internal.h"

#include "base/utf.h"
#include "foundation/texts.h"

#include <algorithm>
#include <iterator>

namespace Velkaro::PKI::OCSP::UI {
namespace {

// Looks up the fixed texts and icon descriptions of the pages in two constant tables that hold
// Russian and English side by side. A language id is first reduced to one of two values, which
// then picks the column. Page texts are found by a binary search on their number, icon rows by the
// position of the enum value. The helpers in Detail build on these lookups: one fills a count into
// a text, another packs the tag that later leads from a row back to its value. Nothing here
// changes at run time, and the pointers returned refer to literals, so they stay valid for the
// whole program.
struct PageTextRow {
    // Must rise from row to row in kTexts, because PageText searches by halving and could miss a
    // row out of order. A new text goes at its sorted place; the last row uses 300, which follows
    // 275.
    unsigned number;
    const wchar_t* russian;
    const wchar_t* english;
};

// Sorted by number.
constexpr PageTextRow kTexts[] = {
    {202, L"OCSP-запрос", L"OCSP request"},
    {203, L"<Все>", L"<All>"},
    {204, L"Только свойства", L"Properties only"},
    {205, L"Только расширения", L"Extensions only"},
    {206, L"Только критические расширения", L"Critical extensions only"},
    {207, L"Версия", L"Version"},
    {210, L"Файл успешно сохранен.", L"The file was saved."},
    {211, L"Ошибка", L"Error"},
    {212, L"Сертификат автора подписи запроса", L"Certificate of the request's signer"},
    {213, L"Сертификат службы OCSP", L"Certificate of the OCSP service"},
    {216, L"Автор запроса", L"Requestor"},
    {218, L"Алгоритм хэширования", L"Hash algorithm"},
    {219, L"Velkaro OCSP Client", L"Velkaro OCSP Client"},
    {220, L"OCSP-ответ", L"OCSP response"},
    {221, L"Хэш имени издателя", L"Issuer name hash"},
    {222, L"Хэш ключа издателя", L"Issuer key hash"},
    {223, L"Серийный номер сертификата", L"Certificate serial number"},
    {224, L"Запросы: %d", L"Requests: %d"},
    {225, L"Действителен", L"Good"},
    {226, L"Неизвестен", L"Unknown"},
    {227, L"Сертификаты", L"Certificates"},
    {229, L"Верна", L"Valid"},
    {230, L"Не верна", L"Not valid"},
    {231, L"Сертификат подписи не найден", L"Signing certificate not found"},
    {232, L"Подпись", L"Signature"},
    {233, L"Алгоритм подписи", L"Signature algorithm"},
    {234, L"Отозван", L"Revoked"},
    {235, L"Статус OCSP-ответа", L"OCSP response status"},
    {236, L"ThisUpdate", L"ThisUpdate"},
    {237, L"OCSP-запрос в кодировке DER (*%)\n*%\nOCSP-запрос в кодировке BASE64 (*%)\n*%\n\n",
     L"OCSP request in DER encoding (*%)\n*%\nOCSP request in BASE64 encoding (*%)\n*%\n\n"},
    {238, L"OCSP-ответ в кодировке DER (*%)\n*%\nOCSP-ответ в кодировке BASE64 (*%)\n*%\n\n",
     L"OCSP response in DER encoding (*%)\n*%\nOCSP response in BASE64 encoding (*%)\n*%\n\n"},
    {239, L"NextUpdate", L"NextUpdate"},
    {240, L"Идентификатор службы OCSP", L"OCSP service identifier"},
    {259, L"Время подписи", L"Time of signing"},
    {260, L"Тип ответа", L"Response type"},
    {261, L"Успешный", L"Successful"},
    {262, L"Неправильный запрос", L"Malformed request"},
    {263, L"Запрос не обработан из-за внутренней ошибки", L"The request was not processed because of an internal error"},
    {264, L"Сервис временно не может ответить, попробуйте позже",
     L"The service cannot answer at the moment, try again later"},
    {265, L"Запрос должен быть подписан", L"The request must be signed"},
    {266, L"Отправитель запроса не уполномочен осуществлять такой запрос",
     L"The sender is not authorized to make this request"},
    {267, L"Ошибка при обработке CRL", L"Error while processing a CRL"},
    {268, L"Ответы: %d", L"Responses: %d"},
    {269, L"Запросы", L"Requests"},
    {270, L"Ответы", L"Responses"},
    {271, L"Запрос #%d", L"Request #%d"},
    {272, L"Ответ #%d", L"Response #%d"},
    {273, L"Статус сертификата", L"Certificate status"},
    {274, L"Верна, но сертификат не корректен", L"Valid, but the certificate is not correct"},
    {275, L"Невозможно проверить полномочия службы на подпись данного ответа, т.к. сертификат службы не найден",
     L"The service's authority to sign this response cannot be checked, because the service certificate was not "
     L"found"},
    {Detail::kTextRevocationUncheckedOffline, L"отзыв не проверен без сети", L"revocation not checked offline"},
};

// One icon's row carries no key of its own: its position in kIcons must equal the FieldIcon value.
// Inserting or moving a row without the same change in the enum shifts the name and meaning of the
// icons after it. The array's fixed size rejects a surplus row at compile time, but a missing one
// would leave null pointers at the end.
struct IconRow {
    const char* name;
    const wchar_t* russian;
    const wchar_t* english;
};

// In the order of FieldIcon.
constexpr IconRow kIcons[kFieldIconCount] = {
    {"IconProperty", L"поле", L"a field"},
    {"IconExtension", L"расширение", L"an extension"},
    {"IconCriticalExtension", L"критическое расширение", L"a critical extension"},
    {"IconSignatureValid", L"подпись верна", L"a signature that verified"},
    {"IconSignatureInvalid", L"подпись не верна или не проверена",
     L"a signature that did not verify or could not be checked"},
    {"IconCertificate", L"сертификат", L"a certificate"},
    {"IconRequestGroup", L"группа запросов", L"the group of the single requests"},
    {"IconRequest", L"запрос", L"a single request"},
    {"IconResponseGood", L"ответ: действителен и проверен", L"a single response, good and verified"},
    {"IconResponseBad", L"ответ: отозван или не прошел проверку", L"a single response, revoked or failed"},
    {"IconResponseDoubtful", L"ответ: неизвестен или проверен не полностью",
     L"a single response, unknown or not fully checked"},
    {"IconResponseGroupDoubtful", L"группа ответов: есть сомнительные, нет плохих",
     L"the group of the single responses: some doubtful, none bad"},
    {"IconResponseGroupBad", L"группа ответов: есть плохие", L"the group of the single responses: at least one bad"},
    {"IconResponseGroupGood", L"группа ответов: все действительны", L"the group of the single responses: all good"},
};

bool Russian(unsigned languageId) noexcept { return PageLanguage(languageId) == 1049; }

}  // namespace

// Whatever id comes in, the result is 1049 (Russian) or 1033 (US English); a language that is not
// taken for Russian gets English.
unsigned PageLanguage(unsigned languageId)
{
    return Texts::LanguageOf(languageId) == Texts::Language::Russian ? 1049 : 1033;
}

// An unknown number yields an empty text rather than null, so callers can append the result or
// build a std::wstring from it without a check.
const wchar_t* PageText(unsigned number, unsigned languageId)
{
    // Finds the first row whose number is not below the one asked for, which need not be equal:
    // 208 lands on the row of 210.
    const auto* it = std::lower_bound(std::begin(kTexts), std::end(kTexts), number,
                                      [](const PageTextRow& row, unsigned n) { return row.number < n; });
    // The end test has to come first, since a number above 300 leaves no row to read.
    if (it == std::end(kTexts) || it->number != number)
        return L"";
    return Russian(languageId) ? it->russian : it->english;
}

const wchar_t* FieldIconMeaning(FieldIcon icon, unsigned languageId)
{
    const auto i = static_cast<int>(icon);
    // The enum value is used as an array index, so one outside the table, negative or too large,
    // is turned away before the access.
    if (i < 0 || i >= kFieldIconCount)
        return L"";
    return Russian(languageId) ? kIcons[i].russian : kIcons[i].english;
}

const char* FieldIconName(FieldIcon icon)
{
    const auto i = static_cast<int>(icon);
    return i >= 0 && i < kFieldIconCount ? kIcons[i].name : "";
}

namespace Detail {

// Replaces only the first "%d" by plain search, not by printf formatting, so other percent signs
// in a text do no harm and a text without the mark comes back unchanged. Text 224 in English with
// n = 3 gives "Requests: 3".
std::wstring FormatNumbered(unsigned number, long n, unsigned languageId)
{
    std::wstring text = PageText(number, languageId);
    if (const auto at = text.find(L"%d"); at != std::wstring::npos)
        text.replace(at, 2, std::to_wstring(n));
    return text;
}

std::wstring HexDisplayText(ASN1::CBytes bytes)
{
    return ToWide(CBlob(bytes).writeToHexString(1));
}

// OnSelectionChanged takes the tag apart with the same 0xFFFF mask and the same font bit, so both
// places must change together. Index 5 in fixed pitch becomes 5 | kFixedPitchTag; the font bit has
// to lie above the low 16 bits to keep clear of the index.
std::uintptr_t ValueTag(std::size_t index, bool fixedPitch) noexcept
{
    return (static_cast<std::uintptr_t>(index) & 0xFFFFu) | (fixedPitch ? kFixedPitchTag : 0);
}

}  // namespace Detail
}  // namespace Velkaro::PKI::OCSP::UI
