// Certificate services: certificate contexts, stores, the chain engine, OID
// information and random numbers.
//
// The library is written against the Windows certificate API, so this
// header gives that API's names, structures and numeric constants, in
// namespace Velkaro, implemented over OpenSSL 3. Calls follow the Win32
// conventions: a function returns FALSE (or null) on failure and leaves the
// reason in the calling thread's last error (GetLastError in
// <quorvex/base/error.h>), as a Win32 code or an HRESULT such as
// CRYPT_E_NOT_FOUND. No function throws.
//
// Differences from Windows worth knowing:
//   - Byte blobs in the parsed certificate are read-only views into the
//     context's own DER (`const BYTE*`); CERT_INFO::SerialNumber keeps the
//     DER INTEGER's big-endian order (not little-endian as on Windows).
//   - A context is shared between the stores it is added to (a store holds
//     a reference, not a copy), so its properties are the same in every
//     store; CERT_CONTEXT::hCertStore is always null.
//   - The current user's system stores "MY", "CA", "ROOT" and "AddressBook"
//     are folders of PEM or DER files under
//     ${XDG_DATA_HOME:-~/.local/share}/quorvex/stores/NAME/; "ROOT" also
//     holds the system's trust anchors (OpenSSL's certificate directory,
//     /etc/ssl/certs, or SSL_CERT_DIR).
//   - Elliptic-curve keys have ALG_ID CALG_ECDSA in the OID information, so
//     that a signature algorithm can be looked up for them like for RSA.
//
// This header includes nothing from OpenSSL: every handle is opaque.
#pragma once

#include <quorvex/base/wintypes.h>

#include <cstddef>
#include <cstdint>

// What this header declares is the library's interface: exported from the
// shared library, which hides everything else.
#pragma GCC visibility push(default)

namespace Velkaro {

// ---------------------------------------------------------------------------
// Encodings, blobs and the parsed certificate
// ---------------------------------------------------------------------------

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Bytes owned by someone else (the context, or the caller for input).
struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    const BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;
using PCRYPT_HASH_BLOB = CRYPT_HASH_BLOB*;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    const BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    const char* pszObjId;        // dotted OID
    CRYPT_OBJID_BLOB Parameters; // the parameters element (DER), empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;  // the subjectPublicKey BIT STRING's value
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    const char* pszObjId;    // dotted OID
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // contents of the extnValue OCTET STRING
};
using PCERT_EXTENSION = CERT_EXTENSION*;

inline constexpr DWORD CERT_V1 = 0;
inline constexpr DWORD CERT_V2 = 1;
inline constexpr DWORD CERT_V3 = 2;

// The fields of a certificate, parsed from its DER when the context is made.
struct CERT_INFO {
    DWORD dwVersion;                  // CERT_V1, CERT_V2 or CERT_V3
    // Contents of the serialNumber INTEGER exactly as encoded: big-endian
    // two's complement, a leading 0x00 kept where the encoding has it.
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;            // the issuer Name (whole DER element)
    FILETIME NotBefore;               // UTC
    FILETIME NotAfter;                // UTC
    CERT_NAME_BLOB Subject;           // the subject Name (whole DER element)
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;    // always empty: unique identifiers are not kept
    CRYPT_BIT_BLOB SubjectUniqueId;   // always empty
    DWORD cExtension;
    const CERT_EXTENSION* rgExtension;  // in certificate order
};
using PCERT_INFO = const CERT_INFO*;

struct HCERTSTORE__;
// A certificate store (memory, collection or system store). Reference
// counted: CertDuplicateStore adds a reference, CertCloseStore drops one.
using HCERTSTORE = HCERTSTORE__*;

// A reference-counted, immutable certificate. Make one with
// CertCreateCertificateContext, add references with
// CertDuplicateCertificateContext, drop each with CertFreeCertificateContext.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;     // X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
    const BYTE* pbCertEncoded;    // the certificate's DER
    DWORD cbCertEncoded;
    const CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;        // always null (contexts are shared by stores)
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// ---------------------------------------------------------------------------
// Certificate contexts
// ---------------------------------------------------------------------------

// Makes a context from one DER certificate (the encoding type must include
// X509_ASN_ENCODING). Null on failure, last error: E_INVALIDARG for bad
// arguments, CRYPT_E_ASN1_* for bytes that are not exactly one well-formed
// certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);

inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
// The generic form: only CERT_STORE_CERTIFICATE_CONTEXT is known (others
// give E_INVALIDARG); dwFlags and pCreatePara must be 0 and null.
const void* CertCreateContext(DWORD dwContextType, DWORD dwEncodingType, const BYTE* pbEncoded, DWORD cbEncoded,
                              DWORD dwFlags, const void* pCreatePara);

// Reads the first certificate of a file holding DER or PEM ("-----BEGIN
// CERTIFICATE-----"; text before the armour is skipped). Null on failure:
// ERROR_FILE_NOT_FOUND and the like for the file, CRYPT_E_NOT_FOUND when it
// holds no certificate, CRYPT_E_ASN1_* for a malformed one.
PCCERT_CONTEXT CertCreateCertificateContextFromFile(const char* path);

// The same for bytes already in memory (DER, or PEM text).
PCCERT_CONTEXT CertCreateCertificateContextFromBlob(const BYTE* pb, DWORD cb);

// Adds a reference and returns the same context (null stays null).
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops one reference; the last one frees the context. Null is allowed.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Context properties.
inline constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
inline constexpr DWORD CERT_SHA256_HASH_PROP_ID = 107;
// Properties an application may define for itself lie in this range.
inline constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x8000;
inline constexpr DWORD CERT_LAST_USER_PROP_ID = 0xFFFF;

// Reads a property into pvData (a byte buffer of *pcbData bytes); with
// pvData null only the size is returned. Computed properties: the SHA-1,
// MD5 and SHA-256 hashes of the DER (computed once, then cached; safe to
// read from several threads), the key identifier (the subject key
// identifier extension, else the SHA-1 of the public key). Others must have
// been set. FALSE with CRYPT_E_NOT_FOUND when the property is not there,
// ERROR_MORE_DATA (with *pcbData set to the size) when the buffer is short.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);

// Sets (pvData = a CRYPT_DATA_BLOB*) or removes (pvData null) a property
// kept with the context: CERT_FRIENDLY_NAME_PROP_ID (the blob holds a
// zero-terminated wchar_t string), CERT_KEY_PROV_INFO_PROP_ID (reserved for
// the key location) and the user range. The computed properties cannot be
// set (E_INVALIDARG). dwFlags must be 0.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);

// TRUE when both certificates have the same issuer and serial number (the
// identity of a certificate).
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
// TRUE when the two encoded names are byte for byte the same.
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2);
// TRUE when the two public keys (algorithm OID and key bits) are the same.
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey1,
                              const CERT_PUBLIC_KEY_INFO* pPublicKey2);

// 0 when the time (null: now) lies within the certificate's validity, -1
// before it, +1 after it.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCERT_INFO pCertInfo);

// The extension with that OID among rgExtensions, or null.
const CERT_EXTENSION* CertFindExtension(const char* pszObjId, DWORD cExtensions, const CERT_EXTENSION* rgExtensions);

// ---------------------------------------------------------------------------
// Names as text
// ---------------------------------------------------------------------------

inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;  // values only: "Quorvex Test, leaf.test"
inline constexpr DWORD CERT_OID_NAME_STR = 2;     // "2.5.4.10=Quorvex Test, 2.5.4.3=leaf.test"
inline constexpr DWORD CERT_X500_NAME_STR = 3;    // "O=Quorvex Test, CN=leaf.test"
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;  // "; " between RDNs
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;    // " " inside multi-valued RDNs
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;       // "\r\n" between RDNs
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;    // last RDN first

// Writes an encoded Name as text (RDNs in encoded order unless reversed;
// values holding separators, quotes or outer blanks are quoted with "..."
// unless CERT_NAME_STR_NO_QUOTING_FLAG; values that are not strings are
// written as "#" and the hex of their DER). Returns the number of
// characters including the terminating zero; with psz null or csz 0 only
// that number. A short buffer gets the text cut to fit, still terminated.
// A name that cannot be decoded gives the empty text (returns 1).
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, wchar_t* psz,
                     DWORD csz);

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;             // pvTypePara: DWORD* string type of CertNameToStrW
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;            // pvTypePara: const char* attribute OID
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_DNS_TYPE = 6;
inline constexpr DWORD CERT_NAME_URL_TYPE = 7;
inline constexpr DWORD CERT_NAME_UPN_TYPE = 8;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;        // the issuer's name instead of the subject's

// A name of the certificate's subject (or issuer) as text:
//   EMAIL            rfc822Name of the alternative name, else the emailAddress attribute
//   RDN              the whole name, as CertNameToStrW with *(DWORD*)pvTypePara
//   ATTR             the first attribute with the OID given in pvTypePara
//                    (for example "2.5.4.3", the common name)
//   SIMPLE_DISPLAY   the first of common name, organizational unit,
//                    organization, e-mail address (attribute or alternative
//                    name), DNS name
//   FRIENDLY_DISPLAY the friendly-name property when set, else SIMPLE_DISPLAY
//   DNS              the first dNSName of the alternative name, else the common name
//   URL              the first URI of the alternative name
//   UPN              the user principal name of the alternative name
// Returns the number of characters including the terminating zero (1 for an
// empty text); with pszNameString null or cchNameString 0 only that number.
// A short buffer gets the text cut to fit, still terminated.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, const void* pvTypePara,
                         wchar_t* pszNameString, DWORD cchNameString);

// ---------------------------------------------------------------------------
// OID information
// ---------------------------------------------------------------------------

// Algorithm identifiers (ALG_ID) with their Windows values.
inline constexpr ALG_ID CALG_MD2 = 0x8001;
inline constexpr ALG_ID CALG_MD4 = 0x8002;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA = CALG_SHA1;
inline constexpr ALG_ID CALG_SHA_256 = 0x800c;
inline constexpr ALG_ID CALG_SHA_384 = 0x800d;
inline constexpr ALG_ID CALG_SHA_512 = 0x800e;
inline constexpr ALG_ID CALG_GR3411 = 0x801e;             // GOST R 34.11-94
inline constexpr ALG_ID CALG_GR3411_2012_256 = 0x8021;    // GOST R 34.11-2012, 256 bits
inline constexpr ALG_ID CALG_GR3411_2012_512 = 0x8022;    // GOST R 34.11-2012, 512 bits
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xa400;
inline constexpr ALG_ID CALG_DSS_SIGN = 0x2200;
inline constexpr ALG_ID CALG_DH_SF = 0xaa01;
inline constexpr ALG_ID CALG_ECDSA = 0x2203;
inline constexpr ALG_ID CALG_ECDH = 0xaa05;
inline constexpr ALG_ID CALG_NO_SIGN = 0x2000;
inline constexpr ALG_ID CALG_GR3410EL = 0x2e23;           // GOST R 34.10-2001
inline constexpr ALG_ID CALG_GR3410_12_256 = 0x2e49;      // GOST R 34.10-2012, 256 bits
inline constexpr ALG_ID CALG_GR3410_12_512 = 0x2e3d;      // GOST R 34.10-2012, 512 bits
// Entries without a classic ALG_ID (Ed25519, RSASSA-PSS).
inline constexpr ALG_ID CALG_OID_INFO_CNG_ONLY = 0xFFFFFFFF;
inline constexpr ALG_ID CALG_OID_INFO_PARAMETERS = 0xFFFFFFFE;

// Groups.
inline constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
inline constexpr DWORD CRYPT_ENCRYPT_ALG_OID_GROUP_ID = 2;
inline constexpr DWORD CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;
inline constexpr DWORD CRYPT_SIGN_ALG_OID_GROUP_ID = 4;
inline constexpr DWORD CRYPT_RDN_ATTR_OID_GROUP_ID = 5;
inline constexpr DWORD CRYPT_EXT_OR_ATTR_OID_GROUP_ID = 6;
inline constexpr DWORD CRYPT_ENHKEY_USAGE_OID_GROUP_ID = 7;
inline constexpr DWORD CRYPT_POLICY_OID_GROUP_ID = 8;

// Key kinds of CryptFindOIDInfo.
inline constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;    // pvKey: const char* dotted OID
inline constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;   // pvKey: const wchar_t* display name (case-insensitive)
inline constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;  // pvKey: const ALG_ID*
inline constexpr DWORD CRYPT_OID_INFO_SIGN_KEY = 4;   // pvKey: const ALG_ID[2] {hash, public key}

struct CRYPT_OID_INFO {
    DWORD cbSize;
    const char* pszOID;
    const wchar_t* pwszName;  // display name
    DWORD dwGroupId;
    // The ALG_ID: of the algorithm for hash and key entries, of the hash for
    // signature entries.
    ALG_ID Algid;
    // Signature entries: two DWORDs, the public-key ALG_ID and 0. Empty for
    // the other groups.
    CRYPT_DATA_BLOB ExtraInfo;
};
using PCCRYPT_OID_INFO = const CRYPT_OID_INFO*;

// Looks an entry up by OID, display name, ALG_ID or {hash, key} pair,
// within one group or, with dwGroupId 0, in all groups (the first match in
// table order: hash, public key, signature, then the others). Null when
// nothing matches. The entries are static and never freed.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, const void* pvKey, DWORD dwGroupId);

// ---------------------------------------------------------------------------
// Cryptographic providers and random numbers
// ---------------------------------------------------------------------------

// A provider handle: pointer-sized, 0 when not acquired. Reference counted
// (CryptContextAddRef, CryptReleaseContext).
using HCRYPTPROV = std::uintptr_t;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// Acquires a provider. Only verify-only contexts exist so far: no container
// name and CRYPT_VERIFYCONTEXT (anything else: NTE_BAD_FLAGS or
// NTE_BAD_KEYSET); any provider type and name are accepted, since OpenSSL
// serves them all.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, const wchar_t* szContainer, const wchar_t* szProvider,
                          DWORD dwProvType, DWORD dwFlags);
// Adds a reference (pdwReserved null, dwFlags 0).
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
// Drops a reference; the last one frees the provider.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// Fills the buffer from OpenSSL's cryptographically secure generator.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// ---------------------------------------------------------------------------
// Certificate stores
// ---------------------------------------------------------------------------

// The kind of store CertOpenStore opens.
struct CertStoreProvider {
    std::uintptr_t id;
    friend constexpr bool operator==(CertStoreProvider a, CertStoreProvider b) { return a.id == b.id; }
};
// An empty store in memory.
inline constexpr CertStoreProvider CERT_STORE_PROV_MEMORY{2};
// A read-only store of the certificates of a file (one DER certificate, or
// PEM text with any number of certificates) or of every such file in a
// folder; pvPara: const wchar_t* path.
inline constexpr CertStoreProvider CERT_STORE_PROV_FILENAME_W{8};
// A system store of the current user; pvPara: const wchar_t* name ("MY",
// "CA", "ROOT", "AddressBook", or another name made of letters, digits, '-'
// and '_'; the four known names are matched without regard to case).
inline constexpr CertStoreProvider CERT_STORE_PROV_SYSTEM_W{10};
// An empty collection; CertAddStoreToCollection fills it.
inline constexpr CertStoreProvider CERT_STORE_PROV_COLLECTION{11};

inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

// Opens a store. A system store is read from its folder when opened (a
// later change of the folder is seen by the next open); adding to it writes
// the certificate into the folder as HASH.der, unless it was opened
// read-only (then E_ACCESSDENIED). With CERT_STORE_OPEN_EXISTING_FLAG a
// system store whose folder does not exist fails with ERROR_FILE_NOT_FOUND
// ("ROOT" always exists). Only CERT_SYSTEM_STORE_CURRENT_USER is known
// (others: E_INVALIDARG). Null on failure.
HCERTSTORE CertOpenStore(CertStoreProvider lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// The current user's system store `szSubsystemProtocol`, for reading and adding.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, const wchar_t* szSubsystemProtocol);

inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;
// Adds a reference and returns the same handle.
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
// Drops a reference (null is allowed). Contexts taken from the store stay
// valid after it closes: each holds its own reference.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Makes the store `hSiblingStore` part of the collection (a reference is
// kept). dwUpdateFlags and dwPriority are accepted and ignored; siblings are
// searched in the order they were added. A collection cannot contain itself
// (E_INVALIDARG), directly or through other collections.
BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD dwUpdateFlags,
                              DWORD dwPriority);
BOOL CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore);

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;            // fail with CRYPT_E_EXISTS when there
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;   // keep the one there
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;         // add even when an equal one is there
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
inline constexpr DWORD CERT_STORE_ADD_NEWER = 6;
inline constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

// Adds a certificate to a memory or system store ("equal" means the same
// SHA-1 hash). ppStoreContext, when not null, gets a new reference to the
// context now in the store (the existing one for USE_EXISTING). A
// collection takes no additions (E_ACCESSDENIED), nor does a read-only
// store.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);

// Enumerates a store: pass null first, then the previous result, which is
// freed. Returns the next context (a new reference) or null at the end
// (last error CRYPT_E_NOT_FOUND). A collection lists its siblings' contexts
// in sibling order, each context once.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Find types of CertFindCertificateInStore and what pvFindPara points to.
inline constexpr DWORD CERT_FIND_ANY = 0;                 // nothing
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;  // const CRYPT_HASH_BLOB*
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_PUBLIC_KEY = 0x00060000; // const CERT_PUBLIC_KEY_INFO*
inline constexpr DWORD CERT_FIND_ISSUER_NAME = 0x00020004;   // const CERT_NAME_BLOB* (the issuer)
inline constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x00020007;  // const CERT_NAME_BLOB* (the subject)
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x00080007; // const wchar_t*: case-insensitive part of the subject text
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 0x000B0000;  // const CERT_INFO*: its Issuer and SerialNumber
inline constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;      // PCCERT_CONTEXT: an equal certificate
inline constexpr DWORD CERT_FIND_KEY_IDENTIFIER = 0x000F0000; // const CRYPT_HASH_BLOB*: CERT_KEY_IDENTIFIER_PROP_ID

// The next certificate after pPrevCertContext (null: from the start) that
// matches; the previous one is freed. Null at the end, last error
// CRYPT_E_NOT_FOUND; E_INVALIDARG for an unknown find type or a missing
// pvFindPara. dwFindFlags must be 0.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);

// ---------------------------------------------------------------------------
// Chain engine
// ---------------------------------------------------------------------------

// Error status bits (per element, per simple chain, per chain).
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x00001000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x00002000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x00004000;
inline constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x00008000;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_HAS_WEAK_SIGNATURE = 0x00100000;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;

// Information status bits.
inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
inline constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
inline constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x00000100;
// Ours (the platform has no such bit): the certificate is signed with SHA-1,
// which still chains but is on its way out.
inline constexpr DWORD CERT_TRUST_HAS_SHA1_SIGNATURE = 0x00800000;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_REVOCATION_INFO;  // filled by revocation checking; null so far

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    const CERT_REVOCATION_INFO* pRevocationInfo;
    const void* pIssuanceUsage;       // always null
    const void* pApplicationUsage;    // always null
    const wchar_t* pwszExtendedErrorInfo;  // always null
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

// One path from the certificate (element 0) up to its root (the last
// element), or as far as issuers were found.
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;  // see CertGetCertificateChain
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
    const void* pTrustListInfo;     // always null
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;                   // always 1 here
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;  // always 0
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    const char* const* rgpszUsageIdentifier;  // dotted OIDs
};

struct CERT_USAGE_MATCH {
    DWORD dwType;  // USAGE_MATCH_TYPE_AND or USAGE_MATCH_TYPE_OR
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    // Extended key usages every certificate of the chain must allow (a
    // certificate without the extension allows all); none: no requirement.
    CERT_USAGE_MATCH RequestedUsage;
};

// Flags of CertGetCertificateChain.
inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x00000001;
inline constexpr DWORD CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x00000004;
inline constexpr DWORD CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x00000100;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

struct HCERTCHAINENGINE__;
// A chain engine; null means the current user's default engine.
using HCERTCHAINENGINE = HCERTCHAINENGINE__*;
inline constexpr HCERTCHAINENGINE HCCE_CURRENT_USER = nullptr;

struct CERT_CHAIN_ENGINE_CONFIG {
    DWORD cbSize;
    HCERTSTORE hRestrictedRoot;   // not supported: must be null
    HCERTSTORE hRestrictedTrust;  // not supported: must be null
    HCERTSTORE hRestrictedOther;  // not supported: must be null
    DWORD cAdditionalStore;       // stores searched for issuers, after the call's own store
    HCERTSTORE* rghAdditionalStore;
    DWORD dwFlags;
    DWORD dwUrlRetrievalTimeout;
    DWORD MaximumCachedCertificates;
    DWORD CycleDetectionModulus;
    // The only trust anchors: "ROOT" is not consulted. Null: "ROOT" (plus
    // hAdditionalRoot).
    HCERTSTORE hExclusiveRoot;
    HCERTSTORE hExclusiveTrustedPeople;  // not supported: must be null
    DWORD dwExclusiveFlags;
    // quorvex: anchors trusted besides "ROOT" (or hExclusiveRoot), as if they
    // stood in "ROOT". Their stores are also searched for issuers.
    HCERTSTORE hAdditionalRoot;
};

// Makes an engine from the configuration (stores are referenced, not
// copied). Free it with CertFreeCertificateChainEngine.
BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine);
void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);

// quorvex: replaces, for this process, what the null engine (the current
// user's default) means, so that code that builds chains with the default
// engine sees extra trust anchors (tests, the tool's --trust). The engine is
// referenced; null restores the built-in default. Thread-safe; chains being
// built keep the engine they started with.
BOOL CertSetDefaultChainEngine(HCERTCHAINENGINE hChainEngine);

// Builds the chain of pCertContext at pTime (null: now), looking for
// issuers in hAdditionalStore (may be null), the engine's stores, and the
// current user's "ROOT", "CA" and "MY" stores (a store the user does not have
// is empty). An issuer is a certificate whose subject name equals the issuer
// name as RFC 5280 7.1 compares names: the same encoding, or the same text
// whatever directory string type carries it, with ASCII case and redundant
// white space ignored. Candidates are ranked by how well they fit the
// authority key identifier before any signature is checked; among several
// possible paths the engine takes the best: valid signatures first, then a
// complete path, a trusted root, valid times, no other errors, the shorter.
// Every signature on the chain is verified (a signature this process has
// verified before is not verified again). The work is bounded: a path holds
// at most 100 certificates (longer ones are reported as partial chains), a
// subject name at most twice, and one build verifies at most 208 signatures
// of which at most 8 may fail; an issuer not checked within these bounds
// counts as one whose signature does not verify. The result has one simple
// chain, element 0 being pCertContext. Error bits per element:
//   CERT_TRUST_IS_NOT_TIME_VALID        outside its validity at pTime
//   CERT_TRUST_IS_NOT_SIGNATURE_VALID   its signature does not verify with
//                                       the next element's key (a
//                                       self-signed one: with its own key)
//   CERT_TRUST_HAS_WEAK_SIGNATURE       its signature uses MD2, MD4 or MD5, or
//                                       a signing RSA key under 1024 bits
//                                       (not set for a trust anchor's own
//                                       signature, which proves nothing);
//                                       the chain policies refuse it
//   CERT_TRUST_IS_UNTRUSTED_ROOT        a self-signed last element that is
//                                       not a trust anchor (the issuers
//                                       found are still in the chain)
//   CERT_TRUST_INVALID_BASIC_CONSTRAINTS an issuer that is not a CA (a
//                                       version 1 certificate is one only as
//                                       the root), or whose pathLenConstraint
//                                       is exceeded (self-issued certificates
//                                       below it do not count)
//   CERT_TRUST_IS_NOT_VALID_FOR_USAGE   an issuer whose key usage lacks
//                                       certificate signing, or an extended
//                                       key usage without the requested ones
//   CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
//   CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT
//                                       a name of the certificate outside a
//                                       permitted subtree, inside an excluded
//                                       one, of a form the constraint cannot
//                                       be checked on, or not readable, under
//                                       the name constraints of a CA above it
//                                       (critical or not; the end certificate's
//                                       host-like common name counts as a DNS
//                                       name); the chain then also has
//                                       CERT_TRUST_INVALID_NAME_CONSTRAINTS,
//                                       which a CA whose name constraints do
//                                       not decode has itself
//   CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT a critical extension the
//                                       engine does not act on
//   CERT_TRUST_INVALID_EXTENSION        a known extension that does not decode
//   CERT_TRUST_IS_REVOKED               an element a revocation flag names
//                                       that the revocation provider
//                                       (CertVerifyRevocation, CRLs of
//                                       hAdditionalStore first) finds revoked
//   CERT_TRUST_REVOCATION_STATUS_UNKNOWN one whose revocation it could not
//                                       check, with
//   CERT_TRUST_IS_OFFLINE_REVOCATION    when the CRL sources could not be
//                                       reached; the last element of a
//                                       partial chain has both (no issuer),
//                                       and so has every element the flags
//                                       name in a chain that is partial,
//                                       cyclic, untrusted or has a signature
//                                       that does not verify: no CRL is
//                                       fetched for such a chain
// The simple chain and the chain carry every element's error bits, plus
// CERT_TRUST_IS_PARTIAL_CHAIN when the last element is not self-signed and
// its issuer was not found, or CERT_TRUST_IS_CYCLIC when the only issuers
// found were already in the path. Information bits per element: how its
// issuer matched (EXACT: authority key identifier's issuer and serial; KEY:
// its key identifier; NAME: the name only), CERT_TRUST_IS_SELF_SIGNED,
// CERT_TRUST_HAS_SHA1_SIGNATURE for a SHA-1 signature (which chains), and
// CERT_TRUST_HAS_PREFERRED_ISSUER when its issuer is in the chain or it is a
// trusted root; the chain's information is CERT_TRUST_HAS_PREFERRED_ISSUER
// when every element has it.
// The other flags (CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, caching) are
// accepted and have no effect. pChainPara may be null (no usage
// requirement); pvReserved must be null. FALSE on failure (E_INVALIDARG for
// bad arguments); a chain with errors is a success.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
// Chains are reference counted like certificate contexts.
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

}  // namespace Velkaro
#pragma GCC visibility pop
