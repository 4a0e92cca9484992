#include "response/OCSPResponse_Impl.h"

#include <quorvex/base/error.h>

#include "foundation/trace.h"
#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "response/CarriedCertificates.h"
#include "response/ResponseTimes.h"

#include <algorithm>
#include <limits>

namespace Velkaro::PKI::OCSP::Client {

CResponse::Impl::Impl() { LoadGroupPolicy(); }

CResponse::Impl::~Impl() = default;

void CResponse::Impl::LoadGroupPolicy() { policy.LoadCurrent(); }

void CResponse::Impl::Reset() noexcept
{
    try {
        certificates.clear();
    } catch (...) {
        // A reference that cannot be dropped is lost either way; the list is
        // empty, which is what matters here.
    }
    carriedParses.clear();
    ocspCertificate.reset();
    encoded.clear();
    nonce.clear();
    additionalExtensions.clear();
    srCRLReferences.clear();
    srArchiveCutoffs.clear();
    srHistoricalRequests.clear();
    srAdditionalExtensions.clear();
    srAuthorized.clear();
    receivedOnline = false;
    responseStatus = ResponseStatus::successful;
    basicResponse = CBasicResponse();
    singles.clear();
    responderID.clear();
    signatureVerdicts.clear();
}

void CResponse::Impl::Decode(const BYTE* data, DWORD length)
{
    Reset();
    if (!data && length != 0)
        ThrowHResult(E_INVALIDARG);
    try {
        const ASN1::CBytes input(data, length);
        const ASN1::CBuffer buffer = ASN1::MakeBuffer(input);
        const ASN1::CBytes bytes(buffer->data(), buffer->size());

        CResponseMessage message;
        bool wrapped = true;
        try {
            message.decode(buffer, bytes);
        } catch (...) {
            wrapped = false;
        }
        if (!wrapped) {
            // Not an OCSPResponse: perhaps the BasicOCSPResponse alone, as
            // some tools save it. Its decoder's error is the one reported.
            basicResponse.decode(buffer, bytes);
            responseStatus = ResponseStatus::successful;
        } else {
            responseStatus = message.get_responseStatus();
            if (responseStatus != ResponseStatus::successful) {
                encoded.assign(bytes);
                return;
            }
            const char* type = message.get_responseType();
            if (!type) {
                VKTRACE(2, L"A successful response without responseBytes.\n");
                ThrowHResult(CRYPT_E_ASN1_CORRUPT);
            }
            if (std::string_view(type) != szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE)
                ThrowHResult(kUnsupportedType);
            basicResponse.decode(message.get_buffer(), *message.get_response());
        }

        if (const ASN1::CExtensions* exts = basicResponse.get_responseExtensions()) {
            for (const ASN1::CExtension& ext : *exts) {
                if (std::string_view(ext.get_extnID()) == szOID_PKIX_OCSP_NONCE) {
                    if (!nonce.empty())
                        ThrowHResult(kAlreadyExists);
                    const CExtNonce value(ext.get_extnValue());
                    nonce = ASN1::CBigInteger(value.get_nonce().span());
                    // An empty OCTET STRING still is a nonce: keep it apart
                    // from none (its DER is never empty).
                } else {
                    additionalExtensions.push_back(ext);
                }
            }
        }

        ProcessSingleResponses();

        if (const CCertificateList* certs = basicResponse.get_certs()) {
            for (const ASN1::CBytes& der : *certs) {
                Crypt::CertRef kept;
                CCertContextPtr own = CCarriedCertificates::Process().Context(der, &kept);
                carriedParses.push_back(std::move(kept));
                certificates.push_back(std::move(own));
            }
        }

        const ASN1::CBytes id = basicResponse.get_responderID().get_value();
        responderID.assign(id);
        encoded.assign(bytes);
    } catch (...) {
        Reset();
        throw;
    }
}

void CResponse::Impl::ProcessSingleResponses()
{
    DWORD i = 0;
    for (const CSingleResponse& sr : basicResponse.get_responses()) {
        if (!sr.get_reqCert().get_certID())
            ThrowHResult(CRYPT_E_NOT_FOUND);
        if (const CDateTime* next = sr.get_nextUpdate(); next && *next <= sr.get_thisUpdate())
            ThrowHResult(kNextUpdateBeforeThisUpdate);
        if (const ASN1::CExtensions* exts = sr.get_singleExtensions()) {
            for (const ASN1::CExtension& ext : *exts) {
                const std::string_view oid = ext.get_extnID();
                if (oid == szOID_VK_OCSP_HISTORICAL_REQUEST) {
                    if (srHistoricalRequests.count(i))
                        ThrowHResult(kAlreadyExists);
                    const auto& hr = srHistoricalRequests.emplace(i, CExtHistoricalRequest(ext.get_extnValue()))
                                         .first->second;
                    if (const CDateTime* crlTime = hr.get_crlTime()) {
                        const std::optional<CDateTime> limit = OldestThisUpdate(
                            policy.thisUpdateAccuracy.value.c_str(), policy.thisUpdateAccuracyUnits.value, *crlTime);
                        if (limit && sr.get_thisUpdate() < *limit)
                            ThrowHResult(kThisUpdateExpired);
                    }
                } else if (oid == szOID_PKIX_OCSP_ARCHIVE_CUTOFF) {
                    if (srArchiveCutoffs.count(i))
                        ThrowHResult(kAlreadyExists);
                    srArchiveCutoffs.emplace(i, CExtArchiveCutoff(ext.get_extnValue()));
                } else if (oid == szOID_PKIX_OCSP_CRL) {
                    if (srCRLReferences.count(i))
                        ThrowHResult(kAlreadyExists);
                    srCRLReferences.emplace(i, CExtCrlID(ext.get_extnValue()));
                } else {
                    srAdditionalExtensions[i].push_back(ext);
                }
            }
        }
        singles.push_back(&sr);
        ++i;
    }
}

void CResponse::Impl::CheckNonce(const CRequest& request) const
{
    if (!IsSuccessful())
        return;
    const CBlob& asked = Detail::CRequestAccess::impl(request).nonce;
    if (asked.empty() && nonce.empty())
        return;
    if (asked != nonce)
        ThrowHResult(kNonceMismatch);
}

void CResponse::Impl::CheckLoaded() const
{
    if (!IsLoaded())
        ThrowHResult(OLE_E_BLANK);
}

void CResponse::Impl::CheckSuccessful() const
{
    CheckLoaded();
    if (!IsSuccessful())
        ThrowHResult(XACT_E_WRONGSTATE);
}

void CResponse::Impl::CheckIndex(DWORD index) const
{
    CheckSuccessful();
    if (index >= singles.size())
        ThrowHResult(CRYPT_E_INVALID_INDEX);
}

const CSingleResponse& CResponse::Impl::GetSingleResponse(DWORD index) const
{
    CheckIndex(index);
    return *singles[index];
}

namespace {

bool SameBytes(ASN1::CBytes a, ASN1::CBytes b) noexcept
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool SameCertID(const CCertID& a, const CCertID& b) noexcept
{
    return SameBytes(a.get_issuerKeyHash(), b.get_issuerKeyHash()) &&
           SameBytes(a.get_issuerNameHash(), b.get_issuerNameHash()) &&
           ASN1::SameInteger(a.get_serialNumber(), b.get_serialNumber());
}

DWORD CResponse::Impl::IndexByCertID(const CCertID& certID) const
{
    for (DWORD i = 0; i < singles.size(); ++i)
        if (SameCertID(*singles[i]->get_reqCert().get_certID(), certID))
            return i;
    return kNoSingleResponse;
}

PCCERT_CONTEXT CResponse::Impl::KeptParse(PCCERT_CONTEXT cert) const noexcept
{
    auto kept = carriedParses.begin();
    for (PCCERT_CONTEXT own : certificates.list()) {
        if (kept == carriedParses.end())
            break;
        if (own == cert)
            return kept->context();
        ++kept;
    }
    return cert;
}

bool CResponse::Impl::SignatureVerifies(PCCERT_CONTEXT cert) const
{
    // The verdict depends on the key alone: the certificate is not parsed
    // again, its context holds the fields.
    const DER::Input spki = Crypt::CertObject::From(cert)->fields().subjectPublicKeyInfo;
    for (const auto& [key, verdict] : signatureVerdicts)
        if (SameBytes(key, spki))
            return verdict;
    const ASN1::CAlgorithmIdentifierEx& alg = basicResponse.get_signatureAlgorithm();
    const bool verdict = Crypt::Verify(alg.get_algorithm(), alg.get_parameters(), spki,
                                       basicResponse.get_tbsResponseData(), basicResponse.get_signature());
    signatureVerdicts.emplace_back(std::vector<BYTE>(spki.begin(), spki.end()), verdict);
    return verdict;
}

}  // namespace Velkaro::PKI::OCSP::Client
