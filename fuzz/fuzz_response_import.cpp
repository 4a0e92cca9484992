// Imports arbitrary bytes into a CResponse, reads every field the object
// offers, and judges it with the verifying handler. Nothing is trusted in
// this process (no anchors, empty user stores), so no chain ever gets as
// far as a revocation fetch: the run touches no network. A refused import
// must leave the object empty.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/base/error.h>

#include "response/OCSPResponse_Impl.h"

#include "isolated_home.h"

#include <cstdlib>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvfuzz::UseIsolatedHome("response");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CRequest request;
    CResponse r;
    try {
        r.Import(data, static_cast<DWORD>(size), nullptr);
    } catch (const CAtlException&) {
        try {
            r.get_Status();
        } catch (const CAtlException& e) {
            if (e.m_hr == OLE_E_BLANK)
                return 0;
        }
        std::abort();  // a refused import left something behind
    }
    try {
        DWORD length = 0;
        r.Export(nullptr, &length);
        if (length != size)
            std::abort();
        if (r.get_Status() != ResponseStatus::successful)
            return 0;
        (void)r.get_SignatureAlgorithm();
        (void)r.get_ProducedAt();
        (void)r.get_responderID();
        (void)r.get_HasNonce();
        for (DWORD i = 0; i < r.get_SRNumber(); ++i) {
            (void)r.get_SRCertID(i);
            (void)r.get_SRStatus(i);
            (void)r.get_SRRevTime(i);
            (void)r.get_SRNextUpdate(i);
            (void)r.get_SRArchiveCutoff(i);
            (void)r.get_SRHistoricalRequest(i);
            (void)r.get_SRCRLReference(i);
            (void)r.get_SRAdditionalExtensions(i);
            bool yes = true;
            (void)r.VerifySR(i, const_cast<char*>("*"), &yes);
        }
        // The search by CertID names the first single response of the same
        // certificate, through the sorted index or not (checked against a
        // plain search where that stays cheap).
        if (r.get_SRNumber() <= 64)
            for (DWORD i = 0; i < r.get_SRNumber(); ++i) {
                const CCertID id = r.get_SRCertID(i);
                DWORD first = i;
                for (DWORD j = 0; j < i && first == i; ++j)
                    if (SameCertID(r.get_SRCertID(j), id))
                        first = j;
                if (r.get_SRIndexByCertID(id) != first)
                    std::abort();
            }
        for (PCCERT_CONTEXT c : *r.get_Certificates())
            (void)r.get_SRIndexByCert(c, c);
        CResponse copy(r);
        CVerifyingResponseHandler handler(request, nullptr, 0);
        (void)handler.OnResponse(copy);
    } catch (const CAtlException&) {
    }
    return 0;
}
