// Imports arbitrary bytes into a CRequest as a responder receives them and
// runs every check of the receiving side: the requestor's certificate found
// among the carried ones, the signature with it and with each carried
// certificate, the critical extensions of the request and of each single
// request, and the requestor's chain. Nothing is trusted in this process
// (no anchors, empty user stores), so no chain gets as far as a revocation
// fetch: the run touches no network.
#include <quorvex/CRequest.h>
#include <quorvex/base/error.h>

#include "request/OCSPRequest_Impl.h"

#include "isolated_home.h"

#include <cstdlib>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvfuzz::UseIsolatedHome("request-verify");
    return 0;
}

namespace {

// A verdict, or the error of a check that could not work; anything else
// escaping is a fault.
template <class F>
void Check(F&& f)
{
    try {
        (void)f();
    } catch (const CAtlException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CRequest request;
    try {
        request.Import(data, static_cast<DWORD>(size));
    } catch (const CAtlException&) {
        if (request.get_SRNumber() != 0)
            std::abort();  // a refused import left single requests behind
        return 0;
    }
    const CRequest::Impl& d = Detail::CRequestAccess::impl(request);
    const bool isSigned = d.IsSigned();
    try {
        PCCERT_CONTEXT requestor = request.get_RequestorCertificate(nullptr, 0);
        if (!isSigned)
            std::abort();
        if (requestor && !d.requestorCertificate)
            std::abort();
    } catch (const CAtlException& e) {
        if (!isSigned && e.m_hr != XACT_E_WRONGSTATE)
            std::abort();
    }
    Check([&] { return request.Verify(nullptr, nullptr, true); });
    Check([&] { return request.Verify(nullptr, "*", false); });
    for (PCCERT_CONTEXT carried : d.certificates.list())
        Check([&] { return request.Verify(carried, "1.2.3;1.3.6.1.5.5.7.48.1.3", true); });
    for (DWORD i = 0; i < request.get_SRNumber(); ++i) {
        Check([&] { return request.VerifySR(i, nullptr); });
        if (request.VerifySR(i, "*") != 0)
            std::abort();
    }
    if (request.VerifySR(request.get_SRNumber(), "*") != 0)
        std::abort();
    Check([&] { return request.VerifyCertificate(nullptr, nullptr, 0); });
    return 0;
}
