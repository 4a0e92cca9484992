#include "response/OCSPResponse_Impl.h"

#include <quorvex/base/error.h>

#include "base/der.h"
#include "foundation/algorithm_notes.h"
#include "foundation/trace.h"
#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"
#include "response/CarriedCertificates.h"
#include "response/ResponseTimes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace Velkaro::PKI::OCSP::Client {

CResponse::Impl::Impl() { LoadGroupPolicy(); }

CResponse::Impl::~Impl() = default;

void CResponse::Impl::LoadGroupPolicy() { policy = CResponsePolicy::LoadCurrent(); }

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
    byCertID.clear();
}

namespace {

// Whether `bytes` begin as an OCSPResponse does, by the headers alone (a
// message cut short is still meant as one): a SEQUENCE whose first element
// is the ENUMERATED responseStatus.
bool MeantAsOcspResponse(ASN1::CBytes bytes) noexcept
{
    if (bytes.size() < 2 || bytes[0] != DER::kSequence)
        return false;
    const std::size_t first = 2 + (bytes[1] < 0x80 ? 0 : bytes[1] & 0x7F);
    return first < bytes.size() && bytes[first] == DER::kEnumerated;
}

}  // namespace

void CResponse::Impl::Decode(const BYTE* data, DWORD length)
{
    Reset();
    if (!data && length != 0)
        ThrowHResult(E_INVALIDARG);
    try {
        const ASN1::CBytes input(data, length);
        const ASN1::CBuffer buffer = ASN1::MakeBuffer(input);
        const ASN1::CBytes bytes(buffer->data(), buffer->size());

        // Offsets of a refusal count from the start of the whole message,
        // the BasicOCSPResponse inside it included.
        DER::Field whole("", bytes);
        // Of the two decoders tried, the trace names the refusal of the one
        // the message is meant for: an OCSPResponse begins with its status.
        const bool meantWrapped = MeantAsOcspResponse(bytes);
        CResponseMessage message;
        bool wrapped = true;
        try {
            std::optional<DER::QuietRefusals> quiet;
            if (!meantWrapped)
                quiet.emplace();
            message.decode(buffer, bytes);
        } catch (...) {
            wrapped = false;
        }
        if (!wrapped) {
            // Not an OCSPResponse: perhaps the BasicOCSPResponse alone, as
            // some tools save it. Its decoder's error is the one reported.
            std::optional<DER::QuietRefusals> quiet;
            if (meantWrapped)
                quiet.emplace();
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
    } catch (const CAtlException& e) {
        // The decoder refuses too large a value only for too many carried
        // certificates.
        if (e.m_hr == CRYPT_E_ASN1_LARGE)
            VKTRACE(2, L"The response carries more than %u certificates.\n",
                    static_cast<unsigned>(kMaxCarriedCertificates));
        Reset();
        throw;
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
                            policy->thisUpdateAccuracy.value.c_str(), policy->thisUpdateAccuracyUnits.value, *crlTime);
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

void CResponse::Impl::CheckNonce(const CBlob& asked) const
{
    if (!IsSuccessful())
        return;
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

namespace {

// A serial number as SameInteger compares it: no redundant sign octets, and
// no octets at all read as zero.
ASN1::CBytes ShortestInteger(ASN1::CBytes v) noexcept
{
    static constexpr BYTE kZero = 0;
    if (v.empty())
        return ASN1::CBytes(&kZero, 1);
    while (v.size() > 1 && ((v[0] == 0x00 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80))))
        v = v.subspan(1);
    return v;
}

// Any total order serves the search; shorter first, then the bytes.
int CompareBytes(ASN1::CBytes a, ASN1::CBytes b) noexcept
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
}

template <class Entry>
int CompareCertID(const Entry& a, const Entry& b) noexcept
{
    if (const int c = CompareBytes(a.serial, b.serial))
        return c;
    if (const int c = CompareBytes(a.keyHash, b.keyHash))
        return c;
    return CompareBytes(a.nameHash, b.nameHash);
}

}  // namespace

DWORD CResponse::Impl::IndexByCertID(const CCertID& certID) const
{
    // Up to a few single responses, comparing each costs less than sorting.
    constexpr std::size_t kSearchedInTurn = 8;
    if (singles.size() <= kSearchedInTurn) {
        for (DWORD i = 0; i < singles.size(); ++i)
            if (SameCertID(*singles[i]->get_reqCert().get_certID(), certID))
                return i;
        return kNoSingleResponse;
    }
    if (byCertID.empty()) {
        std::vector<CertIDEntry> entries;
        entries.reserve(singles.size());
        for (DWORD i = 0; i < singles.size(); ++i) {
            const CCertID& id = *singles[i]->get_reqCert().get_certID();
            entries.push_back({ShortestInteger(id.get_serialNumber()), id.get_issuerKeyHash(),
                               id.get_issuerNameHash(), i});
        }
        std::sort(entries.begin(), entries.end(), [](const CertIDEntry& a, const CertIDEntry& b) {
            const int c = CompareCertID(a, b);
            return c != 0 ? c < 0 : a.index < b.index;
        });
        byCertID = std::move(entries);
    }
    const CertIDEntry asked{ShortestInteger(certID.get_serialNumber()), certID.get_issuerKeyHash(),
                            certID.get_issuerNameHash(), 0};
    const auto it = std::lower_bound(byCertID.begin(), byCertID.end(), asked,
                                     [](const CertIDEntry& a, const CertIDEntry& b) { return CompareCertID(a, b) < 0; });
    if (it == byCertID.end() || CompareCertID(*it, asked) != 0)
        return kNoSingleResponse;
    return it->index;
}

PCCERT_CONTEXT CResponse::Impl::KeptParse(PCCERT_CONTEXT cert) const noexcept
{
    // Walks both lists in step and matches by the address of the context, not by its bytes: the
    // third certificate of the list gives the third kept parse. An equal certificate held in
    // another context comes back unchanged.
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
    // The requester's nonce is inside what the responder signs: under a weak
    // hash it lends itself to a chosen-prefix collision. Refused as an
    // algorithm that cannot be verified here.
    if (Crypt::WeakSignature(alg.get_algorithm(), alg.get_parameters(), spki)) {
        VKTRACE(2, L"The response's signature (%hs) or the responder's key is too weak to trust.\n",
                alg.get_algorithm());
        ThrowHResult(NTE_BAD_ALGID);
    }
    bool verdict = false;
    try {
        verdict = Crypt::Verify(alg.get_algorithm(), alg.get_parameters(), spki, basicResponse.get_tbsResponseData(),
                                basicResponse.get_signature());
    } catch (const CAtlException& e) {
        if (e.m_hr == NTE_BAD_ALGID)
            TraceUnavailableAlgorithm(alg.get_algorithm());
        throw;
    }
    signatureVerdicts.emplace_back(std::vector<BYTE>(spki.begin(), spki.end()), verdict);
    return verdict;
}

}  // namespace Velkaro::PKI::OCSP::Client
