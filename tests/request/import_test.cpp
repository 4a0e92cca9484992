// Requests read back from their DER: what openssl and we wrote comes back
// field by field, Export gives the same bytes, and a request that cannot be
// taken leaves nothing behind.
#include "request_support.h"
#include "support/trace_capture.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace qvtest::request;

// The two -cert options make a request of two single requests, which the tests below count on.
// Extra options go in before -reqout, and the file is read back while its directory still exists.
std::vector<unsigned char> OpenSslRequest(const std::vector<std::string>& extra)
{
    qvtest::TempDir dir;
    const auto& pki = qvtest::TestPki();
    std::vector<std::string> argv = {"openssl", "ocsp", "-issuer", pki.path("intermediate-ca.pem").string(),
                                     "-cert", pki.path("leaf-rsa.pem").string(), "-cert",
                                     pki.path("leaf-ec.pem").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-reqout");
    argv.push_back((dir / "req.der").string());
    const auto r = qvtest::Run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl ocsp -reqout failed: " + r.err);
    return qvtest::ReadFile(dir / "req.der");
}

TEST(RequestImport, OpenSslRequestsComeBackFieldByField)
{
    const auto& pki = qvtest::TestPki();
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // What Import must find: nonce is the expected get_UseNonce, and signedRequest says that a
        // later change must be refused.
        bool nonce, signedRequest;
    };
    const Case cases[] = {
        {"plain", {"-no_nonce"}, false, false},
        {"with a nonce", {}, true, false},
        {"signed with the signer's certificate",
         {"-no_nonce", "-signer", pki.path("leaf-rsa.pem").string(), "-signkey", pki.path("rsa-leaf.key").string()},
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto der = OpenSslRequest(c.options);
        // The message class decodes the same DER on its own, so that the CertIDs Import stores
        // have something to be compared with.
        CRequestMessage message;
        message.decode(der);

        CRequest request;
        request.Import(der.data(), static_cast<DWORD>(der.size()));
        // This has to stop the test: the loop steps through both lists by a fixed count of two.
        ASSERT_EQ(request.get_SRNumber(), 2u);
        auto it = message.get_requestList().begin();
        for (DWORD i = 0; i < 2; ++i, ++it)
            EXPECT_TRUE(request.get_SRCertID(i) == *it->get_reqCert().get_certID()) << i;
        // A new request has its nonce on, so false in the -no_nonce cases shows that Import
        // overwrote the default.
        EXPECT_EQ(request.get_UseNonce(), c.nonce);
        EXPECT_EQ(ExportBytes(request), der) << "Export gives the imported bytes back";
        if (c.signedRequest) {
            EXPECT_HRESULT(XACT_E_WRONGSTATE, request.put_UseNonce(true)) << "a signed request is frozen";
        }
    }
}

TEST(RequestImport, RefusedRequestsLeaveTheObjectEmpty)
{
    // Two nonces: the second one is a duplicate at the message level.
    CExtNonce nonce;
    nonce.put_nonce(CBlob(std::vector<BYTE>{0x04, 0x02, 0xAA, 0xBB}));
    ASN1::CExtensions twice;
    // Both entries go into an otherwise good message, so the repeated extension is the one thing
    // Import can refuse.
    twice.emplace_back(nonce, false);
    twice.emplace_back(nonce, false);
    const auto good = OpenSslRequest({"-no_nonce"});
    CRequestMessage message;
    message.decode(good);
    message.put_requestExtensions(&twice);
    const CBlob duplicated = message.encode();

    // One byte short is enough: the outer length still promises the full size, so the decoder runs
    // out of data.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
    struct Case {
        const char* what;
        std::vector<unsigned char> der;
        HRESULT hr;
    };
    const Case cases[] = {
        {"two nonces", duplicated.bytes(), HResultFromWin32(ERROR_OBJECT_ALREADY_EXISTS)},
        {"truncated", truncated, CRYPT_E_ASN1_EOD},
        {"empty", {}, CRYPT_E_ASN1_EOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRequest request;
        // A good import first fills the object with two single requests. The count of 0 afterwards
        // therefore shows that the failed Import cleared them, not that they were never there.
        request.Import(good.data(), static_cast<DWORD>(good.size()));
        // In the empty case data() may be null with a size of 0, and that too must end in the
        // error for missing data.
        EXPECT_HRESULT(c.hr, request.Import(c.der.data(), static_cast<DWORD>(c.der.size())));
        EXPECT_EQ(request.get_SRNumber(), 0u);
        EXPECT_FALSE(request.get_UseNonce());
    }
}

// A signed request brings its signer and what openssl's -sign_other adds:
// more than the bound are refused before any is parsed.
TEST(RequestImport, CarriedCertificatesAreBounded)
{
    const auto& pki = qvtest::TestPki();
    qvtest::TempDir dir;
    for (const std::size_t carried : {kMaxCarriedCertificates, kMaxCarriedCertificates + 1}) {
        SCOPED_TRACE(std::to_string(carried) + " carried");
        std::string others;
        const auto pem = qvtest::ReadFile(pki.path("intermediate-ca.pem"));
        const std::string ca(pem.begin(), pem.end());
        for (std::size_t i = 1; i < carried; ++i)
            others += ca;
        qvtest::WriteFile(dir / "others.pem", others);
        const auto der = OpenSslRequest({"-no_nonce", "-signer", pki.path("leaf-rsa.pem").string(), "-signkey",
                                         pki.path("rsa-leaf.key").string(), "-sign_other",
                                         (dir / "others.pem").string()});
        CRequest request;
        qvtest::TraceCapture trace;
        if (carried <= kMaxCarriedCertificates) {
            request.Import(der.data(), static_cast<DWORD>(der.size()));
            EXPECT_EQ(request.get_SRNumber(), 2u);
        } else {
            EXPECT_HRESULT(CRYPT_E_ASN1_LARGE, request.Import(der.data(), static_cast<DWORD>(der.size())));
            EXPECT_EQ(request.get_SRNumber(), 0u);
            EXPECT_NE(trace.text().find("The request carries more than " + std::to_string(kMaxCarriedCertificates) +
                                           " certificates."), std::string::npos);
        }
    }
}

}  // namespace
