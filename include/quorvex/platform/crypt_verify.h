// Certificate services, continued: chain policies, the OCSP responder
// policy, CRL contexts and revocation checking.
//
// Same conventions as <quorvex/platform/crypt.h>: Win32 names, layouts and
// numeric values; FALSE (or null) on failure with the reason in the calling
// thread's last error; nothing throws; no OpenSSL type appears here.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/base/wintypes.h>

#include <cstddef>

// The library's interface: exported from the shared library.
#pragma GCC visibility push(default)

namespace Velkaro {

// Result codes of chain policies and revocation checking.
inline constexpr HRESULT CRYPT_E_NO_REVOCATION_DLL = MakeHResult(0x80092011);
inline constexpr HRESULT CRYPT_E_REVOCATION_OFFLINE = MakeHResult(0x80092013);
inline constexpr HRESULT CRYPT_E_NOT_IN_REVOCATION_DATABASE = MakeHResult(0x80092014);
inline constexpr HRESULT TRUST_E_BASIC_CONSTRAINTS = MakeHResult(0x80096019);
inline constexpr HRESULT CERT_E_INVALID_POLICY = MakeHResult(0x800B0113);
inline constexpr HRESULT CERT_E_INVALID_NAME = MakeHResult(0x800B0114);
inline constexpr HRESULT CERT_E_REVOKED = MakeHResult(0x800B010C);

// ---------------------------------------------------------------------------
// Chain policies
// ---------------------------------------------------------------------------

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;  // the policy's own input, or null
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;        // 0: the chain passes the policy
    LONG lChainIndex;     // where the error was found (-1: not tied to one)
    LONG lElementIndex;
    void* pvExtraPolicyStatus;  // the policy's own output, or null
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;

static_assert(sizeof(void*) != 8 || sizeof(CERT_CHAIN_POLICY_PARA) == 16);
static_assert(sizeof(void*) != 8 || sizeof(CERT_CHAIN_POLICY_STATUS) == 24);

// The policy identifier of the OCSP responder policy.
inline constexpr char OCSP_RESPONDER_CHAIN_POLICY[] = "{A4CC781E-04E9-425C-AAFD-1D74DA8DFAF6}";

// The policy identifier of the requestor policy, which judges the
// certificate of a request's signer: a chain to a trusted root, every
// element (the end certificate too) within its validity at the chain's
// time, no weak or broken signature, the engine's constraints (basic and
// name constraints, key usage of the CAs, critical extensions it does not
// act on), digitalSignature in the end certificate's key usage when it has
// one (CERT_E_WRONG_USAGE; CERT_E_INVALID_POLICY when that extension does
// not decode), and no revoked element (CRYPT_E_REVOKED). It needs no extra
// parameters.
inline constexpr char REQUESTOR_CHAIN_POLICY[] = "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}";
// The requestor policy's dwFlags: an element whose revocation the chain's
// build was asked to check and could not is refused with
// CRYPT_E_NO_REVOCATION_CHECK. Without it such elements are let pass.
inline constexpr DWORD REQUESTOR_POLICY_REVOCATION_REQUIRED = 0x40000000;

// The CertID of one single response, as the responder policy reads it.
struct OCSP_CERT_ID {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;  // pszObjId: the hash OID; parameters ignored
    CRYPT_HASH_BLOB IssuerNameHash;
    CRYPT_HASH_BLOB IssuerKeyHash;
    // The serial number's INTEGER contents, big-endian as encoded.
    CRYPT_INTEGER_BLOB SerialNumber;
};
using POCSP_CERT_ID = OCSP_CERT_ID*;

struct OCSP_RESPONDER_POLICY_PARA {
    DWORD cbSize;                 // sizeof(OCSP_RESPONDER_POLICY_PARA)
    // The response's producedAt (UTC); on a whole minute it stands for any
    // instant of that minute. Null: only now is checked.
    const FILETIME* producedAt;
    DWORD cCertID;                // number of single responses
    const OCSP_CERT_ID* rgCertID; // one per single response, in response order
};
using POCSP_RESPONDER_POLICY_PARA = OCSP_RESPONDER_POLICY_PARA*;

struct OCSP_RESPONDER_POLICY_STATUS {
    DWORD cbSize;       // sizeof(OCSP_RESPONDER_POLICY_STATUS)
    DWORD dwError;      // OCSP_RESPONDER_* bits below
    DWORD dwReserved1;
    DWORD dwReserved2;
    BOOL fNocheck;      // the responder certificate carries id-pkix-ocsp-nocheck
    DWORD dwReserved3;
    // Supplied by the caller with cCertID entries, zeroed: entry i is set
    // to 1 when the responder may sign the status of CertID i.
    DWORD* rgdwAuthorized;
};
using POCSP_RESPONDER_POLICY_STATUS = OCSP_RESPONDER_POLICY_STATUS*;

static_assert(sizeof(void*) != 8 || sizeof(OCSP_RESPONDER_POLICY_PARA) == 32);
static_assert(sizeof(void*) != 8 || offsetof(OCSP_RESPONDER_POLICY_PARA, producedAt) == 8);
static_assert(sizeof(void*) != 8 || offsetof(OCSP_RESPONDER_POLICY_PARA, cCertID) == 16);
static_assert(sizeof(void*) != 8 || offsetof(OCSP_RESPONDER_POLICY_PARA, rgCertID) == 24);
static_assert(sizeof(void*) != 8 || sizeof(OCSP_RESPONDER_POLICY_STATUS) == 32);
static_assert(offsetof(OCSP_RESPONDER_POLICY_STATUS, dwError) == 4);
static_assert(offsetof(OCSP_RESPONDER_POLICY_STATUS, fNocheck) == 16);
static_assert(sizeof(void*) != 8 || offsetof(OCSP_RESPONDER_POLICY_STATUS, rgdwAuthorized) == 24);

// OCSP_RESPONDER_POLICY_STATUS::dwError bits. The responder certificate
// (element 0 of the chain) must lie within its validity both when the
// response was produced and now.
inline constexpr DWORD OCSP_RESPONDER_NOT_YET_VALID = 0x00000001;  // notBefore after producedAt or now
inline constexpr DWORD OCSP_RESPONDER_EXPIRED = 0x00000002;        // notAfter before producedAt or now
// An extension the policy reads (extended key usage, key usage,
// id-pkix-ocsp-nocheck) does not decode.
inline constexpr DWORD OCSP_RESPONDER_BAD_EXTENSION = 0x00000004;
// Information: at least one CertID names an issuer this responder does not
// answer for (its rgdwAuthorized entry stays 0).
inline constexpr DWORD OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL = 0x00000010;
// The responder was issued by the CA of a CertID but may not sign
// responses: no id-kp-OCSPSigning in its extended key usage, or a key usage
// without digitalSignature and nonRepudiation.
inline constexpr DWORD OCSP_RESPONDER_WRONG_USAGE = 0x00000020;
// Information: at least one CertID uses a hash algorithm that cannot be
// computed here, so it cannot be matched (its entry stays 0).
inline constexpr DWORD OCSP_RESPONDER_UNKNOWN_CERT_ID_HASH = 0x00000040;

// A chain policy: judges the chain, fills the status; FALSE (with the last
// error set) only when it cannot run at all (bad arguments).
using PFN_CERT_CHAIN_POLICY = BOOL (*)(const char* pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                       PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// The OCSP responder policy (OCSP_RESPONDER_CHAIN_POLICY) takes an
// OCSP_RESPONDER_POLICY_PARA in pvExtraPolicyPara and an
// OCSP_RESPONDER_POLICY_STATUS in pvExtraPolicyStatus (E_INVALIDARG
// without them). Its standard status is the chain's first fault, in this
// order: TRUST_E_CERT_SIGNATURE (a signature that does not verify, or a
// weak one), CRYPT_E_REVOKED, CERT_E_CHAINING (partial or cyclic),
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED (a CA certificate; the responder's
// own times go to the extra status), TRUST_E_BASIC_CONSTRAINTS,
// CERT_E_WRONG_USAGE, CERT_E_INVALID_NAME (name constraints), CERT_E_CRITICAL,
// CERT_E_INVALID_POLICY (an extension that does not decode), then the
// revocation-unknown bits (CRYPT_E_REVOCATION_OFFLINE,
// CRYPT_E_NO_REVOCATION_CHECK) unless dwFlags holds all of 0x00000F00.
// Revocation itself is not checked: the caller does that.

// Runs the installed chain policy `pszPolicyOID` (a policy identifier
// string; the built-in one is OCSP_RESPONDER_CHAIN_POLICY). FALSE with
// CRYPT_E_NOT_FOUND for a policy nobody installed, E_INVALIDARG for null
// or short structures. TRUE means the policy ran: its verdict is in
// pPolicyStatus->dwError (0: passed) with lChainIndex / lElementIndex
// naming the element at fault (-1 when none).
BOOL CertVerifyCertificateChainPolicy(const char* pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// quorvex: installs (or, with pfn null, removes) a chain policy under an
// identifier for this process; a built-in policy can be replaced. FALSE with
// E_INVALIDARG for an empty identifier. Thread-safe.
BOOL CertInstallChainPolicy(const char* pszPolicyOID, PFN_CERT_CHAIN_POLICY pfn);

// ---------------------------------------------------------------------------
// CRL contexts
// ---------------------------------------------------------------------------

// A reference-counted, immutable CRL. Only its DER is exposed; the
// revocation provider reads the rest.
struct CRL_CONTEXT {
    DWORD dwCertEncodingType;  // X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
    const BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    const void* pCrlInfo;      // always null
    HCERTSTORE hCertStore;     // always null
};
using PCCRL_CONTEXT = const CRL_CONTEXT*;

// Makes a CRL context from one DER CertificateList. Null on failure:
// E_INVALIDARG, CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_CORRUPT for bytes that
// are not one well-formed CRL.
PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded);
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);

// Adds a CRL to a memory store (dispositions as for certificates; "equal"
// means the same DER). ppStoreContext may be null.
BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
// Enumerates the CRLs of a store like CertEnumCertificatesInStore. System
// and file stores hold the CRLs of their files (DER, or PEM "X509 CRL").
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);

// ---------------------------------------------------------------------------
// Revocation
// ---------------------------------------------------------------------------

inline constexpr DWORD CERT_CONTEXT_REVOCATION_TYPE = 1;

// Flags of CertVerifyRevocation.
inline constexpr DWORD CERT_VERIFY_REV_CHAIN_FLAG = 0x00000001;
// Only CRLs of the stores and the cache: no network.
inline constexpr DWORD CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION = 0x00000002;
inline constexpr DWORD CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG = 0x00000004;

// CRL reason codes (CERT_REVOCATION_STATUS::dwReason).
inline constexpr DWORD CRL_REASON_UNSPECIFIED = 0;
inline constexpr DWORD CRL_REASON_KEY_COMPROMISE = 1;
inline constexpr DWORD CRL_REASON_CA_COMPROMISE = 2;
inline constexpr DWORD CRL_REASON_AFFILIATION_CHANGED = 3;
inline constexpr DWORD CRL_REASON_SUPERSEDED = 4;
inline constexpr DWORD CRL_REASON_CESSATION_OF_OPERATION = 5;
inline constexpr DWORD CRL_REASON_CERTIFICATE_HOLD = 6;
inline constexpr DWORD CRL_REASON_REMOVE_FROM_CRL = 8;
inline constexpr DWORD CRL_REASON_PRIVILEGE_WITHDRAWN = 9;
inline constexpr DWORD CRL_REASON_AA_COMPROMISE = 10;

struct CERT_REVOCATION_PARA {
    DWORD cbSize;
    PCCERT_CONTEXT pIssuerCert;  // the issuer of the context(s); null: looked up in the stores
    DWORD cCertStore;            // stores searched for CRLs and the issuer
    HCERTSTORE* rgCertStore;
    HCERTSTORE hCrlStore;        // another store of CRLs, or null
    FILETIME* pftTimeToUse;      // null: now
    // Present when cbSize covers them.
    DWORD dwUrlRetrievalTimeout;  // milliseconds for each fetch; 0: the default (15 s, connect 5 s)
    BOOL fCheckFreshnessTime;
    DWORD dwFreshnessTime;        // seconds: a CRL older than this counts as stale
};
using PCERT_REVOCATION_PARA = CERT_REVOCATION_PARA*;
// The size of the base form (up to pftTimeToUse).
inline constexpr DWORD CERT_REVOCATION_PARA_BASE_SIZE =
    static_cast<DWORD>(offsetof(CERT_REVOCATION_PARA, pftTimeToUse) + sizeof(FILETIME*));

struct CERT_REVOCATION_STATUS {
    DWORD cbSize;
    DWORD dwIndex;   // the context the result is about
    DWORD dwError;   // 0, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE
    DWORD dwReason;  // CRL_REASON_* when revoked
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;  // seconds since the CRL's thisUpdate
};
using PCERT_REVOCATION_STATUS = CERT_REVOCATION_STATUS*;

// Checks the revocation of certificate contexts by CRL, taking the first
// CRL that decides from, in order: hCrlStore and the stores of pRevPara;
// the process's cache of fetched CRLs; the current user's "CA" store; the
// http and https URLs of each certificate's CRL distribution points
// (full names; points limited to some reasons or with a CRL issuer of
// their own are not used), fetched with a bounded time (the timeout for
// each fetch, or for all of them with
// CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG) and size (10 MiB). Every CRL
// used is issued by the certificate's issuer, carries a signature that
// verifies with the issuer's key (whose key usage, when present, allows
// CRL signing; MD5, MD4 and MD2 signatures are refused), is current
// (thisUpdate not after the time, nextUpdate not before it), is a complete
// CRL (no delta CRL, no reasons partition, not indirect) and covers the
// certificate (issuing distribution point scope). A listed certificate is
// revoked whatever its revocation date. Fetched CRLs are cached by URL for
// the process until their nextUpdate, at most a day (64 CRLs, 64 MiB).
// With pRevPara null there is no issuer to judge CRLs by, so the result
// is CRYPT_E_NO_REVOCATION_CHECK.
// TRUE when no context is revoked and each was checked. Otherwise FALSE,
// with pRevStatus->dwIndex the first context that failed and dwError (also
// the last error):
//   CRYPT_E_REVOKED              on a CRL (dwReason its reason code)
//   CRYPT_E_NO_REVOCATION_CHECK  no CRL to be had: no distribution point
//                                we can fetch, no issuer, or CRLs that do
//                                not verify
//   CRYPT_E_REVOCATION_OFFLINE   the distribution points could not be
//                                reached, answered with an error or too
//                                much, or only stale CRLs were found
// E_INVALIDARG for bad arguments. dwEncodingType must include
// X509_ASN_ENCODING; dwRevType must be CERT_CONTEXT_REVOCATION_TYPE.
BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext, void* rgpvContext[], DWORD dwFlags,
                          PCERT_REVOCATION_PARA pRevPara, PCERT_REVOCATION_STATUS pRevStatus);

// quorvex: drops every CRL the process has cached from distribution points.
void CertFlushRevocationCache();

}  // namespace Velkaro
#pragma GCC visibility pop
