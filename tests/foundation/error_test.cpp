/*
 * Checks how errors become HRESULTs and how HRESULTs become text. The first tests cover the number
 * mapping, the helpers that throw and the code reported for a caught exception. The others look up
 * texts by code and language, for the module's own codes, platform codes, HTTP errors and
 * directory service names. The language comes from an explicit argument or else from the locale
 * variables. Codes without a text give an empty string, so many tests check gaps next to known
 * codes.
 */
#include <quorvex/ErrorText.h>
#include <quorvex/ResultCodes.h>

#include "support/test_support.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <set>
#include <vector>
#include <string>

using namespace Velkaro;

namespace {

// Windows language identifiers: 1033 is 0x409, US English, and 1049 is 0x419, Russian.
constexpr unsigned kEnglish = 1033;
constexpr unsigned kRussian = 1049;

TEST(HResultFromWin32, MapsPositiveCodesAndPassesTheRest)
{
    struct Case {
        long code;
        std::uint32_t hr;
    };
    // A positive code keeps its low 16 bits under 0x80070000: 5010 is 0x1392 and gives 0x80071392,
    // and 0x12345 gives 0x80072345. Zero and negative values pass unchanged. The last row goes
    // through int32_t because a 64-bit long would otherwise hold 0x80092004 as a positive number
    // and have it mapped.
    const Case cases[] = {
        {0, 0},
        {5, 0x80070005},
        {5010, 0x80071392},
        {12005, 0x80072EE5},
        {0x12345, 0x80072345},  // only the low 16 bits are kept
        {-1, 0xFFFFFFFF},
        {static_cast<long>(static_cast<std::int32_t>(0x80092004)), 0x80092004},  // an HRESULT already
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hr, static_cast<std::uint32_t>(HResultFromWin32(c.code))) << c.code;
}

TEST(Errors, ThrowHelpersCarryTheCode)
{
    EXPECT_HRESULT(0x80071392, ThrowWin32Error(ERROR_OBJECT_ALREADY_EXISTS));
    // A zero status must not throw; S_OK here stands for a call that returned normally.
    EXPECT_HRESULT(S_OK, ThrowIfStatus(0));
    EXPECT_HRESULT(0x8007000D, ThrowIfStatus(ERROR_INVALID_DATA));
    // The helper reads the thread's last error, so it is set directly before. It is cleared
    // afterwards to keep the value from reaching later tests.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_HRESULT(0x80070005, ThrowLastWin32Error());
    SetLastError(0);
}

// What a generic catch reports. Memory exhaustion is E_OUTOFMEMORY whether
// it arrives as the error object or as std::bad_alloc (the platform's
// allocators throw the error object with that code; ours throw bad_alloc),
// so a send or a page reports the same code for the same condition. Every
// other foreign exception is E_FAIL, including the length errors of the
// standard containers.
TEST(Errors, HResultOfTheExceptionBeingHandled)
{
    // The code has to be asked for inside the handler, while the exception is still current. A
    // thrower that throws nothing yields 0, which no row expects, so it shows up as a failure.
    auto of = [](const std::function<void()>& thrower) {
        try {
            thrower();
        } catch (...) {
            return static_cast<std::uint32_t>(HResultFromCurrentException());
        }
        return 0u;
    };
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::uint32_t hr;
    };
    // An error object keeps its code even when that is a success code: S_FALSE comes back as 1.
    // The length_error row asks for one element more than `max_size()`, which the vector refuses
    // before it allocates.
    const Case cases[] = {
        {"error object", [] { ThrowHResult(PKI::OCSP::kNonceMismatch); }, 0xC2110120},
        {"error object with a success code", [] { throw CAtlException(S_FALSE); }, 1},
        {"error object for memory", [] { ThrowHResult(E_OUTOFMEMORY); }, 0x8007000E},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 0x8007000E},
        {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, 0x8007000E},
        {"length_error", [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }, 0x80004005},
        {"runtime_error", [] { throw std::runtime_error("x"); }, 0x80004005},
        {"not an exception class", [] { throw 42; }, 0x80004005},
    };
    for (const auto& c : cases)
        EXPECT_EQ(of(c.thrower), c.hr) << c.what;
}

using qvtest::LocaleEnv;

TEST(GetErrorText, ModuleTextsInBothLanguagesWithoutLineBreak)
{
    EXPECT_EQ(L"Specified OCSP responder prohibited by group policy",
              GetErrorText(PKI::OCSP::kResponderProhibited, kEnglish));
    EXPECT_EQ(L"Указанная служба OCSP запрещена групповой политикой",
              GetErrorText(PKI::OCSP::kResponderProhibited, kRussian));
    EXPECT_EQ(L"The values of OCSP-request's and response's \"Nonce\" extensions are not equal.",
              GetErrorText(PKI::OCSP::kNonceMismatch, kEnglish));
    // Only CR and LF are cut: the blank before them stays.
    EXPECT_EQ(L"Значение поля \"NextUpdate\" OCSP-ответа меньше значения \"ThisUpdate\" ",
              GetErrorText(PKI::OCSP::kNextUpdateBeforeThisUpdate, kRussian));

    // The names stand for the numbers callers have always seen.
    const std::uint32_t codes[] = {0xC2110100, 0xC2110101, 0xC2110102, 0xC2110103, 0xC2110104, 0xC2110110,
                                   0xC2110111, 0xC2110120, 0xC2110121, 0xC2110122, 0xC2110123, 0xC2110124,
                                   0xC2110125, 0xC2110126, 0xC2110127, 0xC2110128};
    // Both lists are compared index by index, so their order matters as well as their values. The
    // sizes are asserted first to keep the loop inside both arrays.
    ASSERT_EQ(std::size(codes), std::size(PKI::OCSP::kModuleResultCodes));
    for (std::size_t i = 0; i < std::size(codes); ++i)
        EXPECT_EQ(MakeHResult(codes[i]), PKI::OCSP::kModuleResultCodes[i]) << i;
    EXPECT_EQ(PKI::OCSP::kCertificateRevoked, PKI::OCSP::kCertificateRevoked);

    // One set collects the texts of both languages, so 16 codes must give 32 different strings. A
    // Russian lookup that fell back to English would be caught as a duplicate.
    std::set<std::wstring> seen;
    for (const HRESULT code : PKI::OCSP::kModuleResultCodes) {
        for (unsigned lang : {kEnglish, kRussian}) {
            const auto text = GetErrorText(code, lang);
            EXPECT_FALSE(text.empty()) << std::hex << code << " " << std::dec << lang;
            EXPECT_EQ(std::wstring::npos, text.find_first_of(L"\r\n")) << std::hex << code;
            EXPECT_TRUE(seen.insert(text).second) << "duplicate text for " << std::hex << code;
        }
    }
    // Codes of the facility without a row have no text.
    for (std::uint32_t code : {0xC2110105u, 0xC21100FFu, 0xC2110129u})
        EXPECT_EQ(L"", GetErrorText(MakeHResult(code), kEnglish)) << std::hex << code;
}

TEST(GetErrorText, LanguageFollowsTheLocale)
{
    const auto hr = PKI::OCSP::kCertificateRevoked;
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> env;
        const wchar_t* text;
    };
    // The rows fix the order of precedence: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG. In a
    // LANGUAGE list the first entry decides, so "en:ru" gives English even with a Russian LANG. A
    // locale that is neither language, such as fr_FR, reads English.
    const Case cases[] = {
        {{}, L"Certificate is revoked"},
        {{{"LANG", "ru_RU.UTF-8"}}, L"Сертификат отозван"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, L"Сертификат отозван"},
        {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "C"}}, L"Certificate is revoked"},
        {{{"LC_ALL", "ru_RU"}, {"LC_MESSAGES", "de_DE"}}, L"Сертификат отозван"},
        {{{"LANGUAGE", "ru:en"}, {"LC_ALL", "en_US"}}, L"Сертификат отозван"},
        {{{"LANGUAGE", "en:ru"}, {"LANG", "ru_RU"}}, L"Certificate is revoked"},
        {{{"LANGUAGE", ""}, {"LANG", "ru_RU"}}, L"Сертификат отозван"},  // empty counts as unset
        {{{"LANG", "fr_FR"}}, L"Certificate is revoked"},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so each case is looked up under its own variables.
        LocaleEnv env(c.env);
        EXPECT_EQ(c.text, GetErrorText(hr));
        // An explicit language wins over the locale.
        EXPECT_EQ(L"Certificate is revoked", GetErrorText(hr, kEnglish));
        EXPECT_EQ(L"Сертификат отозван", GetErrorText(hr, kRussian));
    }
}

// The primary language decides: every Russian sub-language reads Russian,
// a language that merely shares bits with it does not.
TEST(GetErrorText, RussianSubLanguages)
{
    const auto hr = PKI::OCSP::kCertificateRevoked;
    // The primary language is the low ten bits: 0x419, 0x819 and 0x1019 all reduce to 0x19. In the
    // second list 0x422 gives 0x22 and 0x418 gives 0x18, which are other languages and read
    // English.
    for (unsigned id : {0x419u, 0x819u, 0x19u, 0x1019u})
        EXPECT_EQ(L"Сертификат отозван", GetErrorText(hr, id)) << std::hex << id;
    for (unsigned id : {0x409u, 0x422u, 0x423u, 0x418u, 0x1Au})
        EXPECT_EQ(L"Certificate is revoked", GetErrorText(hr, id)) << std::hex << id;
}

TEST(GetErrorText, PlatformCodes)
{
    struct Case {
        std::uint32_t hr;
        const wchar_t* english;
    };
    const Case cases[] = {
        {0x80004005, L"Unspecified error"},
        {0x80070057, L"The parameter is incorrect."},
        {0x80070005, L"Access is denied."},
        {5, L"Access is denied."},  // a bare Win32 number reads the same
        {0x80070002, L"The system cannot find the file specified."},
        {0x80071392, L"The object already exists."},
        {0x8007000E, L"Not enough memory resources are available to complete this operation."},
        {0x80040007, L"Uninitialized object"},
        {0x80092004, L"Cannot find object or property."},
        {0x80092010, L"The certificate is revoked."},
        {0x80093103, L"ASN1 corrupted data."},
        {0x800B0109,
         L"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
         L"provider."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.english, GetErrorText(MakeHResult(c.hr), kEnglish)) << std::hex << c.hr;
        // The Russian text is not compared word for word; it has to exist and differ from the
        // English one, which rules out a silent fallback.
        const auto ru = GetErrorText(MakeHResult(c.hr), kRussian);
        EXPECT_FALSE(ru.empty()) << std::hex << c.hr;
        EXPECT_NE(ru, c.english) << std::hex << c.hr;
    }
    // The constants the library throws have texts.
    for (HRESULT hr : {E_FAIL, E_INVALIDARG, E_OUTOFMEMORY, XACT_E_WRONGSTATE, OLE_E_BLANK, CRYPT_E_INVALID_INDEX,
                       CRYPT_E_NOT_FOUND, CRYPT_E_SIGNER_NOT_FOUND, CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_CORRUPT,
                       CRYPT_E_ASN1_EOD, CRYPT_E_ASN1_LARGE, NTE_BAD_ALGID, NTE_BAD_SIGNATURE, CERT_E_UNTRUSTEDROOT,
                       CERT_E_CHAINING, CERT_E_EXPIRED, CERT_E_CRITICAL, CERT_E_WRONG_USAGE, TRUST_E_FAIL,
                       CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK, HResultFromWin32(ERROR_MORE_DATA),
                       HResultFromWin32(ERROR_INVALID_DATA), HResultFromWin32(ERROR_HANDLE_EOF),
                       HResultFromWin32(ERROR_UNSUPPORTED_TYPE)})
        EXPECT_FALSE(GetErrorText(hr, kEnglish).empty()) << std::hex << static_cast<std::uint32_t>(hr);
}

TEST(GetErrorText, HttpErrorsAreFoundByTheirBareNumber)
{
    // 0x80072EE5 is HResultFromWin32(12005): the system table has no text,
    // the HTTP table is asked with 12005.
    EXPECT_EQ(L"The URL is invalid", GetErrorText(MakeHResult(0x80072EE5), kEnglish));
    EXPECT_EQ(L"The operation timed out", GetErrorText(HResultFromWin32(12002), kEnglish));
    // The bare number and its HRESULT form, 0x80072EE2, lead to the same text.
    EXPECT_EQ(L"The operation timed out", GetErrorText(12002, kEnglish));
    EXPECT_EQ(L"Время ожидания операции истекло", GetErrorText(HResultFromWin32(12002), kRussian));
    for (long n : {12002, 12005, 12006, 12007, 12015, 12029, 12030, 12038, 12044, 12045, 12152, 12157, 12175})
        EXPECT_FALSE(GetErrorText(HResultFromWin32(n), kEnglish).empty()) << n;
    // 12003 lies among the known HTTP errors but has no row, so the answer is empty and not a
    // neighbour's text.
    EXPECT_EQ(L"", GetErrorText(HResultFromWin32(12003), kEnglish));
}

TEST(GetErrorText, DirectoryServiceNames)
{
    // The text is the constant's symbolic name and does not depend on the language: asking in
    // Russian for 0x80005014 still gives the name. The codes between 0x80005010 and 0x80005014,
    // and the one after, have none.
    EXPECT_EQ(L"E_ADS_BAD_PATHNAME", GetErrorText(MakeHResult(0x80005000)));
    EXPECT_EQ(L"E_ADS_COLUMN_NOT_SET", GetErrorText(MakeHResult(0x80005010)));
    EXPECT_EQ(L"E_ADS_INVALID_FILTER", GetErrorText(MakeHResult(0x80005014), kRussian));
    for (std::uint32_t hr : {0x80005011u, 0x80005012u, 0x80005013u, 0x80005015u})
        EXPECT_EQ(L"", GetErrorText(MakeHResult(hr))) << std::hex << hr;
}

TEST(GetErrorText, UnknownCodesAreEmpty)
{
    // An unknown code gives an empty string, not a generic message, so a caller can tell that
    // there is no text. The list mixes several facilities with 0xFFFF, a bare number.
    for (std::uint32_t hr : {0x80041234u, 0xC2101234u, 0x8000FFFEu, 0x0000FFFFu, 0x800E0001u})
        EXPECT_EQ(L"", GetErrorText(MakeHResult(hr), kEnglish)) << std::hex << hr;
}

}  // namespace
