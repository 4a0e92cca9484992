// Decodes arbitrary bytes as one of the extension syntaxes, chosen by the
// first byte: the extension list, Authority Information Access, CRL
// Distribution Points, a Name, a GeneralName, an AlgorithmIdentifier, and
// every OCSP extension value. What decodes must encode back to the same
// bytes; anything else aborts.
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/base/error.h>

#include <cstdlib>
#include <cstring>

using namespace Velkaro;
using namespace Velkaro::ASN1;
using namespace Velkaro::PKI::OCSP;

namespace {

void Same(CBytes a, CBytes b)
{
    if (a.size() != b.size() || (!b.empty() && std::memcmp(a.data(), b.data(), b.size()) != 0))
        std::abort();
}

template <class T>
void RoundTrip(CBytes in)
{
    T value;
    value.decode(in);
    const CBlob der = value.encode();
    Same(der.span(), in);
    // A copy made from the encoding says the same.
    T copy;
    copy.decode(der.span());
    Same(copy.encode().span(), in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const CBytes in(data + 1, size - 1);
    try {
        switch (data[0] % 13) {
        case 0: RoundTrip<CExtensions>(in); break;
        case 1: RoundTrip<CAuthorityInfoAccessSyntax>(in); break;
        case 2: RoundTrip<CCRLDistPointsSyntax>(in); break;
        case 3: {
            CName name(in);
            Same(name.encode(), in);
            (void)name.toString();
            break;
        }
        case 4: {
            CGeneralName n;
            n.decode(in);
            Same(n.encode(), in);
            if (n.get_type() == CGeneralName::Type::uniformResourceIdentifier)
                (void)n.get_URI();
            break;
        }
        case 5: RoundTrip<CAlgorithmIdentifierEx>(in); break;
        case 6: RoundTrip<CExtNonce>(in); break;
        case 7: RoundTrip<CExtAcceptableResponses>(in); break;
        case 8: RoundTrip<CExtServiceLocator>(in); break;
        case 9: RoundTrip<CExtCRLLocator>(in); break;
        case 10: RoundTrip<CExtHistoricalRequest>(in); break;
        case 11: RoundTrip<CExtCrlID>(in); break;
        case 12: RoundTrip<CExtArchiveCutoff>(in); break;
        }
    } catch (const CAtlException&) {
    }
    return 0;
}
