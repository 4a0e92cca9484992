// The request page over requests made by our CRequest and by openssl.
#include "model_support.h"

#include <gtest/gtest.h>

namespace qvtest::ui {
namespace {

using Page = UI::COCSPRequestPropPageContent;
using UI::FieldIcon;

// Without a signature the top level has three rows and none for requestor, algorithm or signature.
// The same page is then refilled through several filters, each starting from the decoded request
// and not from the rows left by the last one.
TEST(RequestPage, UnsignedRequestShowsVersionSinglesAndExtensions)
{
    const Bytes der = OurRequest({"leaf-good", "leaf-revoked"}, true);
    Page page(Blob(der), 1049);
    page.OnInitPage();
    ASSERT_EQ(page.fillError, 0);
    const auto top = TopTexts(page.fieldTree);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0], L"Версия: V1");
    EXPECT_EQ(top[1], L"Запросы: 2");
    // Only the start is compared: 04 is the octet string tag of the nonce, while the bytes after
    // it are not fixed by the test.
    EXPECT_EQ(top[2].rfind(L"OCSP Nonce: 04 ", 0), 0u) << top[2].c_str();

    const RowHandle group = page.fieldTree.TopLevelRows()[1];
    EXPECT_EQ(page.fieldTree.Row(group).icon, FieldIcon::IconRequestGroup);
    EXPECT_TRUE(page.fieldTree.Row(group).expanded);
    // The group stays open and the user may not fold it; the single requests inside start folded
    // and may be opened.
    EXPECT_FALSE(page.MayExpandOrCollapse(group));
    EXPECT_EQ(ChildTexts(page.fieldTree, group), (std::vector<std::wstring>{L"Запрос #1", L"Запрос #2"}));
    const RowHandle first = page.fieldTree.Row(group).children[0];
    EXPECT_TRUE(page.MayExpandOrCollapse(first));
    EXPECT_FALSE(page.fieldTree.Row(first).expanded);
    EXPECT_EQ(page.fieldTree.Row(first).icon, FieldIcon::IconRequest);
    const auto fields = ChildTexts(page.fieldTree, first);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].rfind(L"Серийный номер сертификата: ", 0), 0u);
    EXPECT_EQ(fields[1], L"Алгоритм хэширования: sha1");
    EXPECT_EQ(fields[2].rfind(L"Хэш имени издателя: ", 0), 0u);
    EXPECT_EQ(fields[3].rfind(L"Хэш ключа издателя: ", 0), 0u);

    // The nonce is not critical: nothing is left.
    page.OnFilterChanged(UI::PageFilter::CriticalExtensionsOnly);
    EXPECT_EQ(page.fieldTree.Size(), 0u);
    // The values go together with the rows, since the tags of the next filling index this list
    // from its start.
    EXPECT_TRUE(page.rowValues.empty());
    page.OnFilterChanged(UI::PageFilter::Certificates);
    EXPECT_EQ(page.fieldTree.Size(), 0u);
    page.OnFilterChanged(UI::PageFilter::Singles);
    EXPECT_EQ(TopTexts(page.fieldTree), (std::vector<std::wstring>{L"Запросы: 2"}));

    // The Singles filter is still on, yet the saved bytes equal the whole request: a filter
    // narrows the rows, not what is saved.
    EXPECT_EQ(page.SaveBytes().bytes(), der);
    EXPECT_EQ(page.SaveFileTypesText(), 237u);
    EXPECT_EQ(std::wstring(page.SaveExtension()), L".orq");
    EXPECT_EQ(page.FilterChoiceTexts(),
              (std::vector<std::wstring>{L"<Все>", L"Только свойства", L"Запросы", L"Только расширения",
                                         L"Только критические расширения", L"Сертификаты"}));
}

TEST(RequestPage, SignedByOpenSslWithItsCertificate)
{
    Page page(Blob(OpenSslRequest({})), 1049);
    page.OnInitPage();
    ASSERT_EQ(page.fillError, 0);
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Автор запроса: ")).text,
              L"Автор запроса: CN=Delegated Responder,O=Quorvex Test");
    EXPECT_NE(FindRow(page.fieldTree, L"Алгоритм подписи: sha256ECDSA"), UI::kNoRow);
    const RowHandle signature = FindRow(page.fieldTree, L"Подпись: ");
    // The handle is used to read rows below, so a missing row has to end the test here.
    ASSERT_NE(signature, UI::kNoRow);
    EXPECT_EQ(page.fieldTree.Row(signature).text, L"Подпись: Верна");
    EXPECT_EQ(page.fieldTree.Row(signature).icon, FieldIcon::IconSignatureValid);

    // The certificate row first, then the signature row takes the button
    // over for the requestor's certificate.
    const RowHandle cert = FindRow(page.fieldTree, L"Delegated Responder");
    ASSERT_NE(cert, UI::kNoRow);
    EXPECT_EQ(page.fieldTree.Row(cert).icon, FieldIcon::IconCertificate);
    // The second argument tells a choice of the user (true) from a change made by the program
    // (false, further down).
    page.OnSelectionChanged(cert, true);
    EXPECT_TRUE(page.viewCertificateButtonVisible);
    EXPECT_TRUE(page.viewCertificateButtonEnabled);
    EXPECT_EQ(page.valuePane.text, L"Delegated Responder");
    EXPECT_FALSE(page.valuePane.fixedPitch);
    ASSERT_TRUE(page.currentCertificate);
    // A certificate opened from its own row comes without a title and without a revocation check,
    // unlike the signer's certificate below.
    EXPECT_TRUE(page.OnViewCertificate().title.empty());
    EXPECT_FALSE(page.OnViewCertificate().checkRevocation);

    page.OnSelectionChanged(signature, true);
    // The signature row clears currentCertificate, and OnViewCertificate then gives
    // pageSignerCertificate instead, so the button stays usable.
    EXPECT_FALSE(page.currentCertificate);
    EXPECT_TRUE(page.viewCertificateButtonVisible);
    EXPECT_TRUE(page.viewCertificateButtonEnabled);
    EXPECT_TRUE(page.valuePane.fixedPitch);
    // n bytes take 3n - 1 characters, as there is no space after the last: two bytes give 5, and 5
    // % 3 is 2.
    EXPECT_EQ(page.valuePane.text.size() % 3, 2u);  // "AB CD ..."
    const UI::CCertificateToView view = page.OnViewCertificate();
    EXPECT_EQ(view.certificate, page.pageSignerCertificate.get());
    EXPECT_EQ(view.title, L"Сертификат автора подписи запроса");
    EXPECT_TRUE(view.checkRevocation);

    // A change the program made shows nothing.
    page.OnSelectionChanged(signature, false);
    EXPECT_TRUE(page.valuePane.text.empty());
    page.OnSelectionChanged(FindRow(page.fieldTree, L"Версия"), true);
    EXPECT_FALSE(page.viewCertificateButtonVisible);
    EXPECT_EQ(page.valuePane.text, L"V1");

    // Refilling drops the selection: the chosen certificate row is gone under this filter, so the
    // button and the value must go with it.
    page.OnSelectionChanged(cert, true);
    page.OnFilterChanged(UI::PageFilter::PropertiesOnly);
    EXPECT_FALSE(page.viewCertificateButtonVisible);
    EXPECT_TRUE(page.valuePane.text.empty());
    EXPECT_EQ(TopTexts(page.fieldTree).size(), 4u);  // version, requestor, algorithm, signature
}

// With no certificate in the request the signature cannot be checked, and the row says so with the
// invalid icon. The button is still shown but disabled, and OnViewCertificate gives a null
// certificate, which a caller has to expect.
TEST(RequestPage, SignerCertificateNotCarried)
{
    Page page(Blob(OpenSslRequest({"-no_certs"})), 1033);
    page.OnInitPage();
    ASSERT_EQ(page.fillError, 0);
    const RowHandle signature = FindRow(page.fieldTree, L"Signature: ");
    ASSERT_NE(signature, UI::kNoRow);
    EXPECT_EQ(page.fieldTree.Row(signature).text, L"Signature: Signing certificate not found");
    EXPECT_EQ(page.fieldTree.Row(signature).icon, FieldIcon::IconSignatureInvalid);
    page.OnSelectionChanged(signature, true);
    EXPECT_TRUE(page.viewCertificateButtonVisible);
    EXPECT_FALSE(page.viewCertificateButtonEnabled);
    EXPECT_EQ(page.OnViewCertificate().certificate, nullptr);
    EXPECT_EQ(TopTexts(page.fieldTree)[0], L"Version: V1");
}

// Requests our CRequest signs: the page accepts no critical extension, so
// one of them fails the signature row.
TEST(RequestPage, SignedByUsWithAndWithoutACriticalExtension)
{
    const response::Corpus& c = response::Corpus::Get();
    for (const bool critical : {false, true}) {
        SCOPED_TRACE(critical);
        Velkaro::UniqueCertContext signer(
            Velkaro::CertCreateCertificateContextFromFile(c.path("resp-delegated.pem").c_str()));
        const std::wstring key = c.path("ee.key").wstring();
        // The size is in bytes and counts the terminating null, hence (size + 1) *
        // sizeof(wchar_t). The blob only points into key, which must outlive the call below.
        const Velkaro::CRYPT_DATA_BLOB blob{static_cast<Velkaro::DWORD>((key.size() + 1) * sizeof(wchar_t)),
                                            reinterpret_cast<const Velkaro::BYTE*>(key.c_str())};
        // This property ties the key file to the certificate, so it has to be set before Sign
        // looks for the key.
        ASSERT_TRUE(Velkaro::CertSetCertificateContextProperty(signer.get(), Velkaro::CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                               &blob));
        auto request = response::RequestFor({"leaf-good"}, true);
        Velkaro::ASN1::CExtensions extensions;
        const Velkaro::BYTE value[] = {0x05, 0x00};
        extensions.push_back(Velkaro::ASN1::CExtension("1.2.3.4.5", critical, value));
        // The extensions go in before Sign, because the signature covers them; added later they
        // would not match it.
        request->put_AdditionalExtensions(&extensions);
        request->Sign(signer.get(), Velkaro::PKI::OCSP::Client::IncludeSigner, static_cast<const wchar_t*>(nullptr));
        Velkaro::DWORD size = 0;
        // The first call, with a null buffer, only asks for the size; the second fills the buffer
        // allocated from it.
        request->Export(nullptr, &size);
        Bytes der(size);
        request->Export(der.data(), &size);

        Page page(Blob(der), 1049);
        page.OnInitPage();
        ASSERT_EQ(page.fillError, 0);
        const RowHandle signature = FindRow(page.fieldTree, L"Подпись: ");
        ASSERT_NE(signature, UI::kNoRow);
        // Both requests are signed the same way, so the critical flag alone turns the row from
        // valid to invalid.
        EXPECT_EQ(page.fieldTree.Row(signature).text, critical ? L"Подпись: Не верна" : L"Подпись: Верна");
        EXPECT_EQ(page.fieldTree.Row(signature).icon,
                  critical ? FieldIcon::IconSignatureInvalid : FieldIcon::IconSignatureValid);
        const RowHandle extension = FindRow(page.fieldTree, L"1.2.3.4.5: ");
        ASSERT_NE(extension, UI::kNoRow);
        EXPECT_EQ(page.fieldTree.Row(extension).icon,
                  critical ? FieldIcon::IconCriticalExtension : FieldIcon::IconExtension);
        page.OnFilterChanged(UI::PageFilter::CriticalExtensionsOnly);
        // The request also has a nonce, but it is not critical; the one row left is the added
        // extension.
        EXPECT_EQ(page.fieldTree.Size(), critical ? 1u : 0u);
    }
}

// An error while rows are added ends that filling only: the rows before it
// stay, the error is kept for the page to show, and the next filling runs.
TEST(RequestPage, FillingErrorKeepsTheRowsBefore)
{
    Velkaro::PKI::OCSP::CRequestMessage message;
    const Bytes plain = OurRequest({"leaf-good"}, false);
    message.decode(plain);
    Velkaro::ASN1::CGeneralName uri;
    // A requestor given as a URI, not as a directory name, still encodes and decodes, so the page
    // is made and the error comes only when its row is built.
    uri.put_URI(L"http://requestor.example/");
    message.put_requestorGeneralName(&uri);
    const CBlob der = message.encode();

    Page page(der, 1049);
    page.OnInitPage();
    EXPECT_EQ(page.fillError, Velkaro::CRYPT_E_ASN1_BADTAG);
    // The version row comes before the requestor, so it alone survives the failed filling.
    EXPECT_EQ(TopTexts(page.fieldTree), (std::vector<std::wstring>{L"Версия: V1"}));
    // This filling needs no requestor row; it resets fillError and replaces the version row left
    // over from before.
    page.OnFilterChanged(UI::PageFilter::Singles);
    EXPECT_EQ(page.fillError, 0);
    EXPECT_EQ(TopTexts(page.fieldTree), (std::vector<std::wstring>{L"Запросы: 1"}));
    // Saving does not depend on the rows, so the failed filling leaves the bytes whole.
    EXPECT_EQ(page.SaveBytes(), der);
}

TEST(RequestPage, UndecodableBytesMakeNoPage)
{
    const Bytes der = OurRequest({"leaf-good"}, false);
    // The last byte is cut off, so the outer DER length runs past the end. Decoding is done in the
    // constructor, which throws before there is a page to use.
    EXPECT_NE(ThrownHResult([&] { Page page(Blob(Bytes(der.begin(), der.end() - 1))); }), Velkaro::S_OK);
    // Braces are needed: with parentheses, Page page(CBlob()) would declare a function and
    // construct nothing.
    EXPECT_NE(ThrownHResult([&] { Page page{CBlob()}; }), Velkaro::S_OK);
}

}  // namespace
}  // namespace qvtest::ui
