// CResponse: one OCSP response (RFC 2560 / RFC 6960) in decoded form, and
// its verification.
//
//     CResponse response;
//     response.Import(der.data(), der.size(), &request);   // nonce checked
//     DWORD i = response.get_SRIndexByCert(cert, issuer);
//     int verdict = response.Verify(nullptr, nullptr);     // 0: signature good
//
// Import takes a wrapped OCSPResponse or a bare BasicOCSPResponse. Every
// response object reads the response-side policy values ("ThisUpdateAccuracy",
// "ThisUpdateAccuracyUnits", "AuthorizedOCSPs", "NocheckOCSPs") under
// "Software\Policies\Velkaro\OCSP" when it is constructed or copied.
//
// Errors are thrown as Velkaro::CAtlException carrying an HRESULT:
//   OLE_E_BLANK            (0x80040007) the object holds no response
//   XACT_E_WRONGSTATE      (0x8004D011) the response is not successful, so
//                                       it has no details to read
//   CRYPT_E_INVALID_INDEX  (0x80091008) a single-response index not below
//                                       get_SRNumber()
//   0x8007065E                          a response type other than the basic one
//   0x80071392                          a second nonce, or a second
//                                       historical-request, archive-cutoff
//                                       or CRL-reference extension in one
//                                       single response
//   CRYPT_E_NOT_FOUND      (0x80092004) a single response that names its
//                                       certificate by anything but a CertID
//   0xC2110120                          the nonces of request and response differ
//   0xC2110123                          a historical single response older than
//                                       the accuracy allows
//   0xC2110124                          a nextUpdate not after its thisUpdate
//   CRYPT_E_ASN1_*                      malformed DER
// A failed Import leaves the object empty (a nonce mismatch excepted: the
// response then stays loaded).
//
// Verification operations (Verify, VerifySR, VerifyCertificate) return their
// verdict as an HRESULT, 0 when the check passes, and throw only when they
// cannot work.
//
// Pointers and references returned point into the object and stay valid
// until the next Import, assignment or destruction. Certificate contexts the
// object hands out are its own: do not free them.
//
// Threads: even the const verification operations keep their results in the
// object, so one object is used by one thread at a time.
#pragma once

#include <quorvex/base/window.h>
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/blob.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/platform/crypt.h>

#include <cstddef>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::Client {

class CRequest;

namespace Detail {
struct CResponseAccess;
}

// The value get_SRIndexByCertID and get_SRIndexByCert give when nothing
// matches.
inline constexpr DWORD kNoSingleResponse = 0xFFFFFFFF;

class CResponse {
public:
    // Hidden: the implementation object is the library's own.
    class __attribute__((visibility("hidden"))) Impl;

    // An empty object (no response held) with the current policy.
    CResponse();
    // The source's response, decoded anew, with the policy read anew. The
    // verification results are not copied.
    CResponse(const CResponse& other);
    // Decodes the source's response into this object; the policy stays.
    CResponse& operator=(const CResponse& other);
    ~CResponse();

    // ---- Import and export ------------------------------------------------

    // Decodes `length` bytes. With `request`, its nonce (as last encoded) and
    // the response's must both be absent or equal.
    void Import(const unsigned char* data, DWORD length, const CRequest* request);
    // `*length` is the buffer's size on entry and the response's length on
    // return; a null `buffer` only asks for the length. A buffer too small
    // gives HRESULT_FROM_WIN32(ERROR_MORE_DATA). Works for unsuccessful
    // responses too.
    void Export(unsigned char* buffer, DWORD* length) const;

    // ---- The response -----------------------------------------------------

    ResponseStatus get_Status() const;
    const char* get_SignatureAlgorithmOID() const;
    // The ALG_ID of the signature algorithm (its hash), 0 when unknown.
    ALG_ID get_SignatureAlgorithm() const;
    // The certificates carried, in order.
    const CDllList<PCCERT_CONTEXT>* get_Certificates() const;
    CDateTime get_ProducedAt() const;
    CResponderID::Type get_responderIDType() const;
    // The Name DER (by name) or the key hash (by key).
    const CBlob& get_responderID() const;
    // Response extensions other than the nonce, in order.
    const ASN1::CExtensions& get_AdditionalExtensions() const;

    // ---- Single responses -------------------------------------------------

    DWORD get_SRNumber() const;
    CCertID get_SRCertID(DWORD index) const;
    CCertStatus::Type get_SRStatus(DWORD index) const;
    const CDateTime* get_SRRevTime(DWORD index) const;
    const ASN1::CrlReason* get_SRRevReason(DWORD index) const;
    CDateTime get_SRThisUpdate(DWORD index) const;
    const CDateTime* get_SRNextUpdate(DWORD index) const;
    const CDateTime* get_SRArchiveCutoff(DWORD index) const;
    const CExtHistoricalRequest* get_SRHistoricalRequest(DWORD index) const;
    const CExtCrlID* get_SRCRLReference(DWORD index) const;
    // Single extensions other than the three above, in order; null when
    // there are none.
    const ASN1::CExtensions* get_SRAdditionalExtensions(DWORD index) const;

    // The single response for a CertID (hashes and serial number compared;
    // the hash algorithm is not), kNoSingleResponse when none.
    DWORD get_SRIndexByCertID(CCertID certID) const;
    // The single response for `cert`, whose issuer is `issuer` or, when
    // null, found by building cert's chain (CRYPT_E_SIGNER_NOT_FOUND when
    // none is found). kNoSingleResponse when none matches.
    DWORD get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const;

    // ---- Checks -----------------------------------------------------------
    // `acceptedExtensions` names the critical extensions the caller
    // understands: null accepts none, "*" accepts all, otherwise dotted OIDs
    // separated by ";".

    // The signature with `cert` (null: the responder's certificate, found as
    // get_OCSPCertificate does; CRYPT_E_NOT_FOUND when there is none), then
    // the critical response extensions. NTE_BAD_SIGNATURE, CERT_E_CRITICAL.
    // A weak signature (MD2, MD4 or MD5, or an RSA key under 1024 bits)
    // throws NTE_BAD_ALGID, as one of an algorithm that cannot be verified.
    int Verify(PCCERT_CONTEXT cert, char* acceptedExtensions) const;
    // One single response: the responder's authority for it, expiry (for a
    // response fetched online), critical single extensions.
    // `authorized`, when not null, is the caller's own verdict on the
    // responder's authority; when null, VerifyCertificate must have run.
    // CERT_E_WRONG_USAGE, 0xC2110122, CERT_E_CRITICAL.
    int VerifySR(DWORD index, char* acceptedExtensions, bool* authorized) const;
    // Whether the response's nonce equals these bytes.
    bool VerifyNonce(const unsigned char* nonce, DWORD length) const;
    bool get_HasNonce() const;

    // ---- The responder's certificate ----------------------------------------

    // The certificate that signed the response: the carried ones first, then
    // `stores`, then the user's "AddressBook", "CA" and "ROOT" stores. Null
    // when none is found. The context stays the object's.
    PCCERT_CONTEXT get_OCSPCertificate(HCERTSTORE* stores, DWORD storeCount) const;
    // Judges the responder's certificate `cert` (null: get_OCSPCertificate):
    // its chain, its authority to sign responses and the status it signed,
    // and the revocation of its chain. With `verifySingleResponses`,
    // VerifySR of every single response too.
    int VerifyCertificate(PCCERT_CONTEXT cert, bool verifySingleResponses, HCERTSTORE* stores,
                          DWORD storeCount) const;

    // ---- Display (defined in libquorvex-ui, which links Qt 6) -------------
    // The response's property page (quorvex/ui/Sheet.h), made from the bytes
    // it was imported from; OLE_E_BLANK when no response is held, and then
    // nothing is made. The handle is the caller's.
    HPROPSHEETPAGE get_PropPage() const;
    // Shows the page in a modal sheet owned by `parent`, with the caption
    // `title` (null: "OCSP-ответ" in the page's language), and returns when
    // the user closes it. Needs a running QApplication.
    void Display(HWND parent, const wchar_t* title) const;
    void Display(HWND parent, const char16_t* title) const;
    // Display(parent, nullptr): the default caption.
    void Display(HWND parent, std::nullptr_t) const { Display(parent, static_cast<const wchar_t*>(nullptr)); }

private:
    friend struct Detail::CResponseAccess;
    Impl* m_impl;
};

}  // namespace Velkaro::PKI::OCSP::Client
#pragma GCC visibility pop
