// Decodes arbitrary bytes as an OCSPRequest. A request that decodes must
// encode to the same bytes, both as kept and rebuilt from its fields (the
// signed part through the field encoders); anything else aborts.
#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

#include <cstdlib>
#include <cstring>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

namespace {

void Same(const CBlob& a, ASN1::CBytes b)
{
    if (a.cbData() != b.size() || (!b.empty() && std::memcmp(a.pbData(), b.data(), b.size()) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ASN1::CBytes in(data, size);
    CRequestMessage m;
    try {
        m.decode(in);
    } catch (const CAtlException&) {
        return 0;
    }
    Same(m.encode(), in);

    CRequestMessage rebuilt;
    rebuilt.put_requestorGeneralName(m.get_requestorGeneralName());
    rebuilt.put_requestList(m.get_requestList());
    rebuilt.put_requestExtensions(m.get_requestExtensions());
    if (m.get_version() == 0) {
        const CBlob tbs = m.get_tbsRequest();
        Same(rebuilt.get_tbsRequest(), tbs.span());
        if (!m.get_signatureAlgorithm())
            Same(rebuilt.encode(), in);
    }
    for (const CSingleRequest& sr : m.get_requestList()) {
        if (const CCertID* id = sr.get_reqCert().get_certID()) {
            CCertID copy(id->get_hashAlgorithm(), id->get_issuerNameHash(), id->get_issuerKeyHash(),
                         id->get_serialNumber());
            if (!(copy == *id))
                std::abort();
            Same(copy.encode(), id->encode().span());
        }
    }
    return 0;
}
