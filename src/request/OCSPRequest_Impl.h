// The implementation object behind CRequest: the request's data, its
// construction from policy, copy and assignment, the caches, the encoding
// and the fields taken from certificates.
#pragma once

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>

#include "platform/crypt/context_list.h"
#include "platform/crypt/owners.h"
#include "policy/ClientPolicy.h"
#include "request/InlineVector.h"
#include "transport/http_settings.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaro::PKI::OCSP::Client {

// Object identifiers the request reads or writes.
inline constexpr const char kOidNonce[] = "1.3.6.1.5.5.7.48.1.2";
inline constexpr const char kOidAcceptableResponses[] = "1.3.6.1.5.5.7.48.1.4";
inline constexpr const char kOidBasicResponse[] = "1.3.6.1.5.5.7.48.1.1";
inline constexpr const char kOidAuthorityInfoAccess[] = "1.3.6.1.5.5.7.1.1";
inline constexpr const char kOidAccessMethodOcsp[] = "1.3.6.1.5.5.7.48.1";
inline constexpr const char kOidCrlDistributionPoints[] = "2.5.29.31";

// The "NonceLength" values a request is made with.
inline constexpr DWORD kMinNonceLength = 1;
inline constexpr DWORD kMaxNonceLength = 128;

// One reference to a certificate context, dropped on every way out, and
// the list of those a request carries (what get_Certificates hands out).
using CCertContextPtr = Crypt::UniqueCertContext;
using CCertContextList = Crypt::CertContextList;
using Crypt::DuplicateContext;

// `length` bytes from the provider's random generator.
CBlob GenerateRandom(HCRYPTPROV provider, DWORD length);

// What a request copies as it stands when it is copied or assigned. A new
// member that is plain data goes here and is copied with the rest; what
// needs its own copy (owned contexts, the provider, the policy, which is
// loaded anew) stays in CRequest::Impl.
struct CRequestContent {
    bool ocspAddressSet = false;
    bool useNonce = false;
    bool useAcceptableResponses = false;
    CBlob nonce;    // DER OCTET STRING of the nonce; empty until made
    CBlob encoded;  // DER as last encoded; empty: still to be made
    ASN1::CExtensions additionalExtensions;
    IResponseHandler* responseHandler = nullptr;  // the caller's
    // Inline room for the one single request of a new request.
    CInlineVector<CCertID, 1> certIDs;
    std::map<DWORD, CExtHistoricalRequest> srHistoricalRequests;
    std::map<DWORD, CExtServiceLocator> srServiceLocators;
    std::map<DWORD, CExtCRLLocator> srCRLLocators;
    std::map<DWORD, ASN1::CExtensions> srAdditionalExtensions;
    std::string signatureAlgorithm;  // non-empty exactly when signed
    DWORD timeoutMs = 0;             // the whole send's deadline; 0: none
    std::string signatureHash;       // the caller's hash for signing; empty: the key's order
    CHttpSettings http;              // copies without its open session
};

class CRequest::Impl : public CRequestContent {
public:
    // A new request: defaults, the policy loaded, one single request
    // without CertID, addresses and authentication types from policy.
    explicit Impl(CRequest& owner);
    // A copy of `other` bound to `owner`, with the policy read anew.
    Impl(CRequest& owner, const Impl& other);
    // Takes `other`'s content; keeps this object's binding, provider and
    // level.
    Impl& operator=(const Impl& other);
    ~Impl();

    Impl(const Impl&) = delete;

    // Drops the content: the single requests, extensions, caches, carried
    // certificates and the signed state. Transport settings, level, the
    // provider and the policy stay.
    void Reset();
    void LoadGroupPolicy();
    // Throws the policy's code for the first rule the request breaks:
    // content rules when `checkHttp` is false, else the responder and proxy
    // rules on the current transport settings.
    void CheckPolicies(bool checkHttp) const;
    // Encodes the request into `encoded` unless it is there already, signed
    // with signer's key when `signer` is given (`pin` in UTF-8 or null).
    void MakeRequest(PCCERT_CONTEXT signer, enumCertToInclude which, const char* pin);
    // Sign: drops an unsigned encoding and makes it again, signed.
    void Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const char* pin);
    // Names the requestor in `message`, signs it and appends the carried
    // certificates to `certificates` once the signature is made. Returns the
    // signature algorithm's OID.
    std::string SignRequest(CRequestMessage& message, PCCERT_CONTEXT signer, enumCertToInclude which,
                            const char* pin);
    void Export(BYTE* buffer, DWORD* length);

    // ---- Sending --------------------------------------------------------------
    // The send sequence: policy, encoding, the responder (the address held,
    // or the certificate's responders then the policy's default), and the
    // response that was accepted. Returns `response`.
    CResponse& Send(bool verify);
    // One exchange with the address in `http`; leaves the decoded response
    // in `response` and the progress reached in `level`.
    void SendOCSPRequest();

    // ---- State checks and caches ----------------------------------------
    bool IsSigned() const noexcept { return !signatureAlgorithm.empty(); }
    // XACT_E_WRONGSTATE on a signed request.
    void CheckNotSigned() const;
    // CRYPT_E_INVALID_INDEX when `index` is not below the number of single
    // requests.
    void CheckIndex(DWORD index) const;
    void DropEncoding() noexcept
    {
        encoded.clear();
        nonce.clear();
    }

    // ---- Content ----------------------------------------------------------
    void put_UseNonce(bool use);
    void put_UseAcceptableResponses(bool use);
    void AddSingleRequest();
    void put_SRCertID(const CCertID& certID, DWORD index);
    const CCertID& get_SRCertID(DWORD index) const;

    // The per-single-request extension family over one of the four maps.
    template <class T>
    void PutSR(std::map<DWORD, T>& map, const T* value, DWORD index)
    {
        CheckNotSigned();
        CheckIndex(index);
        DropEncoding();
        if (value)
            map.insert_or_assign(index, *value);
        else
            map.erase(index);
    }
    template <class T>
    const T* GetSR(const std::map<DWORD, T>& map, DWORD index) const
    {
        CheckIndex(index);
        auto it = map.find(index);
        return it == map.end() ? nullptr : &it->second;
    }

    // ---- Fields from certificates -------------------------------------------
    // The issuer of `cert` from the chain engine, or null when the chain
    // gives none.
    CCertContextPtr FindIssuer(PCCERT_CONTEXT cert) const;
    // The CertID hash algorithm for `cert`: the caller's, the policy's, or
    // the one that goes with cert's signature algorithm.
    std::string ChooseHashAlgorithm(PCCERT_CONTEXT cert, const char* hashAlgorithm) const;
    // The steps of put_SRCertIDFromCert after the issuer is known.
    void SetSRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD index, const char* hashAlgorithm);
    bool put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, DWORD index);
    void put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, DWORD index);
    void put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, DWORD index);

    // ---- Data besides CRequestContent ---------------------------------------
    CRequest& request;
    CCertContextPtr signerCertificate;
    CCertContextList certificates;
    CCertContextPtr requestorCertificate;
    CCertContextPtr firstCertificate;
    DWORD level = 0;
    // The built-in handler that judges responses when Send is asked to
    // verify: bound to this request, with no stores of its own.
    CVerifyingResponseHandler verifyingHandler{request, nullptr, 0};
    // The response of the last send; null until a send made one.
    std::unique_ptr<CResponse> response;
    // The deadline of the last send that had one: a judgement of its
    // response made after Send (by a handler bound to this request) keeps
    // within it.
    std::optional<std::chrono::steady_clock::time_point> sendDeadline;
    Crypt::UniqueCryptProv randomProvider;  // acquired at the first nonce
    // The values of this request's own load, never null; values once loaded
    // are not changed, so requests loaded from the same hives share them.
    std::shared_ptr<const CClientPolicy> policy;
};

namespace Detail {
// The library's own way from a CRequest to its implementation object (the
// send sequence, the pages and tests use it).
struct CRequestAccess {
    static CRequest::Impl& impl(CRequest& request) noexcept { return *request.m_impl; }
    static const CRequest::Impl& impl(const CRequest& request) noexcept { return *request.m_impl; }
};
}  // namespace Detail

}  // namespace Velkaro::PKI::OCSP::Client
