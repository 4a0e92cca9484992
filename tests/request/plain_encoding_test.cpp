// A request without further extensions is written straight from its fields;
// its bytes must be exactly those of the message object for the same
// content, and a request with more goes the object's way.
#include "request_support.h"

#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using namespace qvtest::request;

// The DER the message object writes for the CertIDs, nonce and
// acceptable-responses choice of `request` (whose nonce is made already).
std::vector<unsigned char> MessageBytes(CRequest& request)
{
    const CRequest::Impl& impl = ImplOf(request);
    CSingleRequestList singles;
    for (const CCertID& id : impl.certIDs)
        singles.push_back(CSingleRequest(CReqCert(id)));
    CRequestMessage message;
    message.put_requestList(singles);
    ASN1::CExtensions extensions;
    if (impl.useNonce) {
        CExtNonce nonce;
        nonce.put_nonce(impl.nonce);
        extensions.push_back(ASN1::CExtension(nonce, false));
    }
    if (impl.useAcceptableResponses) {
        CExtAcceptableResponses acceptable;
        CAcceptableResponses types;
        types.push_back("1.3.6.1.5.5.7.48.1.1");
        acceptable.put_acceptableResponses(types);
        extensions.push_back(ASN1::CExtension(acceptable, false));
    }
    message.put_requestExtensions(&extensions);
    const CBlob der = message.encode();
    return {der.pbData(), der.pbData() + der.cbData()};
}

TEST(PlainRequestEncoding, SameBytesAsTheMessageObject)
{
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    const auto ec = PkiCert("leaf-ec.der");
    for (const int singles : {1, 3})
        for (const bool nonce : {false, true})
            for (const bool acceptable : {false, true})
                for (const char* hash : {"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1"}) {
                    SCOPED_TRACE(std::to_string(singles) + " single requests, nonce " + std::to_string(nonce) +
                                 ", acceptable " + std::to_string(acceptable) + ", " + hash);
                    CRequest request;
                    request.put_UseNonce(nonce);
                    request.put_UseAcceptableResponses(acceptable);
                    for (int i = 0; i < singles; ++i) {
                        if (i > 0)
                            request.AddSingleRequest();
                        request.put_SRCertIDFromCert(i % 2 ? ec.get() : rsa.get(), issuer.get(),
                                                     static_cast<DWORD>(i), hash);
                    }
                    const auto der = ExportBytes(request);
                    EXPECT_EQ(der, MessageBytes(request));
                    EXPECT_FALSE(OpenSslRequestText(der).empty());
                }
}

// A single-request extension put and taken away again leaves the plain form;
// one that stays is written by the message object, next to the CertID.
TEST(PlainRequestEncoding, ExtensionsBeyondNonceAndAcceptableGoTheObjectsWay)
{
    const auto issuer = PkiCert("intermediate-ca.der");
    const auto rsa = PkiCert("leaf-rsa.der");
    CRequest request(rsa.get(), issuer.get());
    request.put_SRCRLLocatorFromCertCDP(rsa.get(), 0);
    const auto withLocator = ExportBytes(request);
    CRequestMessage decoded;
    decoded.decode(withLocator);
    ASSERT_NE(decoded.get_requestList().front().get_singleRequestExtensions(), nullptr);

    request.put_SRCRLLocator(nullptr, 0);
    const auto plain = ExportBytes(request);
    EXPECT_LT(plain.size(), withLocator.size());
    EXPECT_EQ(plain, MessageBytes(request));
}

}  // namespace
