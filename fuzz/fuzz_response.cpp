// Decodes arbitrary bytes as an OCSPResponse and, for the basic type, its
// BasicOCSPResponse, reading every field. A response that decodes must encode
// to the same bytes; anything else aborts.
#include <quorvex/msg/ocsp.h>
#include <quorvex/base/error.h>

#include <cstdlib>
#include <cstring>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ASN1::CBytes in(data, size);
    CResponseMessage m;
    try {
        m.decode(in);
    } catch (const CAtlException&) {
        return 0;
    }
    const CBlob again = m.encode();
    if (again.cbData() != size || (size && std::memcmp(again.pbData(), data, size) != 0))
        std::abort();
    const ASN1::CBytes* inner = m.get_response();
    if (!inner)
        return 0;
    try {
        CBasicResponse b;
        b.decode(m.get_buffer(), *inner);
        if (b.encode().data() != inner->data() || b.encode().size() != inner->size())
            std::abort();
        for (const CSingleResponse& sr : b.get_responses()) {
            if (const CDateTime* next = sr.get_nextUpdate())
                (void)(*next < sr.get_thisUpdate());
            if (const ASN1::CExtensions* e = sr.get_singleExtensions())
                (void)e->encode();
        }
    } catch (const CAtlException&) {
    }
    return 0;
}
