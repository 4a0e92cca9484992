// Opening a response must not make the machine fetch what the response's
// certificates point at: the responder's chain is judged from held and
// cached CRLs until the page is told to go online.
#include "model_support.h"

#include <quorvex/ErrorText.h>
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/crl_fetch.h"
#include "platform/http/fetch.h"

#include <gtest/gtest.h>

#include <optional>

namespace qvtest::ui {
namespace {

using Page = UI::COCSPResponsePropPageContent;
using Velkaro::UniqueCertStore;

// A revocation PKI of this test alone: its distribution points name a
// server of this test, on a port of this run, so no CRL the process
// fetched or cached before answers for it; the server counts what is asked.
class OwnPki {
public:
    OwnPki()
        : m_server([this](int fd, const HttpRequestSeen& request) {
              const std::string& head = request.head;
              std::string name = head.rfind("GET /", 0) == 0 ? head.substr(5, head.find_first_of(" ?\r", 5) - 5) : "";
              const auto file = m_dir / "crl" / name;
              if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
                  !std::filesystem::is_regular_file(file))
                  WriteResponse(fd, 404, "text/plain", {}, "Connection: close\r\n");
              else
                  WriteResponse(fd, 200, "application/pkix-crl", ReadFile(file), "Connection: close\r\n");
              return false;
          })
    {
        MakeRevocationPki(m_dir.path(), m_server.url(""), m_dead.base());
        m_trust.emplace(StoreOf({path("root-ca.pem")}), StoreOf({path("inter-ca.pem")}));
    }

    std::filesystem::path path(const std::string& name) const { return m_dir / name; }
    int fetches() const { return m_server.requests(); }

    // A response of the delegated responder, whose certificate names the
    // CRL of this PKI's intermediate.
    Bytes Response() const
    {
        ResponseSpec spec;
        spec.signerCert = path("resp-delegated.pem");
        spec.signerKey = path("ee.key");
        spec.singles.push_back(Single(path("leaf-good.pem"), path("inter-ca.pem")));
        return BuildResponse(spec);
    }

    UniqueCertStore Store(std::initializer_list<std::string> certs, std::initializer_list<std::string> crls = {}) const
    {
        UniqueCertStore store(Velkaro::CertOpenStore(Velkaro::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        for (const auto& name : certs) {
            const Bytes der = ReadFile(path(name + ".der"));
            Velkaro::CertAddEncodedCertificateToStore(store.get(), Velkaro::X509_ASN_ENCODING, der.data(),
                                                      static_cast<Velkaro::DWORD>(der.size()),
                                                      Velkaro::CERT_STORE_ADD_ALWAYS, nullptr);
        }
        for (const auto& name : crls) {
            const Bytes der = ReadFile(path("crl") / (name + ".crl"));
            if (!Velkaro::CertAddEncodedCRLToStore(store.get(), Velkaro::X509_ASN_ENCODING, der.data(),
                                                   static_cast<Velkaro::DWORD>(der.size()),
                                                   Velkaro::CERT_STORE_ADD_ALWAYS, nullptr))
                throw std::runtime_error("cannot hold the CRL " + name);
        }
        return store;
    }

private:
    TempDir m_dir;
    DeadPort m_dead;
    LoopbackHttpServer m_server;
    std::optional<TrustedRoots> m_trust;
};

std::wstring SignatureRow(const Page& page)
{
    const RowHandle row = FindRow(page.fieldTree, page.Language() == 1049 ? L"Подпись: " : L"Signature: ");
    return row == UI::kNoRow ? L"" : page.fieldTree.Row(row).text;
}

TEST(OfflinePage, OpeningFetchesNothingAndGoingOnlineDecides)
{
    const OwnPki pki;
    const Bytes der = pki.Response();
    Page page(Blob(der), 1049);
    page.OnInitPage();
    ASSERT_EQ(page.fillError, 0);
    EXPECT_EQ(pki.fetches(), 0);
    EXPECT_FALSE(page.get_Online());
    EXPECT_TRUE(page.get_RevocationUndecidedOffline());
    EXPECT_EQ(SignatureRow(page), std::wstring(L"Подпись: Верна, но сертификат не корректен (") +
                                      Velkaro::GetErrorText(Velkaro::CRYPT_E_NO_REVOCATION_CHECK, 1049) +
                                      L"); отзыв не проверен без сети");
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Подпись: ")).icon, UI::FieldIcon::IconSignatureInvalid);
    // Its authority for the single response was judged all the same, but
    // an answer of an unjudged responder is not verified: it shows doubt.
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Ответ #1")).text,
              L"Ответ #1: " + Velkaro::GetErrorText(Velkaro::CRYPT_E_NO_REVOCATION_CHECK, 1049));
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Ответ #1")).icon, UI::FieldIcon::IconResponseDoubtful);

    // Another filling offline asks nobody either.
    page.OnFilterChanged(UI::PageFilter::PropertiesOnly);
    EXPECT_EQ(pki.fetches(), 0);

    // Online, the singles alone: the responder is judged afresh, and the
    // refusals before are no failures of the server.
    page.put_Online(true);
    page.OnFilterChanged(UI::PageFilter::Singles);
    ASSERT_EQ(page.fillError, 0);
    EXPECT_GT(pki.fetches(), 0);
    EXPECT_FALSE(page.get_RevocationUndecidedOffline());
    page.OnFilterChanged(UI::PageFilter::All);
    EXPECT_EQ(SignatureRow(page), L"Подпись: Верна");
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Подпись: ")).icon, UI::FieldIcon::IconSignatureValid);
    EXPECT_EQ(page.fieldTree.Row(FindRow(page.fieldTree, L"Ответы")).icon, UI::FieldIcon::IconResponseGroupGood);

    // What was fetched online is cached, and the cache counts offline.
    const int fetched = pki.fetches();
    Page again(Blob(der), 1033);
    again.OnInitPage();
    EXPECT_EQ(SignatureRow(again), L"Signature: Valid");
    EXPECT_EQ(pki.fetches(), fetched);
}

TEST(OfflinePage, HeldCrlsDecideOffline)
{
    const OwnPki pki;
    Page page(Blob(pki.Response()), 1033);
    const UniqueCertStore held = pki.Store({}, {"inter", "root"});
    page.put_Stores({held.get()});
    page.OnInitPage();
    EXPECT_EQ(SignatureRow(page), L"Signature: Valid");
    EXPECT_FALSE(page.get_RevocationUndecidedOffline());
    EXPECT_EQ(pki.fetches(), 0);
}

// The route itself: every fetch of the thread is refused before any
// connection, counted, and not remembered as the server's failure.
TEST(OfflinePage, OfflineRouteRefusesEveryFetchOfItsThread)
{
    LoopbackHttpServer server([](int fd, const HttpRequestSeen&) {
        WriteResponse(fd, 200, "application/pkix-crl", {0x30, 0x00}, "Connection: close\r\n");
        return false;
    });
    const std::string url = server.url("/a.crl");
    unsigned refused = 0;
    {
        Velkaro::Http::FetchRoute route;
        route.offline = true;
        route.refusedFetches = &refused;
        const Velkaro::Http::FetchRouteScope scope(route);
        EXPECT_EQ(Velkaro::Http::Fetch(url).status, Velkaro::Http::FetchStatus::Offline);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        EXPECT_EQ(Velkaro::Crypt::FetchCrls(url, until).status, Velkaro::Http::FetchStatus::Offline);
        // Nested scopes keep the thread offline only while they say so.
        Velkaro::Http::FetchRoute inner = *Velkaro::Http::CurrentFetchRoute();
        const Velkaro::Http::FetchRouteScope nested(inner);
        EXPECT_EQ(Velkaro::Http::Fetch(url).status, Velkaro::Http::FetchStatus::Offline);
    }
    EXPECT_EQ(refused, 3u);
    EXPECT_EQ(server.connections(), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EXPECT_EQ(Velkaro::Crypt::FetchCrls(url, until).status, Velkaro::Http::FetchStatus::Ok);
    EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace qvtest::ui
