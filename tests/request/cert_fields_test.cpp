// Fields taken from certificates: the issuer search, the CertID hash
// algorithm, the remembered first certificate, the responder address, the
// service locator and the CRL locator.
#include "request_support.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

#include <cstring>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;

// Checks what a CRequest takes over from certificate contexts by building the expected value
// separately and comparing. PkiCert supplies certificates by file name; expected CertIDs come from
// Expected, expected extension bytes from CertFindExtension on the same certificate. Where the
// public getters do not show the state, ImplOf gives the request's inner fields, such as the
// cached encoding and nonce. Tests about dropped caches call ExportBytes first, because finding a
// cache empty means something only if it was filled before.
constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

// The complete encoded certificate as pointer and length, the input that the CCertID constructor
// below is given for both subject and issuer.
ASN1::CBytes Der(const CCertContextPtr& cert)
{
    return {cert->pbCertEncoded, cert->cbCertEncoded};
}

// The reference CertID, built directly from the hash OID and the two certificates. It bypasses the
// request's issuer search and hash choice, so a comparison with it tests both.
CCertID Expected(const char* hash, const CCertContextPtr& cert, const CCertContextPtr& issuer)
{
    return CCertID(ASN1::CAlgorithmIdentifierEx(hash), Der(cert), Der(issuer));
}

// Rows with an issuer expect the search to find it. Rows with a null issuer take the longer path
// below, which also checks what a failed search leaves behind.
TEST(RequestIssuerSearch, FromTheChainEngine)
{
    struct Case {
        const char* cert;
        const char* issuer;  // null: not found
        bool trustRoot;
    };
    const Case cases[] = {
        {"leaf-rsa.der", "intermediate-ca.der", true},
        {"leaf-ec.der", "intermediate-ca.der", true},
        // A chain that ends at a root nobody trusts still names the issuer.
        {"leaf-rsa.der", "intermediate-ca.der", false},
        {"intermediate-ca.der", "root-ca.der", true},
        // Self-signed: its own issuer.
        {"leaf-selfsigned.der", "leaf-selfsigned.der", true},
        {"root-ca.der", "root-ca.der", false},
        // An expired certificate still has an issuer.
        {"leaf-expired.der", "intermediate-ca.der", true},
        // The signature does not verify with the issuer found by name.
        {"leaf-badsig.der", nullptr, true},
        // Issued by a CA that is nowhere to be found.
        {"leaf-lone.der", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.trustRoot ? " trusted" : " untrusted"));
        // A new engine for each row, made before the request, with that row's trust setting.
        const PkiChainEngine engine(c.trustRoot);
        const auto cert = PkiCert(c.cert);
        CRequest request;
        if (c.issuer) {
            // The null issuer starts the search. The null hash leaves the choice to the request,
            // which comes to SHA-1 for these certificates.
            request.put_SRCertIDFromCert(cert.get(), nullptr, 0, nullptr);
            EXPECT_TRUE(request.get_SRCertID(0) == Expected(kSha1, cert, PkiCert(c.issuer)));
            continue;
        }
        // Gives the request something to lose. The issuer is passed in, so this setup does not
        // depend on the search under test, and the export then fills the caches.
        const auto previous = PkiCert("leaf-ec.der");
        request.put_SRCertIDFromCert(previous.get(), PkiCert("intermediate-ca.der").get(), 0, nullptr);
        const CCertID before = request.get_SRCertID(0);
        ExportBytes(request);
        // Started after the setup, so the text holds lines from the failing call and not from the
        // earlier ones.
        TraceCapture trace;
        EXPECT_HRESULT(CRYPT_E_SIGNER_NOT_FOUND, request.put_SRCertIDFromCert(cert.get(), nullptr, 0, nullptr));
        EXPECT_TRUE(trace.Has("Velkaro::PKI::OCSP::Client::CRequest::put_SRCertIDFromCert", "OCSPRequest.cpp",
                              "Issuer not found"))
            << trace.text();
        // The old CertID stays; the caches are gone.
        EXPECT_TRUE(request.get_SRCertID(0) == before);
        // The caches go even though the call fails, so the next export has to encode again from
        // the CertID that was kept.
        EXPECT_TRUE(ImplOf(request).encoded.empty());
        EXPECT_TRUE(ImplOf(request).nonce.empty());
    }
}

TEST(RequestIssuerSearch, AGivenIssuerIsTakenAsItIs)
{
    // Nothing checks that the given issuer issued the certificate.
    const auto cert = PkiCert("leaf-rsa.der");
    const auto root = PkiCert("root-ca.der");
    CRequest request(cert.get(), root.get());
    // The search finds intermediate-ca.der for this leaf, yet the CertID is built from the root,
    // because the root was given.
    EXPECT_TRUE(request.get_SRCertID(0) == Expected(kSha1, cert, root));

    // The constructor runs the same search when the issuer is null, and a failure there means that
    // no request object comes into being.
    EXPECT_HRESULT(CRYPT_E_SIGNER_NOT_FOUND, CRequest(PkiCert("leaf-lone.der").get(), nullptr));
    // A certificate is required even when an issuer is given.
    EXPECT_HRESULT(E_INVALIDARG, request.put_SRCertIDFromCert(nullptr, root.get(), 0, nullptr));
}

TEST(RequestHashChoice, CallerThenPolicyThenCertificate)
{
    const auto& pki = qvtest::TestPki();
    struct Case {
        const char* name;
        const char* policy;  // "CertIDHashAlg"; null: not set
        const char* caller;
        const char* cert;
        const char* issuer;
        const char* expected;  // null: the error below
        HRESULT error;
    };
    std::vector<Case> cases = {
        {"default for RSA", nullptr, nullptr, "leaf-rsa.der", "intermediate-ca.der", kSha1, S_OK},
        {"default for EC", nullptr, nullptr, "leaf-ec.der", "intermediate-ca.der", kSha1, S_OK},
        {"policy text before the first blank", "2.16.840.1.101.3.4.2.1 SHA-256 for every CertID", nullptr,
         "leaf-rsa.der", "intermediate-ca.der", kSha256, S_OK},
        {"policy without description", "2.16.840.1.101.3.4.2.3", nullptr, "leaf-ec.der", "intermediate-ca.der",
         "2.16.840.1.101.3.4.2.3", S_OK},
        {"caller over policy", "2.16.840.1.101.3.4.2.3", kSha256, "leaf-rsa.der", "intermediate-ca.der", kSha256,
         S_OK},
        // A leading blank makes the whole text the OID, which is none.
        {"policy with a leading blank", " 1.3.14.3.2.26", nullptr, "leaf-rsa.der", "intermediate-ca.der", nullptr,
         E_INVALIDARG},
        {"a hash nobody computes", nullptr, "1.2.3.4", "leaf-rsa.der", "intermediate-ca.der", nullptr,
         NTE_BAD_ALGID},
    };
    if (pki.hasMd5()) {
        cases.push_back({"md5WithRSA certificate", nullptr, nullptr, "leaf-md5.der", "intermediate-ca.der",
                         "1.2.840.113549.2.5", S_OK});
        cases.push_back({"policy over the certificate", "1.3.14.3.2.26", nullptr, "leaf-md5.der",
                         "intermediate-ca.der", kSha1, S_OK});
        cases.push_back({"caller over the certificate", kSha256, kSha256, "leaf-md5.der", "intermediate-ca.der",
                         kSha256, S_OK});
    }
    if (pki.hasGost()) {
        cases.push_back({"GOST certificate", nullptr, nullptr, "gost-leaf.der", "gost-ca.der", "1.2.643.2.2.9", S_OK});
        // Streebog is chosen by policy or caller, never by the certificate.
        cases.push_back({"Streebog-256 by policy", "1.2.643.7.1.1.2.2 GOST R 34.11-2012 256 bit", nullptr,
                         "leaf-rsa.der", "intermediate-ca.der", "1.2.643.7.1.1.2.2", S_OK});
        cases.push_back({"Streebog-512 by the caller", kSha256, "1.2.643.7.1.1.2.3", "leaf-ec.der",
                         "intermediate-ca.der", "1.2.643.7.1.1.2.3", S_OK});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHives hives;
        if (c.policy)
            hives.SetMachine({std::string("\"CertIDHashAlg\"=\"") + c.policy + "\""});
        const auto cert = PkiCert(c.cert);
        const auto issuer = PkiCert(c.issuer);
        CRequest request;
        if (!c.expected) {
            EXPECT_HRESULT(c.error, request.put_SRCertIDFromCert(cert.get(), issuer.get(), 0, c.caller));
            continue;
        }
        request.put_SRCertIDFromCert(cert.get(), issuer.get(), 0, c.caller);
        const CCertID id = request.get_SRCertID(0);
        EXPECT_STREQ(id.get_hashAlgorithm().get_algorithm(), c.expected);
        EXPECT_TRUE(id == Expected(c.expected, cert, issuer));
    }
    if (!pki.hasMd5())
        std::printf("note: no md5WithRSA leaf in this PKI, its cases were left out\n");
    if (!pki.hasGost())
        std::printf("note: no GOST engine, the GOST case was left out\n");
}

TEST(RequestFirstCertificate, OnlySingleRequestZeroSetsIt)
{
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    const auto ec = PkiCert("leaf-ec.der");
    CRequest request;
    // A new request already has single request 0; this adds number 1.
    request.AddSingleRequest();
    // A reference, so the checks below see the state after each call.
    auto& d = ImplOf(request);

    request.put_SRCertIDFromCert(ec.get(), issuer.get(), 1, nullptr);
    EXPECT_FALSE(d.firstCertificate);
    request.put_SRCertIDFromCert(rsa.get(), issuer.get(), 0, nullptr);
    ASSERT_TRUE(d.firstCertificate);
    // A context of the request's own, with the same certificate.
    EXPECT_NE(d.firstCertificate.get(), rsa.get());
    // Fatal, because the memcmp below reads rsa's length from both buffers and would run past a
    // shorter copy.
    ASSERT_EQ(d.firstCertificate->cbCertEncoded, rsa->cbCertEncoded);
    EXPECT_EQ(std::memcmp(d.firstCertificate->pbCertEncoded, rsa->pbCertEncoded, rsa->cbCertEncoded), 0);

    request.put_SRCertIDFromCert(ec.get(), issuer.get(), 1, nullptr);
    // Neither way of setting a CertID at index 1 disturbs what index 0 left.
    request.put_SRCertID(request.get_SRCertID(1), 1);
    EXPECT_TRUE(d.firstCertificate);
    // A bare CertID at index 0 carries no certificate, so the remembered one is dropped; it would
    // no longer belong to the request's first CertID.
    request.put_SRCertID(request.get_SRCertID(1), 0);
    EXPECT_FALSE(d.firstCertificate);
}

TEST(RequestAddressFromAia, CountsOcspLocationsAcrossTheCertificate)
{
    const auto twoUris = PkiCert("leaf-ec.der");
    const auto oneUri = PkiCert("leaf-rsa.der");  // also has a caIssuers location
    const auto none = PkiCert("leaf-noaia.der");
    PolicyHives hives;
    hives.SetMachine({"\"AuthSSLTypeDefault\"=dword:00000001"});
    CRequest request;
    request.put_OCSPAddress(L"http://before.test/");
    // Reset by hand so that the checks below show which calls raise the flag: the failing one
    // leaves it false, the successful one sets it.
    ImplOf(request).ocspAddressSet = false;

    // A certificate without a matching location is reported by the return value, not by an
    // exception, and the earlier address stays.
    EXPECT_FALSE(request.put_OCSPAddressFromCertAIA(none.get(), 0));
    EXPECT_STREQ(request.get_OCSPAddress(), L"http://before.test/");
    EXPECT_FALSE(ImplOf(request).ocspAddressSet);

    // The second argument counts OCSP locations from zero. For this certificate 0 gives port 8888
    // and 1 gives port 8889, while 2 is past the end and leaves the address from index 1 in place.
    EXPECT_TRUE(request.put_OCSPAddressFromCertAIA(twoUris.get(), 0));
    EXPECT_STREQ(request.get_OCSPAddress(), L"http://127.0.0.1:8888/ocsp");
    EXPECT_TRUE(ImplOf(request).ocspAddressSet);
    EXPECT_TRUE(request.put_OCSPAddressFromCertAIA(twoUris.get(), 1));
    EXPECT_STREQ(request.get_OCSPAddress(), L"http://127.0.0.1:8889/ocsp");
    EXPECT_FALSE(request.put_OCSPAddressFromCertAIA(twoUris.get(), 2));
    EXPECT_STREQ(request.get_OCSPAddress(), L"http://127.0.0.1:8889/ocsp");
    // The caIssuers location is not counted.
    EXPECT_FALSE(request.put_OCSPAddressFromCertAIA(oneUri.get(), 1));
    EXPECT_EQ(request.get_OCSPAuthType(), AuthAnonym);  // not re-derived
    // No single request is needed.
    ImplOf(request).certIDs.clear();
    EXPECT_TRUE(request.put_OCSPAddressFromCertAIA(oneUri.get(), 0));
}

TEST(RequestServiceLocator, IssuerNameAndTheWholeAia)
{
    const auto withAia = PkiCert("leaf-rsa.der");
    const auto without = PkiCert("leaf-noaia.der");
    CRequest request;
    request.AddSingleRequest();
    request.put_SRServiceLocatorFromCertAIA(withAia.get(), 0);
    request.put_SRServiceLocatorFromCertAIA(without.get(), 1);

    const CExtServiceLocator* located = request.get_SRServiceLocator(0);
    ASSERT_NE(located, nullptr);
    const auto& issuer = withAia->pCertInfo->Issuer;
    // The issuer name is compared in its encoded form, byte for byte, as it stands in the
    // certificate.
    EXPECT_EQ(std::vector<BYTE>(located->get_issuer().begin(), located->get_issuer().end()),
              std::vector<BYTE>(issuer.pbData, issuer.pbData + issuer.cbData));
    ASSERT_NE(located->get_locator(), nullptr);
    const auto* aia = CertFindExtension("1.3.6.1.5.5.7.1.1", withAia->pCertInfo->cExtension,
                                        withAia->pCertInfo->rgExtension);
    ASSERT_NE(aia, nullptr);
    // Encoding the locator again must give the extension's value exactly, so nothing may be
    // dropped or reordered on the way through.
    EXPECT_EQ(located->get_locator()->encode().bytes(), std::vector<BYTE>(aia->Value.pbData, aia->Value.pbData + aia->Value.cbData));
    // Two entries, the OCSP one and the caIssuers one: unlike the address lookup, the service
    // locator takes over both.
    EXPECT_EQ(located->get_locator()->size(), 2u);

    const CExtServiceLocator* bare = request.get_SRServiceLocator(1);
    ASSERT_NE(bare, nullptr);
    // A missing AIA is no error here. The service locator is still made, with the issuer name and
    // a null locator; the CRL locator below treats its missing extension as a failure.
    EXPECT_EQ(bare->get_locator(), nullptr);
    EXPECT_FALSE(bare->get_issuer().empty());
}

TEST(RequestCrlLocator, TheDistributionPointsAsTheyStand)
{
    const auto withCdp = PkiCert("leaf-rsa.der");
    const auto without = PkiCert("leaf-noaia.der");
    CRequest request(withCdp.get(), PkiCert("intermediate-ca.der").get());
    request.put_SRCRLLocatorFromCertCDP(withCdp.get(), 0);
    const CExtCRLLocator* locator = request.get_SRCRLLocator(0);
    ASSERT_NE(locator, nullptr);
    // Looked up independently of the request, to compare the locator with the raw extension value.
    const auto* cdp = CertFindExtension("2.5.29.31", withCdp->pCertInfo->cExtension, withCdp->pCertInfo->rgExtension);
    ASSERT_NE(cdp, nullptr);
    EXPECT_EQ(locator->encode().bytes(), std::vector<BYTE>(cdp->Value.pbData, cdp->Value.pbData + cdp->Value.cbData));

    // Without the extension: an error, after the caches are gone; the entry
    // already there stays.
    ExportBytes(request);
    EXPECT_HRESULT(HResultFromWin32(ERROR_FILE_NOT_FOUND), request.put_SRCRLLocatorFromCertCDP(without.get(), 0));
    EXPECT_TRUE(ImplOf(request).encoded.empty());
    // Compares pointers, not contents: the failed call neither removed nor replaced the existing
    // object.
    EXPECT_EQ(request.get_SRCRLLocator(0), locator);
}

}  // namespace
