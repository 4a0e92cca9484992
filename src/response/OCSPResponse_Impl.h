// The implementation object behind CResponse: the decoded response, the
// values derived from it at import, the response-side policy, and the
// verification state the checks leave behind.
#pragma once

#include <quorvex/CResponse.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/base/error.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"
#include "platform/crypt/context_list.h"
#include "response/ResponsePolicy.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velkaro::Crypt {
class CertRef;
}

namespace Velkaro::PKI::OCSP::Client {

using CCertContextPtr = Crypt::UniqueCertContext;
using CCertContextList = Crypt::CertContextList;
using Crypt::DuplicateContext;

// The nonce `request` was last encoded with (empty for none). Defined by the
// request, so that the response needs nothing of the request's inside.
const CBlob& NonceOf(const CRequest& request);
// The deadline of the request's last send (none without a time-out), for
// the judgements made after Send has returned. Defined by the request too.
std::optional<std::chrono::steady_clock::time_point> SendDeadlineOf(const CRequest& request);

// The module's own codes of the response side.

// Platform codes thrown by the decoder.
inline constexpr HRESULT kUnsupportedType = HResultFromWin32(1630);     // ERROR_UNSUPPORTED_TYPE
inline constexpr HRESULT kAlreadyExists = HResultFromWin32(5010);       // ERROR_OBJECT_ALREADY_EXISTS
inline constexpr HRESULT kMoreData = HResultFromWin32(234);             // ERROR_MORE_DATA

// The CertIDs name the same certificate: issuerKeyHash and issuerNameHash
// byte for byte, serial numbers as numbers. The hash algorithms are not
// compared (different algorithms give different hashes anyway).
bool SameCertID(const CCertID& a, const CCertID& b) noexcept;

// Internal to the library, like every implementation object: not exported
// although its owner is.
class __attribute__((visibility("hidden"))) CResponse::Impl {
public:
    // An empty object with the policy loaded.
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void LoadGroupPolicy();
    // Returns every response-derived field, verification state included, to
    // empty. The policy stays.
    void Reset() noexcept;
    // Decodes `length` bytes (wrapped or bare). A failure leaves the object
    // empty and is thrown.
    void Decode(const BYTE* data, DWORD length);
    void ProcessSingleResponses();
    // The nonce check of an import with a request.
    // `asked`: the nonce the request was sent with (empty for none).
    void CheckNonce(const CBlob& asked) const;

    // ---- Preconditions ------------------------------------------------------
    bool IsLoaded() const noexcept { return !encoded.empty(); }
    bool IsSuccessful() const noexcept { return responseStatus == ResponseStatus::successful; }
    // OLE_E_BLANK when not loaded.
    void CheckLoaded() const;
    // OLE_E_BLANK, then XACT_E_WRONGSTATE for an unsuccessful response.
    void CheckSuccessful() const;
    // CheckSuccessful, then CRYPT_E_INVALID_INDEX.
    void CheckIndex(DWORD index) const;
    // The single response at `index` (CRYPT_E_INVALID_INDEX beyond the end).
    const CSingleResponse& GetSingleResponse(DWORD index) const;

    template <class T>
    const T* FindSR(const std::map<DWORD, T>& map, DWORD index) const
    {
        CheckIndex(index);
        auto it = map.find(index);
        return it == map.end() ? nullptr : &it->second;
    }

    // The first single response whose CertID names the same certificate
    // (SameCertID), or kNoSingleResponse.
    DWORD IndexByCertID(const CCertID& certID) const;

    // ---- Checks ---------------------------------------------------------
    // Whether the response's signature verifies with `cert`'s key. Each key
    // is tried once per response object: the answer is kept.
    bool SignatureVerifies(PCCERT_CONTEXT cert) const;
    // Whether the thumbprint text of `cert` is in `list`.
    static bool InList(const CGPStrings& list, PCCERT_CONTEXT cert);
    // By the kept parse of a carried certificate, whose thumbprint earlier
    // responses made already.
    bool IsAuthorizedByPolicy(PCCERT_CONTEXT cert) const { return InList(policy->authorizedOCSPs, KeptParse(cert)); }
    bool IsNocheckByPolicy(PCCERT_CONTEXT cert) const { return InList(policy->nocheckOCSPs, KeptParse(cert)); }
    // The candidate is the responder when it has the response's responder ID
    // and its key verifies the signature; it then becomes ocspCertificate
    // (a new reference, or the caller's own when `keep` is set).
    bool MatchResponderCertificate(PCCERT_CONTEXT candidate, bool keep) const;
    // For one of the carried certificates, its kept parse (the same bytes,
    // with whatever an earlier response made of them already); any other
    // certificate as it is.
    PCCERT_CONTEXT KeptParse(PCCERT_CONTEXT cert) const noexcept;
    PCCERT_CONTEXT FindOCSPCertificate(HCERTSTORE* stores, DWORD storeCount) const;
    HRESULT VerifyRevocation(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, HCERTSTORE store) const;

    // ---- Data, in this order ------------------------------------------------
    ResponseStatus responseStatus = ResponseStatus::successful;
    CBasicResponse basicResponse;
    // Shared with every object loaded while the hives stayed the same.
    std::shared_ptr<const CResponsePolicy> policy;
    ASN1::CExtensions additionalExtensions;
    std::map<DWORD, CExtCrlID> srCRLReferences;
    std::map<DWORD, CExtArchiveCutoff> srArchiveCutoffs;
    std::map<DWORD, CExtHistoricalRequest> srHistoricalRequests;
    std::map<DWORD, ASN1::CExtensions> srAdditionalExtensions;
    mutable std::vector<DWORD> srAuthorized;  // filled by VerifyCertificate
    CCertContextList certificates;
    // The kept parse of each of `certificates`, in the same order: what the
    // checks hand to the certificate services (see KeptParse).
    std::vector<Crypt::CertRef> carriedParses;
    mutable CCertContextPtr ocspCertificate;
    CBlob nonce;
    CBlob encoded;  // empty: no response held
    bool receivedOnline = false;
    // The time VerifyCertificate builds the responder's chain at (null: now);
    // set by the verifying handler for the length of its judgement only.
    mutable const FILETIME* chainTime = nullptr;

    // Derived at import for the accessors.
    std::vector<const CSingleResponse*> singles;  // into basicResponse
    CBlob responderID;
    // The signature verdict per signer key (the subjectPublicKeyInfo DER).
    mutable std::vector<std::pair<std::vector<BYTE>, bool>> signatureVerdicts;
    // The single responses sorted by the fields SameCertID compares, then
    // by index: a request of many certificates is matched in n log n, and
    // of equal CertIDs the first still answers. Views into basicResponse;
    // made at the first search of a response with many single responses.
    struct CertIDEntry {
        ASN1::CBytes serial;  // the number's shortest encoding
        ASN1::CBytes keyHash, nameHash;
        DWORD index;
    };
    mutable std::vector<CertIDEntry> byCertID;
};

namespace Detail {
// The library's own way from a CResponse to its implementation object (the
// send sequence, the pages and tests use it).
struct CResponseAccess {
    static CResponse::Impl& impl(CResponse& response) noexcept { return *response.m_impl; }
    static const CResponse::Impl& impl(const CResponse& response) noexcept { return *response.m_impl; }
};
}  // namespace Detail

}  // namespace Velkaro::PKI::OCSP::Client
