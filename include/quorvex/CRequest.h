// CRequest: an OCSP request (RFC 2560 / RFC 6960) as an application builds
// and exports it.
//
// A request holds one or more single requests, each naming a certificate by
// its CertID, with optional per-single-request extensions (historical
// request, service locator, CRL locator, any others), an optional nonce and
// an optional acceptable-responses extension. Its starting values (CertID
// hash algorithm, nonce, acceptable responses, responder and proxy
// addresses, authentication types) come from group policy, read under
// "Software\Policies\Velkaro\OCSP" whenever a request is constructed, copied
// or assigned.
//
//     CRequest request(cert, nullptr);          // issuer found by chain building
//     DWORD size = 0;
//     request.Export(nullptr, &size);           // size query
//     std::vector<BYTE> der(size);
//     request.Export(der.data(), &size);
//
// Errors are thrown as Velkaro::CAtlException carrying an HRESULT:
//   XACT_E_WRONGSTATE      (0x8004D011) the content of a signed request was
//                                       to be changed
//   CRYPT_E_INVALID_INDEX  (0x80091008) a single-request index not below
//                                       get_SRNumber()
//   CRYPT_E_NOT_FOUND      (0x80092004) a single request without CertID was
//                                       to be encoded
//   CRYPT_E_SIGNER_NOT_FOUND (0x8009100E) no issuer given and none found
//   E_INVALIDARG           (0x80070057) a null pointer where a value is needed
//
// Ownership: certificate contexts the request keeps are its own duplicates;
// the client certificate and the response handler are the caller's and must
// outlive their use. Pointers returned by getters point into the request and
// stay valid until that field changes or the request is destroyed.
//
// Threads: a request object is used by one thread at a time; distinct
// requests share nothing but the policy files they read.
//
// Strings: every method taking a wide string has a wchar_t and a char16_t
// (UTF-16) form with the same meaning; getters return wchar_t text.
// Object identifiers are narrow dotted strings ("1.3.14.3.2.26").
#pragma once

#include <quorvex/CResponse.h>
#include <quorvex/IResponseHandler.h>
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/base/window.h>
#include <quorvex/base/wintypes.h>

#include <cstddef>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::Client {

// Authentication schemes for the responder and the proxy (the values are
// the scheme bits of the HTTP layer; 0 means none).
enum enumAuthTypes : DWORD {
    AuthAnonym = 0,
    AuthBasic = 1,
    AuthNTLM = 2,
    AuthDigest = 8,
    AuthNegotiate = 16,
};

// Which certificates a signed request carries. Any other value acts like
// IncludeSigner.
enum enumCertToInclude : DWORD {
    IncludeNone = 0,         // none
    IncludeSigner = 1,       // the signer's certificate
    IncludeChain = 2,        // the signer's certificate and the rest of its chain, root included
    IncludeChainNoRoot = 3,  // the same without the root
    IncludeByPolicy = 255,   // the policy value "CertsToInclude"; none when it is not set
};

namespace Detail {
struct CRequestAccess;
}

class CRequest {
public:
    // The library's own; not exported although its owner is.
    class __attribute__((visibility("hidden"))) Impl;

    // A request with one single request whose CertID is still to be set,
    // and the starting values of the current policy.
    CRequest();
    // As CRequest(), then put_SRCertIDFromCert(cert, issuer, 0, nullptr).
    // `issuer` may be null: it is then found by building cert's chain.
    CRequest(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer);
    // Copies the content, the signed state and the transport settings; the
    // policy is read anew. A copy lives independently of its source.
    CRequest(const CRequest& other);
    // Drops this request's content, reads the policy anew and takes the
    // other request's content, signed state and transport settings.
    CRequest& operator=(const CRequest& other);
    ~CRequest();

    // ---- Request content ------------------------------------------------
    // Setters throw XACT_E_WRONGSTATE on a signed request and drop the
    // cached encoding and nonce, so the next export encodes afresh.

    // Whether the request carries a nonce. Changing the value drops the
    // cached encoding; setting the same value keeps it.
    void put_UseNonce(bool use);
    bool get_UseNonce() const;
    // Whether the request carries the acceptable-responses extension
    // (listing the basic response type).
    void put_UseAcceptableResponses(bool use);
    bool get_UseAcceptableResponses() const;

    // Number of single requests; never throws.
    DWORD get_SRNumber() const;
    // Appends a single request with an empty CertID. The cached encoding is
    // kept until a setter for the new single request drops it.
    void AddSingleRequest();
    // Replaces the CertID of single request `index`. For index 0 the
    // certificate remembered from put_SRCertIDFromCert is released.
    void put_SRCertID(CCertID certID, DWORD index);
    // A copy of the CertID of single request `index` (also on a signed
    // request).
    const CCertID get_SRCertID(DWORD index) const;
    // Computes the CertID of single request `index` from `cert` and its
    // issuer. Without `issuer` the issuer is found by building cert's chain
    // (a self-signed cert is its own issuer). The hash algorithm is
    // `hashAlgorithm` (an OID) when given, else the policy value
    // "CertIDHashAlg", else chosen by cert's signature algorithm (SHA-1 in
    // general, GOST R 34.11-94 for GOST certificates, MD2/MD4/MD5 for
    // certificates signed with those hashes).
    void put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD index, const char* hashAlgorithm);

    // Request-level extensions other than nonce and acceptable responses,
    // encoded before them in the given order. Null empties the list. A nonce
    // extension in the list is taken as the request's nonce (and turns the
    // nonce on); that needs the nonce to be off beforehand, else
    // HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS) is thrown.
    void put_AdditionalExtensions(const ASN1::CExtensions* extensions);
    const ASN1::CExtensions* get_AdditionalExtensions() const;

    // Per-single-request extensions. A setter stores a copy under `index`
    // (null removes the entry); a getter returns the entry or null. Both
    // throw CRYPT_E_INVALID_INDEX for an index not below get_SRNumber().
    // In the encoding a single request's extensions come in this order:
    // additional extensions, CRL locator, historical request (critical),
    // service locator.
    void put_SRHistoricalRequest(const CExtHistoricalRequest* extension, DWORD index);
    const CExtHistoricalRequest* get_SRHistoricalRequest(DWORD index) const;
    void put_SRServiceLocator(const CExtServiceLocator* extension, DWORD index);
    const CExtServiceLocator* get_SRServiceLocator(DWORD index) const;
    void put_SRCRLLocator(const CExtCRLLocator* extension, DWORD index);
    const CExtCRLLocator* get_SRCRLLocator(DWORD index) const;
    void put_SRAdditionalExtensions(const ASN1::CExtensions* extensions, DWORD index);
    const ASN1::CExtensions* get_SRAdditionalExtensions(DWORD index) const;

    // Service locator of single request `index`: cert's issuer name and its
    // whole Authority Information Access (none when cert has no such
    // extension).
    void put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, DWORD index);
    // CRL locator of single request `index`: cert's CRL distribution points.
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when cert has none.
    void put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, DWORD index);

    // ---- Transport settings ---------------------------------------------
    // Allowed on a signed request too; they never touch the encoding.

    // The responder address; setting it also makes sending use exactly this
    // address. The authentication type is not re-derived from it.
    void put_OCSPAddress(const wchar_t* address);
    void put_OCSPAddress(const char16_t* address);
    const wchar_t* get_OCSPAddress() const;
    // Takes the OCSP access location number `index` (from 0, counted over
    // cert's Authority Information Access) as the responder address. False,
    // and nothing changed, when there is no such location.
    bool put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, DWORD index);
    void put_OCSPAuthType(enumAuthTypes type);
    enumAuthTypes get_OCSPAuthType() const;
    void put_OCSPUserName(const wchar_t* name);
    void put_OCSPUserName(const char16_t* name);
    const wchar_t* get_OCSPUserName() const;
    void put_OCSPPassword(const wchar_t* password);
    void put_OCSPPassword(const char16_t* password);
    const wchar_t* get_OCSPPassword() const;
    // TLS client certificate, kept as the caller's pointer (null: none).
    void put_ClientCertificate(PCCERT_CONTEXT cert);
    PCCERT_CONTEXT get_ClientCertificate() const;

    // The proxy address; null empties it. Either way the proxy counts as set
    // explicitly (an empty one then means a direct connection). Never set,
    // the user's proxy is found (the proxy environment, then libproxy), and
    // the login that would answer it is judged by the policy's proxy rules
    // as a set proxy's is: a login that came with the found proxy and is
    // refused is left out (the proxy is asked without it), the request's
    // own one is refused with the rule's code. The CRLs a check fetches go
    // through the same proxy, or directly, without a login.
    void put_ProxyAddress(const wchar_t* address);
    void put_ProxyAddress(const char16_t* address);
    const wchar_t* get_ProxyAddress() const;
    void put_ProxyAuthType(enumAuthTypes type);
    enumAuthTypes get_ProxyAuthType() const;
    void put_ProxyUserName(const wchar_t* name);
    void put_ProxyUserName(const char16_t* name);
    const wchar_t* get_ProxyUserName() const;
    void put_ProxyPassword(const wchar_t* password);
    void put_ProxyPassword(const char16_t* password);
    const wchar_t* get_ProxyPassword() const;

    // HTTP status of the last exchange (of the last responder tried): the
    // last status read, also when a later send of the same exchange then
    // failed (a 401, then the connection dropped on the resend); 0 before
    // the first and when no answer came.
    DWORD get_HTTPStatus() const;
    // One deadline, in milliseconds from the start of Send, for the whole
    // send: every responder tried and every CRL fetched while its response
    // is judged. Each exchange keeps its own connect and receive limits
    // inside it; a CVerifyingResponseHandler bound to this request that
    // judges the response after Send keeps within the same deadline. A send
    // that runs out of time fails with the time-out error 0x80072EE2
    // (unless a responder tried before got further). 0, the default: no
    // deadline beyond those limits.
    void put_Timeout(DWORD milliseconds);
    DWORD get_Timeout() const;
    // Whether the responder credentials (user name and password, or the
    // logged-on user's NTLM or Negotiate login) also answer a responder that
    // a certificate named in its Authority Information Access (also one
    // taken by put_OCSPAddressFromCertAIA). By default they go only to the
    // address they were given for: the one set by put_OCSPAddress and the
    // policy's "DefaultOCSPURL"; any certificate can name any host, and a
    // challenge from it would otherwise collect them. False by default.
    void put_AuthAnyResponder(bool allow);
    bool get_AuthAnyResponder() const;
    // The caller's response handler (borrowed; null removes it).
    void put_ResponseHandler(IResponseHandler* handler);

    // ---- Encoding -------------------------------------------------------
    // The DER of the request, encoded on first use and reused until the
    // content changes (with the same nonce). `*length` is the buffer's size
    // on entry and the encoding's length on return; a null `buffer` only
    // asks for the length. A buffer too small gives
    // HRESULT_FROM_WIN32(ERROR_MORE_DATA) with `*length` the length needed.
    void Export(BYTE* buffer, DWORD* length);
    // Replaces the request's content with the DER OCSPRequest `data` (a
    // received request, or one saved earlier): single requests, extensions,
    // nonce, signature and carried certificates. Export then gives the same
    // bytes back. A duplicated extension throws
    // HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS), a single request that
    // does not name its certificate by CertID CRYPT_E_NOT_FOUND, malformed DER
    // CRYPT_E_ASN1_*; the request is then empty.
    void Import(const BYTE* data, DWORD length);

    // ---- Signing ----------------------------------------------------------
    // Signs the request with the private key of `signer` (the key file or
    // token key its key-location property names; `pin` is the key's
    // passphrase or the token's PIN, may be null, is wiped after use and
    // never traced) and carries the certificates `which` chooses. An
    // unsigned encoding made before (by Export, a send or Import) is made
    // again, signed, with the same nonce. A signed request is frozen: a
    // second Sign and every content setter throw XACT_E_WRONGSTATE. A failed
    // signing leaves the request unsigned and its certificates as they were.
    void Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const wchar_t* pin);
    void Sign(PCCERT_CONTEXT signer, enumCertToInclude which, const char16_t* pin);
    // The hash the signature is made with (a dotted OID such as
    // "1.3.14.3.2.26" for SHA-1, the only way to sign with SHA-1); null or
    // empty, the default: the key's own order (the hash an RSA-PSS key is
    // bound to, then SHA-256, SHA-384, SHA-512, Streebog-256 and -512, GOST
    // R 34.11-94; Ed25519 keys sign Ed25519). A hash that cannot sign with
    // the signer's key makes Sign throw NTE_BAD_ALGID and leaves the request
    // unsigned. A setting like the time-out: kept by Import, copied with the
    // request.
    void put_SignatureHashAlgorithm(const char* hashOid);
    const char* get_SignatureHashAlgorithm() const;
    // The ALG_ID of the signature algorithm (that of its hash).
    // XACT_E_WRONGSTATE on an unsigned request, NTE_BAD_ALGID for an
    // algorithm the platform's table does not know.
    ALG_ID get_SignatureAlgorithm() const;
    // The signature algorithm's OID; empty when the request is not signed.
    // Never throws.
    const char* get_SignatureAlgorithmOID() const;
    // The certificates the request carries (its own references).
    const CDllList<PCCERT_CONTEXT>* get_Certificates() const;

    // ---- Receiving ------------------------------------------------------------
    // Checks of a received (imported) request. Each returns a verdict, 0 when
    // the check passes, and throws only when it cannot work. `acceptedOIDs`
    // names the critical extensions the caller understands: dotted OIDs
    // separated by ";", "*" for all; null accepts none. `stores` is an array
    // of `storeCount` store handles (null entries skipped) searched after
    // the certificates the request carries.

    // The signature, checked over the bytes received, with `cert` (null: the
    // requestor's certificate as get_RequestorCertificate finds it without
    // stores; CRYPT_E_NOT_FOUND when there is none), then the critical
    // request extensions other than nonce and acceptable responses, then
    // with `checkSingleRequests` each single request as VerifySR(i, null).
    // NTE_BAD_SIGNATURE, CERT_E_CRITICAL. An unsigned request needs no
    // certificate. A weak signature (MD2, MD4 or MD5, or an RSA key under
    // 1024 bits) throws NTE_BAD_ALGID, as one of an algorithm that cannot be
    // verified.
    int Verify(PCCERT_CONTEXT cert, const char* acceptedOIDs, bool checkSingleRequests) const;
    // The critical extensions of single request `index` other than the
    // historical request, service locator and CRL locator: CERT_E_CRITICAL.
    // "*" accepts before the index is checked; otherwise an index not below
    // get_SRNumber() throws CRYPT_E_INVALID_INDEX.
    int VerifySR(DWORD index, const char* acceptedOIDs) const;
    // Judges the requestor's certificate `cert` (null: get_RequestorCertificate
    // with these stores; CRYPT_E_NOT_FOUND when there is none) under the
    // requestor chain policy (REQUESTOR_CHAIN_POLICY): its chain, built now
    // from the carried certificates, `stores` and the system stores, must
    // reach a trusted root with every certificate in its validity, no weak
    // signature, digitalSignature allowed by its key usage, and every
    // certificate but the root checked for revocation (CRLs of `stores`
    // first, then the distribution points): CRYPT_E_REVOKED for a revoked
    // one, CRYPT_E_NO_REVOCATION_CHECK when one cannot be checked, else the
    // policy's error (CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, ...).
    int VerifyCertificate(PCCERT_CONTEXT cert, HCERTSTORE* stores, DWORD storeCount) const;
    // The certificate whose subject is the request's requestorName: the
    // signer's when this object signed the request, else the first match
    // among the carried certificates, `stores` in order, then the user's
    // "MY" store. Null when the request names no requestor or none matches;
    // XACT_E_WRONGSTATE on an unsigned request. The context is the
    // request's, valid until the next lookup, Import or destruction.
    PCCERT_CONTEXT get_RequestorCertificate(HCERTSTORE* stores, DWORD storeCount) const;

    // ---- Sending ----------------------------------------------------------
    // Posts the request and returns the first response accepted, a reference
    // into this request valid until the next Send, Import, assignment or
    // destruction. The responder is the address set by put_OCSPAddress (or
    // the policy's "DefaultOCSPURL") when one was set explicitly, when the
    // request has several single requests or was not made from a
    // certificate; otherwise each OCSP responder of the certificate's
    // Authority Information Access in turn (the first 8 of them), then
    // "DefaultOCSPURL". With `verify` the request's own verifying handler
    // judges each response; on the certificate path the response handler
    // set by put_ResponseHandler judges it next. When no responder gives an
    // accepted response, the failure of the one that got furthest is thrown
    // (of two that got equally far, the earlier; a handler's verdict counts
    // as far as its exchange got):
    //   the content and HTTP rules of the policy (0xC21101xx)
    //   0xC2110121 no responder address
    //   0xC2110100 an HTTP status other than 200
    //   0xC2110120 the nonces differ
    //   0xC2110122 producedAt outside the accepted window (no nonce)
    //   0xC2110123 a thisUpdate older than the accepted age, or lying
    //              more than five minutes in the future
    //   0x80072EE2 and the other HTTP error numbers of a failed exchange
    //   (time-out, name not resolved, cannot connect, secure failure, ...)
    // and the verdict of a handler that rejected the response. An error
    // thrown by a handler (0xC2110126 for a revoked certificate) ends Send at
    // once.
    CResponse& Send(bool verify);

    // ---- Display (defined in libquorvex-ui, which links Qt 6) -------------
    // The request's property page (quorvex/ui/Sheet.h), made from its DER;
    // a request never encoded is encoded first, as Export does, so a later
    // Export gives the same bytes. The handle is the caller's. Throws what
    // encoding and decoding throw.
    HPROPSHEETPAGE get_PropPage() const;
    // Shows the page in a modal sheet owned by `parent`, with the caption
    // `title` (null: "OCSP-запрос" in the page's language), and returns
    // when the user closes it. Needs a running QApplication.
    void Display(HWND parent, const wchar_t* title) const;
    void Display(HWND parent, const char16_t* title) const;
    // Display(parent, nullptr): the default caption.
    void Display(HWND parent, std::nullptr_t) const { Display(parent, static_cast<const wchar_t*>(nullptr)); }

private:
    friend struct Detail::CRequestAccess;
    Impl* m_impl;
};

}  // namespace Velkaro::PKI::OCSP::Client
#pragma GCC visibility pop
