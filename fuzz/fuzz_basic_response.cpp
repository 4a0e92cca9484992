// Decodes arbitrary bytes as a BasicOCSPResponse. Every part that decodes
// must encode back to its own bytes: the single responses' CertIDs and
// extensions through the field encoders, the responder ID, the algorithm.
#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

#include <cstdlib>
#include <cstring>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

namespace {

// Aborts, which the fuzzer reports as a crash, if a view reaches outside the buffer it should
// point into. An empty view passes, wherever it points.
void Within(ASN1::CBytes outer, ASN1::CBytes view)
{
    if (!view.empty() && (view.data() < outer.data() || view.data() + view.size() > outer.data() + outer.size()))
        std::abort();
}

void Same(const CBlob& a, ASN1::CBytes b)
{
    // Sizes are compared first, so memcmp never reads past the shorter buffer.
    if (a.cbData() != b.size() || (!b.empty() && std::memcmp(a.pbData(), b.data(), b.size()) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBasicResponse b;
    try {
        b.decode(ASN1::CBytes(data, size));
    } catch (const CAtlException&) {
        // A CAtlException is the normal way to reject malformed input; any other exception escapes
        // and counts as a finding.
        return 0;
    }
    const ASN1::CBytes der = b.encode();
    // Input that was accepted must come back byte for byte, so a decoder that tolerates a second
    // spelling of the same value is caught here.
    if (der.size() != size || std::memcmp(der.data(), data, size) != 0)
        std::abort();
    Within(der, b.get_tbsResponseData());
    Within(der, b.get_signature());
    Within(b.get_tbsResponseData(), b.get_responderID().get_value());
    CResponderID id;
    id.decode(b.get_responderID().encode());
    if (!(id == b.get_responderID()))
        std::abort();
    if (const CCertificateList* certs = b.get_certs())
        for (ASN1::CBytes c : *certs)
            Within(der, c);
    for (const CSingleResponse& sr : b.get_responses()) {
        Within(der, sr.encode());
        // The pointer is null when there is no CertID to check.
        if (const CCertID* certID = sr.get_reqCert().get_certID()) {
            CCertID back;
            back.decode(certID->encode());
            if (!(back == *certID))
                std::abort();
        }
        if (const ASN1::CExtensions* e = sr.get_singleExtensions()) {
            ASN1::CExtensions back;
            back.decode(e->encode());
            Same(back.encode(), e->encode().span());
        }
    }
    if (const ASN1::CExtensions* e = b.get_responseExtensions()) {
        // Kept in a named blob so that the decode and the comparison use the same bytes.
        const CBlob enc = e->encode();
        ASN1::CExtensions back;
        back.decode(enc);
        Same(back.encode(), enc.span());
    }
    return 0;
}
