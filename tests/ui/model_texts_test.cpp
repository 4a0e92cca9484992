// The page texts, the language choice and the icons' meanings.
#include "model_support.h"

#include <quorvex/ErrorText.h>

#include <gtest/gtest.h>

#include <set>

namespace qvtest::ui {
namespace {

TEST(PageTexts, RussianTableAsItStands)
{
    const std::pair<unsigned, const wchar_t*> cases[] = {
        {202, L"OCSP-запрос"},
        {203, L"<Все>"},
        {211, L"Ошибка"},
        {219, L"Velkaro OCSP Client"},
        {224, L"Запросы: %d"},
        {236, L"ThisUpdate"},
        {237, L"OCSP-запрос в кодировке DER (*%)\n*%\nOCSP-запрос в кодировке BASE64 (*%)\n*%\n\n"},
        {264, L"Сервис временно не может ответить, попробуйте позже"},
        {274, L"Верна, но сертификат не корректен"},
        {275, L"Невозможно проверить полномочия службы на подпись данного ответа, т.к. сертификат службы не найден"},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(std::wstring(UI::PageText(number, 1049)), text) << number;
}

TEST(PageTexts, EnglishTableHoldsEveryNumberOfTheRussianOne)
{
    // The range takes in unused numbers too: a number without a text must be empty in both tables,
    // and %d must stand in both texts or in neither, so that the same count can be formatted into
    // either language.
    for (unsigned number = 200; number < 400; ++number) {
        const std::wstring russian = UI::PageText(number, 1049);
        const std::wstring english = UI::PageText(number, 1033);
        EXPECT_EQ(russian.empty(), english.empty()) << number;
        EXPECT_EQ(russian.find(L"%d") != std::wstring::npos, english.find(L"%d") != std::wstring::npos) << number;
    }
    EXPECT_EQ(std::wstring(UI::PageText(272, 1033)), L"Response #%d");
    EXPECT_EQ(std::wstring(UI::PageText(219, 1033)), L"Velkaro OCSP Client");
    // A gap inside the range and a number outside it both give an empty string.
    EXPECT_EQ(std::wstring(UI::PageText(208, 1049)), L"");
    EXPECT_EQ(std::wstring(UI::PageText(1, 1033)), L"");
}

// The pages choose their language as the error texts do, so a page never
// mixes a Russian row with an English verdict.
TEST(PageTexts, LanguageFollowsTheErrorTextRule)
{
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> env;
        unsigned expected;
    };
    // LANGUAGE outranks LANG, and so does LC_MESSAGES: de_DE there with a Russian LANG gives 1033.
    // Only the language part counts, so ru_UA is Russian; German, or no setting at all, gives
    // English. The last case holds only if LocaleEnv hides the locale variables of the machine.
    const Case cases[] = {
        {{{"LANGUAGE", "ru_RU:en"}}, 1049},
        {{{"LANGUAGE", "en_US"}, {"LANG", "ru_RU.UTF-8"}}, 1033},
        {{{"LC_ALL", "ru_RU.UTF-8"}}, 1049},
        {{{"LC_MESSAGES", "de_DE"}, {"LANG", "ru_RU"}}, 1033},
        {{{"LANG", "ru_UA.UTF-8"}}, 1049},
        {{}, 1033},
    };
    const Velkaro::HRESULT hr = Velkaro::CRYPT_E_NO_REVOCATION_CHECK;
    for (const Case& c : cases) {
        LocaleEnv env(c.env);
        EXPECT_EQ(UI::PageLanguage(), c.expected);
        EXPECT_EQ(Velkaro::GetErrorText(hr), Velkaro::GetErrorText(hr, c.expected));
        EXPECT_EQ(std::wstring(UI::PageText(270)), UI::PageText(270, c.expected));
    }
    EXPECT_EQ(UI::PageLanguage(1049), 1049u);
    // The low ten bits hold the primary language: 0x0819 and 1049, which is 0x0419, both have 0x19
    // there, so both give 1049. German, 1031, falls back to English.
    EXPECT_EQ(UI::PageLanguage(0x0819), 1049u);  // Russian (Moldova)
    EXPECT_EQ(UI::PageLanguage(1031), 1033u);
}

TEST(PageTexts, EveryIconHasANameAndAMeaningInBothLanguages)
{
    // A set drops duplicates, so a size equal to kFieldIconCount below shows that no two icons
    // share a name, or a meaning within one language. The loop relies on the icon values running
    // from 0 without gaps.
    std::set<std::string> names;
    std::set<std::wstring> meanings[2];
    for (int i = 0; i < UI::kFieldIconCount; ++i) {
        const auto icon = static_cast<UI::FieldIcon>(i);
        names.insert(UI::FieldIconName(icon));
        meanings[0].insert(UI::FieldIconMeaning(icon, 1049));
        meanings[1].insert(UI::FieldIconMeaning(icon, 1033));
    }
    EXPECT_EQ(names.size(), std::size_t(UI::kFieldIconCount));
    EXPECT_EQ(meanings[0].size(), std::size_t(UI::kFieldIconCount));
    EXPECT_EQ(meanings[1].size(), std::size_t(UI::kFieldIconCount));
    EXPECT_STREQ(UI::FieldIconName(UI::FieldIcon::IconSignatureValid), "IconSignatureValid");
    EXPECT_STREQ(UI::FieldIconName(UI::FieldIcon::IconResponseGroupGood), "IconResponseGroupGood");
    EXPECT_EQ(std::wstring(UI::FieldIconMeaning(UI::FieldIcon::IconSignatureValid, 1033)),
              L"a signature that verified");
    // One past the last icon must give an empty string, not a null pointer.
    EXPECT_STREQ(UI::FieldIconName(static_cast<UI::FieldIcon>(UI::kFieldIconCount)), "");
}

}  // namespace
}  // namespace qvtest::ui
