// The response page over answers of the real `openssl ocsp` responder and
// over responses built for the cases it does not make.
#include "model_support.h"

#include <quorvex/ErrorText.h>

#include "support/demo_responder.h"

#include <gtest/gtest.h>

#include <regex>

namespace qvtest::ui {
namespace {

using Page = UI::COCSPResponsePropPageContent;
using UI::FieldIcon;
using response::Corpus;
using response::RootSigned;
using qvtest::DemoResponder;

// The corpus root is trusted and times read in UTC for the whole test, so expected texts can be
// literal. Tests make a page with Open() and read its rows with Row(); without the trusted root
// the same answers turn doubtful, as ResponsePageUntrusted expects.
class ResponsePage : public ::testing::Test {
protected:
    // Times in the rows read in UTC.
    ResponsePage() : m_zone("TZ", "UTC0") { tzset(); }
    ~ResponsePage() override { tzset(); }

    // The constructor throws on bytes it cannot decode; OnInitPage() then fills fieldTree and sets
    // fillError, so the returned page is ready to read. Language 1049 is Russian, 1033 is English,
    // and 0 leaves the choice to the user's locale.
    static std::unique_ptr<Page> Open(const Bytes& der, unsigned language = 1049)
    {
        auto page = std::make_unique<Page>(Blob(der), language);
        page->OnInitPage();
        return page;
    }
    // Throws when no row matches, so a missing row stops the test instead of passing kNoRow to the
    // tree. The reference points into the page's tree and is not to be kept across a filter
    // change.
    static const UI::CFieldRow& Row(const Page& page, const std::wstring& prefix)
    {
        const RowHandle row = FindRow(page.fieldTree, prefix);
        if (row == UI::kNoRow)
            throw std::runtime_error("no row starts with the text asked for");
        return page.fieldTree.Row(row);
    }

    response::TrustCorpusRoot m_trust;

private:
    // Set in the constructor's initializer list, so TZ already holds UTC0 when the constructor
    // body calls tzset() to make the C library read it.
    EnvVar m_zone;
};

TEST_F(ResponsePage, UnsuccessfulStatusShowsOneRowAndLocksTheFilter)
{
    // Status 4 has no assigned meaning in the OCSP response status enumeration, so the page falls
    // back to the general word for an error, while 1, 3 and 6 have texts of their own.
    const std::pair<int, const wchar_t*> cases[] = {
        {1, L"Статус OCSP-ответа: Неправильный запрос"},
        {3, L"Статус OCSP-ответа: Сервис временно не может ответить, попробуйте позже"},
        {4, L"Статус OCSP-ответа: Ошибка"},
        {6, L"Статус OCSP-ответа: Отправитель запроса не уполномочен осуществлять такой запрос"},
    };
    for (const auto& [status, text] : cases) {
        auto page = Open(BuildUnsuccessful(status));
        EXPECT_EQ(page->fillError, 0);
        EXPECT_EQ(TopTexts(page->fieldTree), (std::vector<std::wstring>{text})) << status;
        EXPECT_FALSE(page->filterComboEnabled);
        EXPECT_TRUE(page->pageBasicResponse.get_responses().empty());
        // The handler is called directly, past the disabled combo box: the status row has to stay
        // the only row whatever filter is asked for, and no fill error may appear.
        page->OnFilterChanged(UI::PageFilter::Certificates);
        EXPECT_EQ(TopTexts(page->fieldTree), (std::vector<std::wstring>{text}));
        EXPECT_EQ(page->fillError, 0);
    }
}

TEST_F(ResponsePage, GoodAnswerOfOpenSsl)
{
    const Bytes der = Corpus::Get().Response("root-good");
    auto page = Open(der);
    ASSERT_EQ(page->fillError, 0);
    const auto top = TopTexts(page->fieldTree);
    // Fatal on a mismatch because the checks below index rows 0 to 9 and come back to two of those
    // positions: row 6 is the signature and row 7 the group of single responses.
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top[0], L"Статус OCSP-ответа: Успешный");
    EXPECT_EQ(top[1], L"Тип ответа: Basic OCSP Response");
    EXPECT_EQ(top[2], L"Версия: V1");
    EXPECT_EQ(top[3], L"Идентификатор службы OCSP: CN=Quorvex Revocation Root,O=Quorvex Test");
    EXPECT_TRUE(std::regex_match(top[4], std::wregex(LR"(Время подписи: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
    EXPECT_EQ(top[5].rfind(L"Алгоритм подписи: ", 0), 0u);
    EXPECT_EQ(top[6], L"Подпись: Верна");
    EXPECT_EQ(top[7], L"Ответы: 1");
    EXPECT_EQ(top[8].rfind(L"OCSP Nonce: ", 0), 0u);
    EXPECT_EQ(top[9], L"Quorvex Revocation Root");
    EXPECT_TRUE(page->responderCertificateChecked);
    EXPECT_FALSE(page->get_RevocationUndecidedOffline());

    const RowHandle group = page->fieldTree.TopLevelRows()[7];
    EXPECT_EQ(page->fieldTree.Row(group).icon, FieldIcon::IconResponseGroupGood);
    EXPECT_FALSE(page->MayExpandOrCollapse(group));
    const RowHandle single = page->fieldTree.Row(group).children.at(0);
    EXPECT_EQ(page->fieldTree.Row(single).text, L"Ответ #1");
    EXPECT_EQ(page->fieldTree.Row(single).icon, FieldIcon::IconResponseGood);
    EXPECT_TRUE(page->MayExpandOrCollapse(single));
    const auto fields = ChildTexts(page->fieldTree, single);
    ASSERT_GE(fields.size(), 6u);
    EXPECT_EQ(fields[0], L"Статус сертификата: Действителен");
    EXPECT_EQ(fields[1].rfind(L"ThisUpdate: ", 0), 0u);
    // Counted from the end, so the rows between ThisUpdate and the hash algorithm may vary in
    // number: with six fields this is index 3, with seven it is index 4. The size check above
    // keeps the subtraction from wrapping around.
    EXPECT_EQ(fields[fields.size() - 3], L"Алгоритм хэширования: sha1");

    EXPECT_EQ(page->fieldTree.Row(page->fieldTree.TopLevelRows()[6]).icon, FieldIcon::IconSignatureValid);
    page->OnSelectionChanged(page->fieldTree.TopLevelRows()[6], true);
    EXPECT_TRUE(page->viewCertificateButtonEnabled);
    EXPECT_EQ(page->OnViewCertificate().title, L"Сертификат службы OCSP");

    // The nonce is not critical; the singles alone keep their verdicts.
    page->OnFilterChanged(UI::PageFilter::CriticalExtensionsOnly);
    EXPECT_EQ(page->fieldTree.Size(), 0u);
    page->OnFilterChanged(UI::PageFilter::Singles);
    EXPECT_EQ(TopTexts(page->fieldTree), (std::vector<std::wstring>{L"Ответы: 1"}));
    EXPECT_EQ(page->fieldTree.Row(FindRow(page->fieldTree, L"Ответ #1")).text, L"Ответ #1");
    page->OnFilterChanged(UI::PageFilter::ExtensionsOnly);
    EXPECT_EQ(TopTexts(page->fieldTree).size(), 1u);

    // The saved bytes equal the input DER although the last filter left just one row in view:
    // filtering acts on the tree and not on the response.
    EXPECT_EQ(page->SaveBytes().bytes(), der);
    EXPECT_EQ(page->FilterChoiceTexts()[2], L"Ответы");
}

// A responder whose authority over the answer holds but whose own
// certificate is refused (here: its root is not trusted) leaves its answers
// unverified: they show doubt and say why, never "good and verified".
TEST(ResponsePageUntrusted, AnswersOfARefusedResponderAreDoubtful)
{
    // Built by hand in a plain TEST, without the fixture's trusted root. That missing trust is
    // what turns the same root-good bytes, good in GoodAnswerOfOpenSsl, into a doubtful answer.
    auto page = std::make_unique<Page>(Blob(Corpus::Get().Response("root-good")), 1033);
    page->OnInitPage();
    ASSERT_EQ(page->fillError, 0);
    const UI::CFieldRow& signature = page->fieldTree.Row(FindRow(page->fieldTree, L"Signature: "));
    EXPECT_EQ(signature.icon, FieldIcon::IconSignatureInvalid);
    const std::wstring refused = Velkaro::GetErrorText(Velkaro::MakeHResult(0x800B0109), 1033);
    // The signature value itself verifies, hence the word Valid, but the refused certificate
    // decides the icon. The same error text is repeated on the single response, whose doubt passes
    // up to its group.
    EXPECT_EQ(signature.text, L"Signature: Valid, but the certificate is not correct (" + refused + L")");
    const UI::CFieldRow& single = page->fieldTree.Row(FindRow(page->fieldTree, L"Response #1"));
    EXPECT_EQ(single.text, L"Response #1: " + refused);
    EXPECT_EQ(single.icon, FieldIcon::IconResponseDoubtful);
    EXPECT_EQ(page->fieldTree.Row(FindRow(page->fieldTree, L"Responses: 1")).icon,
              FieldIcon::IconResponseGroupDoubtful);
}

TEST_F(ResponsePage, RevokedAndUnknownAnswersOfOpenSsl)
{
    auto revoked = Open(Corpus::Get().Response("root-revoked"));
    EXPECT_EQ(revoked->fieldTree.Row(FindRow(revoked->fieldTree, L"Ответы")).icon, FieldIcon::IconResponseGroupBad);
    EXPECT_EQ(Row(*revoked, L"Ответ #1").icon, FieldIcon::IconResponseBad);
    // The number after the revocation time is the reason code, 2 in this corpus answer.
    EXPECT_TRUE(std::regex_match(Row(*revoked, L"Статус сертификата").text,
                                 std::wregex(LR"(Статус сертификата: Отозван \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, 2\))")))
        << Row(*revoked, L"Статус сертификата").text.size();

    auto unknown = Open(Corpus::Get().Response("root-unknown"));
    EXPECT_EQ(Row(*unknown, L"Статус сертификата").text, L"Статус сертификата: Неизвестен");
    EXPECT_EQ(Row(*unknown, L"Ответ #1").icon, FieldIcon::IconResponseDoubtful);
    EXPECT_EQ(Row(*unknown, L"Ответы").icon, FieldIcon::IconResponseGroupDoubtful);
}

TEST_F(ResponsePage, ResponderNotFound)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    // With no signer's certificate in the response and no store given, the signature cannot be
    // checked at all. The page keeps this apart from a wrong signature: the row says the
    // certificate was not found, and the single response is doubtful, not bad.
    spec.includeSigner = false;
    auto page = Open(BuildResponse(spec));
    ASSERT_EQ(page->fillError, 0);
    EXPECT_EQ(Row(*page, L"Подпись").text, L"Подпись: Сертификат подписи не найден");
    EXPECT_EQ(Row(*page, L"Подпись").icon, FieldIcon::IconSignatureInvalid);
    EXPECT_FALSE(page->responderCertificateChecked);
    EXPECT_EQ(Row(*page, L"Ответ #1").text, std::wstring(L"Ответ #1: ") + UI::PageText(275, 1049));
    EXPECT_EQ(Row(*page, L"Ответ #1").icon, FieldIcon::IconResponseDoubtful);
    EXPECT_EQ(Row(*page, L"Ответы").icon, FieldIcon::IconResponseGroupDoubtful);
    page->OnSelectionChanged(FindRow(page->fieldTree, L"Подпись"), true);
    EXPECT_TRUE(page->viewCertificateButtonVisible);
    EXPECT_FALSE(page->viewCertificateButtonEnabled);
    EXPECT_EQ(page->OnViewCertificate().certificate, nullptr);

    // Given the responder's certificate in a store, the page finds it.
    auto page2 = std::make_unique<Page>(Blob(BuildResponse(spec)), 1049);
    const auto store = Corpus::Get().Store({"root-ca"});
    // The stores have to be set between construction and OnInitPage(), which looks for the
    // responder and fills in the verdicts; this is why Open() is not used here.
    page2->put_Stores({store.get()});
    page2->OnInitPage();
    EXPECT_EQ(Row(*page2, L"Подпись").text, L"Подпись: Верна");
    EXPECT_EQ(Row(*page2, L"Ответ #1").text, L"Ответ #1");
}

TEST_F(ResponsePage, CriticalNonceFailsTheSignatureRow)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    // The critical flag is what matters here: the nonce in GoodAnswerOfOpenSsl is not critical and
    // leaves the signature row valid, while this one makes the same row report failure.
    spec.extensions.push_back({"1.3.6.1.5.5.7.48.1.2", true, DerOctetString({1, 2, 3})});
    auto page = Open(BuildResponse(spec));
    EXPECT_EQ(Row(*page, L"Подпись").text, L"Подпись: Не верна");
    EXPECT_EQ(Row(*page, L"OCSP Nonce").icon, FieldIcon::IconCriticalExtension);
    page->OnFilterChanged(UI::PageFilter::CriticalExtensionsOnly);
    // The row shows the whole extension value, DER header included: 04 is the OCTET STRING tag, 03
    // its length, and 01 02 03 the content passed to DerOctetString().
    EXPECT_EQ(TopTexts(page->fieldTree), (std::vector<std::wstring>{L"OCSP Nonce: 04 03 01 02 03"}));
}

TEST_F(ResponsePage, SecondOfTwoRevoked)
{
    struct Case {
        int reason;
        const wchar_t* pattern;
    };
    // A reason of -1 leaves the reason out of the response, so the parentheses close right after
    // the time; reason 1 adds a comma and the number. regex_match needs the whole text, so neither
    // pattern accepts the other row.
    const Case cases[] = {
        {1, LR"(Статус сертификата: Отозван \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, 1\))"},
        {-1, LR"(Статус сертификата: Отозван \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\))"},
    };
    for (const Case& c : cases) {
        ResponseSpec spec = RootSigned({"inter-ca", "other-ca"});
        spec.singles[1].status = 1;
        spec.singles[1].reason = c.reason;
        auto page = Open(BuildResponse(spec));
        ASSERT_EQ(page->fillError, 0);
        const RowHandle group = FindRow(page->fieldTree, L"Ответы: 2");
        ASSERT_NE(group, UI::kNoRow);
        const auto& singles = page->fieldTree.Row(group).children;
        ASSERT_EQ(singles.size(), 2u);
        EXPECT_EQ(page->fieldTree.Row(singles[0]).icon, FieldIcon::IconResponseGood);
        EXPECT_EQ(page->fieldTree.Row(singles[1]).icon, FieldIcon::IconResponseBad);
        // One revoked response is enough to make the whole group bad, although the first response
        // is good.
        EXPECT_EQ(page->fieldTree.Row(group).icon, FieldIcon::IconResponseGroupBad);
        const auto fields = ChildTexts(page->fieldTree, singles[1]);
        EXPECT_TRUE(std::regex_match(fields.at(0), std::wregex(c.pattern))) << c.reason;
    }
}

TEST_F(ResponsePage, BareBasicResponseAndNextUpdateInThePast)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    spec.bare = true;
    // Naming the responder by key puts the SHA-1 hash of its public key in the response. That is
    // 20 bytes, hence the pattern below: 19 hex pairs with a space after them and one without.
    spec.byKey = true;
    // nextUpdate counts from thisUpdate: 7200 seconds before now plus 3600 gives 3600 seconds
    // before now, so the stated validity has already ended.
    spec.singles[0].thisUpdate = -7200;
    spec.singles[0].nextUpdate = 3600;  // an hour ago
    auto page = Open(BuildResponse(spec), 1033);
    ASSERT_EQ(page->fillError, 0);
    // A bare basic response has no outer status field, so the page supplies the successful status
    // itself.
    EXPECT_EQ(TopTexts(page->fieldTree)[0], L"OCSP response status: Successful");
    EXPECT_EQ(Row(*page, L"Signature: ").text, L"Signature: Valid");
    const UI::CFieldRow& responder = Row(*page, L"OCSP service identifier: ");
    EXPECT_TRUE(std::regex_match(responder.text, std::wregex(LR"(OCSP service identifier: ([0-9A-F]{2} ){19}[0-9A-F]{2})")));
    EXPECT_NE(responder.tag & UI::kFixedPitchTag, 0u);
    // Shown from a file, not fetched now: not expired.
    EXPECT_EQ(Row(*page, L"Response #1").text, L"Response #1");
    EXPECT_EQ(Row(*page, L"Response #1").icon, FieldIcon::IconResponseGood);
    EXPECT_EQ(Row(*page, L"Responses: 1").icon, FieldIcon::IconResponseGroupGood);
    EXPECT_NE(FindRow(page->fieldTree, L"NextUpdate: "), UI::kNoRow);
    EXPECT_EQ(Row(*page, L"Certificate status").text, L"Certificate status: Good");
}

// A responder whose own revocation cannot be checked, network or not (no
// distribution point, no nocheck): the verdict with its error text, and
// nothing says going online would help.
TEST_F(ResponsePage, ResponderRevocationUncheckable)
{
    auto page = Open(Corpus::Get().Response("ordinary"));
    ASSERT_EQ(page->fillError, 0);
    EXPECT_EQ(Row(*page, L"Подпись").text,
              std::wstring(L"Подпись: Верна, но сертификат не корректен (") +
                  Velkaro::GetErrorText(Velkaro::CRYPT_E_NO_REVOCATION_CHECK, 1049) + L")");
    EXPECT_EQ(Row(*page, L"Подпись").icon, FieldIcon::IconSignatureInvalid);
    EXPECT_FALSE(page->get_RevocationUndecidedOffline());
    // Checked does not mean accepted: the certificate was found and examined, so this is true and
    // the certificate can be viewed, unlike in ResponderNotFound, where there was nothing to
    // examine.
    EXPECT_TRUE(page->responderCertificateChecked);
    page->OnSelectionChanged(FindRow(page->fieldTree, L"Подпись"), true);
    EXPECT_TRUE(page->viewCertificateButtonEnabled);
}

// Answers of a live `openssl ocsp` responder to our requests, as a check
// gets them: its responder carries id-pkix-ocsp-nocheck, so with its CA
// trusted the whole verdict is decided offline.
TEST(LiveResponderPage, AnswersOfARunningOpenSslResponder)
{
    const EnvVar zone("TZ", "UTC0");
    tzset();
    const DemoResponder responder;
    // The second argument is a null store: ca.pem is trusted directly as a root, and TrustedRoots
    // then configures no additional store for issuers.
    const TrustedRoots trust(StoreOf({responder.path("ca.pem")}), Velkaro::UniqueCertStore());
    const Velkaro::UniqueCertContext ca(Velkaro::CertCreateCertificateContextFromFile(responder.path("ca.pem").c_str()));
    const std::string address = responder.url();
    const std::wstring url(address.begin(), address.end());
    struct Case {
        const char* leaf;
        const wchar_t* status;
        FieldIcon icon;
    };
    const Case cases[] = {
        {"good.pem", LR"(Статус сертификата: Действителен)", FieldIcon::IconResponseGood},
        {"revoked.pem", LR"(Статус сертификата: Отозван \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, 1\))",
         FieldIcon::IconResponseBad},
        {"unknown.pem", LR"(Статус сертификата: Неизвестен)", FieldIcon::IconResponseDoubtful},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        const Velkaro::UniqueCertContext leaf(
            Velkaro::CertCreateCertificateContextFromFile(responder.path(c.leaf).c_str()));
        Velkaro::PKI::OCSP::Client::CRequest request(leaf.get(), ca.get());
        request.put_OCSPAddress(url.c_str());
        Velkaro::PKI::OCSP::Client::CResponse& answer = request.Send(false);
        Velkaro::DWORD size = 0;
        // The first Export() call, with no buffer, reports the length; the second fills a buffer
        // of that length. The answer is a reference obtained from request, so request stays in
        // scope until the bytes are copied out.
        answer.Export(nullptr, &size);
        Bytes der(size);
        answer.Export(der.data(), &size);

        Page page(Blob(der), 1049);
        page.OnInitPage();
        ASSERT_EQ(page.fillError, 0);
        EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Подпись: ")).text, L"Подпись: Верна");
        EXPECT_FALSE(page.get_RevocationUndecidedOffline());
        const RowHandle single = FindRow(page.fieldTree, L"Ответ #1");
        ASSERT_NE(single, UI::kNoRow);
        // Nothing may follow the number, since a failed check would add its error text there. The
        // doubtful icon of unknown.pem therefore comes from its status alone.
        EXPECT_EQ(page.fieldTree.Row(single).text, L"Ответ #1");
        EXPECT_EQ(page.fieldTree.Row(single).icon, c.icon);
        EXPECT_TRUE(std::regex_match(ChildTexts(page.fieldTree, single).at(0), std::wregex(c.status)));
        EXPECT_NE(FindRow(page.fieldTree, L"OCSP Nonce: "), UI::kNoRow);
    }
    tzset();
}

// Without a language the page takes the user's, as the error texts in its
// verdicts do.
TEST_F(ResponsePage, LanguageOfTheUser)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    spec.includeSigner = false;
    const Bytes der = BuildResponse(spec);
    {
        const LocaleEnv env({{"LANGUAGE", "ru_RU"}});
        auto page = Open(der, 0);
        EXPECT_EQ(page->Language(), 1049u);
        EXPECT_EQ(Row(*page, L"Подпись: ").text, L"Подпись: Сертификат подписи не найден");
    }
    {
        const LocaleEnv env({{"LANG", "en_GB.UTF-8"}});
        // Language 0 asks for the user's language. en_GB gives 1033, the number of US English, so
        // the region is not kept.
        auto page = Open(der, 0);
        EXPECT_EQ(page->Language(), 1033u);
        EXPECT_EQ(Row(*page, L"Response #1").text,
                  L"Response #1: The service's authority to sign this response cannot be checked, because the service "
                  L"certificate was not found");
        EXPECT_EQ(page->FilterChoiceTexts(),
                  (std::vector<std::wstring>{L"<All>", L"Properties only", L"Responses", L"Extensions only",
                                             L"Critical extensions only", L"Certificates"}));
    }
}

TEST_F(ResponsePage, UndecodableBytesMakeNoPage)
{
    const Bytes der = Corpus::Get().Response("root-good");
    // Only 20 bytes are left while the outer DER header still announces the full length, so the
    // constructor has to fail.
    EXPECT_NE(ThrownHResult([&] { Page page(Blob(Bytes(der.begin(), der.begin() + 20))); }), Velkaro::S_OK);
    // A well-formed but empty SEQUENCE: it reads as DER, yet lacks the mandatory response status.
    EXPECT_NE(ThrownHResult([&] { Page page(Blob({0x30, 0x00})); }), Velkaro::S_OK);
}

}  // namespace
}  // namespace qvtest::ui
