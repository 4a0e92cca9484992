// Received requests judged: requests signed by the real `openssl ocsp`
// import, find their requestor and verify; their requestor's chain is
// judged under the requestor policy (trust, times, key usage, revocation);
// the accepted-OIDs rule over request and single-request extensions.
#include "request_support.h"
#include "requestor_pki.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/platform/crypt_verify.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace qvtest::request;

void Import(CRequest& request, const std::vector<unsigned char>& der)
{
    request.Import(der.data(), static_cast<DWORD>(der.size()));
}

bool SameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    return a && b && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

TEST(RequestVerify, OpenSslSignedRequestsFindTheirRequestorAndVerify)
{
    const RequestorTrust trust;
    const auto good = ReqPki().cert("req-good");
    const auto crls = CrlStore();
    HCERTSTORE stores[] = {nullptr, crls.get()};
    for (const char* file : {"signed.der", "signed-chain.der"}) {
        SCOPED_TRACE(file);
        CRequest request;
        Import(request, ReqPki().bytes(file));
        PCCERT_CONTEXT requestor = request.get_RequestorCertificate(nullptr, 0);
        ASSERT_TRUE(SameCert(requestor, good.get()));
        // Found again, the last one is kept and still the same certificate.
        EXPECT_TRUE(SameCert(request.get_RequestorCertificate(nullptr, 0), good.get()));
        EXPECT_EQ(0, request.Verify(nullptr, nullptr, true));
        EXPECT_EQ(0, request.Verify(good.get(), nullptr, true));
        EXPECT_EQ(0, request.VerifyCertificate(nullptr, stores, 2));
    }
}

TEST(RequestVerify, RequestorWithoutCarriedCertificateIsLookedUpInTheStores)
{
    const RequestorTrust trust;
    CRequest request;
    Import(request, ReqPki().bytes("signed-nocerts.der"));
    EXPECT_EQ(nullptr, request.get_RequestorCertificate(nullptr, 0));
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, request.Verify(nullptr, nullptr, false));
    const auto crls = CrlStore();
    HCERTSTORE only[] = {crls.get()};
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, request.VerifyCertificate(nullptr, only, 1));

    // A store of someone else's certificate first, then one with the
    // requestor's: the name decides.
    const auto other = CrlStore({"req-noku"}, false);
    const auto withRequestor = CrlStore({"inter", "req-good"});
    HCERTSTORE stores[] = {other.get(), nullptr, withRequestor.get()};
    PCCERT_CONTEXT found = request.get_RequestorCertificate(stores, 3);
    EXPECT_TRUE(SameCert(found, ReqPki().cert("req-good").get()));
    EXPECT_EQ(0, request.Verify(nullptr, nullptr, false));
    EXPECT_EQ(0, request.VerifyCertificate(nullptr, stores, 3));

    // Last, the user's "MY" store (a folder of files).
    const std::filesystem::path my = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "quorvex" / "stores" / "MY";
    std::filesystem::create_directories(my);
    std::filesystem::copy_file(ReqPki().path("req-good.der"), my / "req-good.der",
                               std::filesystem::copy_options::overwrite_existing);
    CRequest fromUser;
    Import(fromUser, ReqPki().bytes("signed-nocerts.der"));
    EXPECT_TRUE(SameCert(fromUser.get_RequestorCertificate(nullptr, 0), ReqPki().cert("req-good").get()));
    EXPECT_EQ(0, fromUser.Verify(nullptr, nullptr, false));
    std::filesystem::remove_all(my);
}

// A carried requestor certificate is taken as it is: the user's "MY" store
// and the caller's stores are not looked in. Both hold a decoy with the
// requestor's subject and another key; the request without a carried
// certificate shows the decoy would be found there.
TEST(RequestVerify, CarriedRequestorIsTakenBeforeAnyStore)
{
    qvtest::TempDir home;
    const std::filesystem::path my = home / "quorvex" / "stores" / "MY";
    std::filesystem::create_directories(my);
    const qvtest::RunResult made =
        qvtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (home / "decoy.key").string(),
                     "-subj", "/CN=req-good/O=Quorvex Requestors", "-days", "30", "-outform", "DER", "-out",
                     (my / "decoy.der").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const qvtest::EnvVar data("XDG_DATA_HOME", home.path().string());
    const CCertContextPtr decoy(CertCreateCertificateContextFromFile((my / "decoy.der").string().c_str()));
    ASSERT_TRUE(decoy);
    const auto decoyStore = CrlStore({}, false);
    ASSERT_TRUE(CertAddCertificateContextToStore(decoyStore.get(), decoy.get(), CERT_STORE_ADD_NEW, nullptr));
    HCERTSTORE stores[] = {decoyStore.get()};

    CRequest uncarried;
    Import(uncarried, ReqPki().bytes("signed-nocerts.der"));
    EXPECT_TRUE(SameCert(uncarried.get_RequestorCertificate(nullptr, 0), decoy.get()));
    EXPECT_EQ(NTE_BAD_SIGNATURE, uncarried.Verify(nullptr, nullptr, false));

    const auto good = ReqPki().cert("req-good");
    for (const char* file : {"signed.der", "signed-chain.der"}) {
        SCOPED_TRACE(file);
        CRequest request;
        Import(request, ReqPki().bytes(file));
        EXPECT_TRUE(SameCert(request.get_RequestorCertificate(stores, 1), good.get()));
        EXPECT_TRUE(SameCert(request.get_RequestorCertificate(nullptr, 0), good.get()));
        EXPECT_EQ(0, request.Verify(nullptr, nullptr, false));
    }
    // With no user stores to open at all (the stores folder is a file),
    // the carried certificate is still found.
    std::filesystem::remove_all(home / "quorvex");
    qvtest::WriteFile(home / "quorvex", std::string("not a folder"));
    CRequest request;
    Import(request, ReqPki().bytes("signed.der"));
    EXPECT_TRUE(SameCert(request.get_RequestorCertificate(nullptr, 0), good.get()));
    EXPECT_EQ(0, request.Verify(nullptr, nullptr, false));
}

TEST(RequestVerify, AlteredSignedBytesOrSignatureAreABadSignature)
{
    const auto der = ReqPki().bytes("signed.der");
    CRequestMessage message;
    message.decode(der);
    // The nonce's value lies inside tbsRequest: flipping one of its bytes
    // keeps the DER valid and the request importable.
    const ASN1::CBytes nonce = message.get_requestExtensions()->begin()->get_extnValue();
    const auto at = std::search(der.begin(), der.end(), nonce.begin(), nonce.end());
    ASSERT_NE(at, der.end());
    const std::size_t inNonce = static_cast<std::size_t>(at - der.begin()) + nonce.size() - 1;
    const ASN1::CBytes signature = *message.get_signature();
    const auto sigAt = std::search(der.begin(), der.end(), signature.begin(), signature.end());
    ASSERT_NE(sigAt, der.end());
    const std::size_t inSignature = static_cast<std::size_t>(sigAt - der.begin()) + 10;

    for (std::size_t offset : {inNonce, inSignature}) {
        auto altered = der;
        altered[offset] ^= 0x01;
        CRequest request;
        Import(request, altered);
        EXPECT_EQ(NTE_BAD_SIGNATURE, request.Verify(nullptr, nullptr, false)) << "byte " << offset;
    }
    // The right bytes with another certificate's key: bad too.
    CRequest request;
    Import(request, der);
    EXPECT_EQ(NTE_BAD_SIGNATURE, request.Verify(ReqPki().cert("req-noku").get(), nullptr, false));
}

TEST(RequestVerify, WeakRequestorKeyIsRefusedAsAnAlgorithmThatCannotBeVerified)
{
    // A 512-bit RSA key can be factored: its signature proves nothing, even
    // one that verifies.
    CRequest request;
    Import(request, ReqPki().bytes("signed-rsa512.der"));
    ASSERT_NE(nullptr, request.get_RequestorCertificate(nullptr, 0));
    TraceCapture trace;
    EXPECT_HRESULT(NTE_BAD_ALGID, request.Verify(nullptr, nullptr, false));
    EXPECT_NE(std::string::npos, trace.text().find("too weak to trust")) << trace.text();
}

TEST(RequestVerify, RequestorChainVerdicts)
{
    const RequestorTrust trust;
    const auto crls = CrlStore();
    const auto noCrls = CrlStore({"inter"}, false);
    HCERTSTORE withCrls[] = {crls.get()};
    HCERTSTORE withoutCrls[] = {noCrls.get()};
    struct Case {
        const char* file;
        bool crls;
        HRESULT verdict;
    } const cases[] = {
        {"signed.der", true, S_OK},
        {"signed-revoked.der", true, CRYPT_E_REVOKED},
        {"signed.der", false, CRYPT_E_NO_REVOCATION_CHECK},
        {"signed-stray.der", true, CERT_E_UNTRUSTEDROOT},
        {"signed-expired.der", true, CERT_E_EXPIRED},
        {"signed-noku.der", true, CERT_E_WRONG_USAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.crls ? " with CRLs" : " without CRLs"));
        CRequest request;
        Import(request, ReqPki().bytes(c.file));
        // The signature itself is sound in every case.
        EXPECT_EQ(0, request.Verify(nullptr, nullptr, true));
        TraceCapture trace;
        EXPECT_EQ(static_cast<std::uint32_t>(c.verdict),
                  static_cast<std::uint32_t>(request.VerifyCertificate(nullptr, c.crls ? withCrls : withoutCrls, 1)));
        if (c.verdict == CRYPT_E_NO_REVOCATION_CHECK) {
            EXPECT_NE(std::string::npos, trace.text().find("could not be checked")) << trace.text();
        }
    }
}

TEST(RequestVerify, WithoutTrustedRootTheRequestorIsRefused)
{
    CRequest request;
    Import(request, ReqPki().bytes("signed-chain.der"));
    const auto crls = CrlStore();
    HCERTSTORE stores[] = {crls.get()};
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, request.VerifyCertificate(nullptr, stores, 1));
}

TEST(RequestVerify, UnsignedRequestNeedsNoCertificateAndHasNoRequestor)
{
    CRequest request;
    Import(request, ReqPki().bytes("unsigned.der"));
    EXPECT_EQ(0, request.Verify(nullptr, nullptr, true));
    EXPECT_HRESULT(XACT_E_WRONGSTATE, request.get_RequestorCertificate(nullptr, 0));
}

TEST(RequestVerify, CriticalExtensionsRefusedUnlessAccepted)
{
    // Made by our encoder, read back through Import as a received request.
    CRequest made(PkiCert("leaf-rsa.der").get(), PkiCert("intermediate-ca.der").get());
    const BYTE value[] = {0x05, 0x00};
    ASN1::CExtensions requestExtensions;
    requestExtensions.push_back(ASN1::CExtension("1.2.3.4", true, value));
    requestExtensions.push_back(ASN1::CExtension("1.2.9", false, value));
    made.put_AdditionalExtensions(&requestExtensions);
    ASN1::CExtensions singleExtensions;
    singleExtensions.push_back(ASN1::CExtension("1.2.3.5", true, value));
    made.put_SRAdditionalExtensions(&singleExtensions, 0);
    made.AddSingleRequest();
    made.put_SRCertIDFromCert(PkiCert("leaf-ec.der").get(), PkiCert("intermediate-ca.der").get(), 1, nullptr);
    const auto der = ExportBytes(made);
    CRequest request;
    Import(request, der);

    struct Case {
        const char* accepted;
        bool singles;
        HRESULT verdict;
    } const cases[] = {
        {nullptr, false, CERT_E_CRITICAL},
        {"1.2.3.4", false, S_OK},
        {"9.9;1.2.3.4", false, S_OK},
        {"1.2.3", false, CERT_E_CRITICAL},
        {"1.2.3.4.1", false, CERT_E_CRITICAL},
        {"", false, CERT_E_CRITICAL},
        {"*", false, S_OK},
        // Single requests are judged with nothing accepted.
        {"1.2.3.4", true, CERT_E_CRITICAL},
        {"*", true, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accepted ? c.accepted : "(null)");
        EXPECT_EQ(c.verdict, request.Verify(nullptr, c.accepted, c.singles));
    }
    EXPECT_EQ(CERT_E_CRITICAL, request.VerifySR(0, nullptr));
    EXPECT_EQ(0, request.VerifySR(0, "1.2.3.5"));
    EXPECT_EQ(0, request.VerifySR(1, nullptr));
    EXPECT_EQ(0, request.VerifySR(5, "*"));
    EXPECT_HRESULT(CRYPT_E_INVALID_INDEX, request.VerifySR(5, nullptr));
}

}  // namespace
