// The responder's certificate: where it is found, and the verdicts of
// VerifyCertificate over real responder certificates.
#include "response_support.h"

#include <quorvex/base/error.h>
#include <quorvex/platform/crypt_verify.h>

#include <cstdlib>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

TEST(ResponderCertificate, FoundEmbeddedByNameAndByKey)
{
    for (const char* name : {"good", "bykey", "rother"}) {
        SCOPED_TRACE(name);
        CResponse r;
        ImportInto(r, C().Response(name));
        const PCCERT_CONTEXT found = r.get_OCSPCertificate(nullptr, 0);
        ASSERT_NE(found, nullptr);
        const auto& list = *r.get_Certificates();
        EXPECT_NE(std::find(list.begin(), list.end(), found), list.end());
        const auto expected = C().Cert("resp-delegated");
        EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, found->pCertInfo, expected->pCertInfo));
    }
}

TEST(ResponderCertificate, FoundInTheCallersStoresOrTheUsersStores)
{
    CResponse r;
    ImportInto(r, C().Response("nocerts"));
    EXPECT_EQ(r.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, r.VerifyCertificate(nullptr, false, nullptr, 0));

    // Null entries are skipped; a store of certificates that did not sign
    // is walked through.
    auto decoys = C().Store({"resp-noeku", "inter-ca"});  // same key as the signer, other ID
    auto right = C().Store({"resp-delegated"});
    HCERTSTORE stores[] = {nullptr, decoys.get(), right.get()};
    const PCCERT_CONTEXT found = r.get_OCSPCertificate(stores, 3);
    ASSERT_NE(found, nullptr);
    const auto expected = C().Cert("resp-delegated");
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, found->pCertInfo, expected->pCertInfo));

    // The user's "CA" store (a folder of files) is searched too.
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "quorvex" / "stores" / "CA";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(C().path("resp-delegated.der"), folder / "resp-delegated.der",
                               std::filesystem::copy_options::overwrite_existing);
    CResponse fromUser;
    ImportInto(fromUser, C().Response("nocerts"));
    EXPECT_NE(fromUser.get_OCSPCertificate(nullptr, 0), nullptr);
    std::filesystem::remove_all(folder);
}

// The chain policy's verdicts as VerifyCertificate turns them into its own,
// over real responder certificates. Responses of the CA itself (a chain of
// one self-signed element) need no revocation check.
TEST(ResponderCertificate, VerdictsWithoutRevocation)
{
    TrustCorpusRoot trust;
    auto cas = C().CaStore();
    HCERTSTORE stores[] = {cas.get()};

    CResponse root;
    ImportInto(root, BuildResponse(RootSigned({"inter-ca", "other-ca"})));
    EXPECT_EQ(root.VerifyCertificate(nullptr, true, stores, 1), 0);
    EXPECT_EQ(ImplOf(root).srAuthorized, (std::vector<DWORD>{1, 1}));

    struct Case {
        const char* response;
        HRESULT verdict;
    };
    for (const Case& c : {Case{"noeku", CERT_E_WRONG_USAGE}, Case{"expired", CERT_E_EXPIRED}}) {
        SCOPED_TRACE(c.response);
        CResponse r;
        ImportInto(r, C().Response(c.response));
        EXPECT_EQ(r.VerifyCertificate(nullptr, false, stores, 1), c.verdict);
    }

    // The responder of another CA may sign responses, but not this status:
    // VerifySR says so when asked to run.
    CResponse other;
    ImportInto(other, C().Response("other"));
    EXPECT_EQ(other.VerifyCertificate(nullptr, true, stores, 1), CERT_E_WRONG_USAGE);
    EXPECT_EQ(ImplOf(other).srAuthorized, std::vector<DWORD>{0});

    // The root answers for one certificate it issued and one it did not:
    // authorized for the first only, which is no fault of the certificate.
    ResponseSpec mixed = RootSigned({"inter-ca"});
    mixed.singles.push_back(Single(C().path("leaf-good.pem"), C().path("inter-ca.pem")));
    CResponse m;
    ImportInto(m, BuildResponse(mixed));
    EXPECT_EQ(m.VerifyCertificate(nullptr, false, stores, 1), 0);
    EXPECT_EQ(m.VerifySR(0, nullptr, nullptr), 0);
    EXPECT_EQ(m.VerifySR(1, nullptr, nullptr), CERT_E_WRONG_USAGE);

    // A critical single extension, with the single responses checked.
    ResponseSpec critical = RootSigned({"inter-ca"});
    critical.singles[0].extensions = {{"1.2.3.4", true, {0x05, 0x00}}};
    CResponse crit;
    ImportInto(crit, BuildResponse(critical));
    EXPECT_EQ(crit.VerifyCertificate(nullptr, true, stores, 1), CERT_E_CRITICAL);
    EXPECT_EQ(crit.VerifyCertificate(nullptr, false, stores, 1), 0);
}

TEST(ResponderCertificate, UntrustedRootComesFromTheStandardStatus)
{
    CResponse r;
    ImportInto(r, BuildResponse(RootSigned({"inter-ca"})));
    EXPECT_EQ(r.VerifyCertificate(nullptr, false, nullptr, 0), CERT_E_UNTRUSTEDROOT);
}

// What VerifyCertificate makes of each answer of the responder policy.
// The policy is replaced in a child process, so the real one stays for the
// other tests.
TEST(ResponderCertificateDeathTest, ExtraStatusBitsMapToVerdicts)
{
    static DWORD s_bits = 0;
    static BOOL s_nocheck = FALSE;
    const auto policy = [](const char*, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS st) {
        auto* ocsp = static_cast<OCSP_RESPONDER_POLICY_STATUS*>(st->pvExtraPolicyStatus);
        ocsp->dwError = s_bits;
        ocsp->fNocheck = s_nocheck;
        if (ocsp->rgdwAuthorized)
            ocsp->rgdwAuthorized[0] = 1;
        return TRUE;
    };
    TrustCorpusRoot trust;
    CResponse r;
    ImportInto(r, C().Response("offline"));  // its own CRL cannot be fetched
    auto cas = C().CaStore();
    HCERTSTORE stores[] = {cas.get()};
    EXPECT_EXIT(
        {
            CertInstallChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, +policy);
            struct Row {
                DWORD bits;
                HRESULT verdict;
            };
            bool ok = true;
            // Bits that pass leave the verdict to the revocation check of
            // the responder itself, which fails here; fNocheck skips it (its
            // CA is still checked, which needs the revocation provider).
            for (const Row& row : {Row{0x1, CERT_E_EXPIRED}, Row{0x2, CERT_E_EXPIRED}, Row{0x3, CERT_E_EXPIRED},
                                   Row{0x20, CERT_E_WRONG_USAGE}, Row{0x22, CERT_E_EXPIRED},
                                   Row{0x4, TRUST_E_FAIL}, Row{0x14, TRUST_E_FAIL},
                                   Row{0x10, CRYPT_E_NO_REVOCATION_CHECK}, Row{0x40, CRYPT_E_NO_REVOCATION_CHECK},
                                   Row{0x50, CRYPT_E_NO_REVOCATION_CHECK}}) {
                s_bits = row.bits;
                const int v = r.VerifyCertificate(nullptr, false, stores, 1);
                if (v != row.verdict) {
                    std::fprintf(stderr, "bits 0x%X: 0x%X\n", row.bits, static_cast<unsigned>(v));
                    ok = false;
                }
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ResponderCertificate, VerdictsOfTheRevocationOfItsChain)
{
    TrustCorpusRoot trust;
    auto cas = C().CaStore();
    HCERTSTORE stores[] = {cas.get()};
    struct Case {
        const char* response;
        HRESULT verdict;
    };
    for (const Case& c : {Case{"good", S_OK}, Case{"ca", S_OK}, Case{"nocheck", S_OK}, Case{"bykey", S_OK},
                          Case{"underrevoked", CRYPT_E_REVOKED}, Case{"offline", CRYPT_E_NO_REVOCATION_CHECK}}) {
        SCOPED_TRACE(c.response);
        CResponse r;
        ImportInto(r, C().Response(c.response));
        // Single responses unchecked: the responder under the revoked CA
        // may not answer for leaf-good, and that would be said first.
        EXPECT_EQ(r.VerifyCertificate(nullptr, false, stores, 1), c.verdict);
    }
}

TEST(ResponderCertificate, NocheckByPolicySkipsTheResponderOnly)
{
    TrustCorpusRoot trust;
    auto cas = C().CaStore();
    HCERTSTORE stores[] = {cas.get()};
    PolicyHives hives;
    hives.SetMachine({"\"NocheckOCSPs\"=dword:00000001", "[NocheckOCSPs]",
                      "\"1\"=\"" + Thumbprint(C().Cert("resp-offline").get()) + "\"",
                      "\"2\"=\"" + Thumbprint(C().Cert("resp-under-revoked").get()) + "\""});
    CResponse offline;
    ImportInto(offline, C().Response("offline"));
    EXPECT_EQ(offline.VerifyCertificate(nullptr, false, stores, 1), 0);
    // Its CA is still checked, and that one is revoked.
    CResponse underRevoked;
    ImportInto(underRevoked, C().Response("underrevoked"));
    EXPECT_EQ(underRevoked.VerifyCertificate(nullptr, false, stores, 1), CRYPT_E_REVOKED);
}

}  // namespace
}  // namespace qvtest::response
