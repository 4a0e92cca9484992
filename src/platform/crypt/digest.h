// Hashing, signing and signature verification by algorithm OID, over
// OpenSSL 3 EVP.
//
// The message library names algorithms by their OIDs as they travel in
// certificates and OCSP messages; this is the one place that maps them onto
// OpenSSL. Algorithms that are unknown, or that this OpenSSL cannot run,
// throw NTE_BAD_ALGID. The GOST algorithms (GOST R 34.11-94 and
// GOST R 34.10-2001, GOST R 34.11-2012 "Streebog" and GOST R 34.10-2012 with
// 256- and 512-bit keys) run through the GOST engine when it is installed;
// it is loaded once, on first use.
#pragma once

#include <quorvex/base/wintypes.h>

#include "base/der.h"

#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace Velkaro::Crypt {

// Hash algorithm OIDs.
inline constexpr char kOidSha1[] = "1.3.14.3.2.26";
inline constexpr char kOidSha224[] = "2.16.840.1.101.3.4.2.4";
inline constexpr char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char kOidSha384[] = "2.16.840.1.101.3.4.2.2";
inline constexpr char kOidSha512[] = "2.16.840.1.101.3.4.2.3";
inline constexpr char kOidMd5[] = "1.2.840.113549.2.5";
inline constexpr char kOidMd4[] = "1.2.840.113549.2.4";
inline constexpr char kOidMd2[] = "1.2.840.113549.2.2";
inline constexpr char kOidGostR3411_94[] = "1.2.643.2.2.9";
inline constexpr char kOidStreebog256[] = "1.2.643.7.1.1.2.2";  // GOST R 34.11-2012, 256 bits
inline constexpr char kOidStreebog512[] = "1.2.643.7.1.1.2.3";  // GOST R 34.11-2012, 512 bits
// Signature algorithm OIDs with no hash of their own to name them by.
inline constexpr char kOidRsaPss[] = "1.2.840.113549.1.1.10";
inline constexpr char kOidEd25519[] = "1.3.101.112";
inline constexpr char kOidGostR3410_2001[] = "1.2.643.2.2.3";
inline constexpr char kOidGost2012Sign256[] = "1.2.643.7.1.1.3.2";  // GOST R 34.10-2012 256 with Streebog-256
inline constexpr char kOidGost2012Sign512[] = "1.2.643.7.1.1.3.3";  // GOST R 34.10-2012 512 with Streebog-512
// GOST public key algorithms (SubjectPublicKeyInfo).
inline constexpr char kOidGostKey2001[] = "1.2.643.2.2.19";
inline constexpr char kOidGostKey2012_256[] = "1.2.643.7.1.1.1.1";
inline constexpr char kOidGostKey2012_512[] = "1.2.643.7.1.1.1.2";
// Whether a public key algorithm OID is one of the GOST ones, whose keys
// only the engine decodes.
bool IsGostKeyOid(std::string_view oid) noexcept;

// A hash value; at most 64 bytes.
struct Digest {
    BYTE bytes[64];
    unsigned size = 0;
    DER::Input span() const noexcept { return {bytes, size}; }
};

// The hash of `data`. Throws NTE_BAD_ALGID for an unknown or unavailable
// hash algorithm.
Digest Hash(std::string_view hashOid, DER::Input data);
// The hash of the parts one after the other, as of their concatenation.
Digest HashParts(std::string_view hashOid, std::span<const DER::Input> parts);
// Whether Hash accepts the OID here (GOST only with the engine, MD4 only
// where OpenSSL's legacy provider is installed, MD2 nowhere in OpenSSL 3).
bool HashAvailable(std::string_view hashOid) noexcept;
// Whether the GOST engine is installed and loaded.
bool GostAvailable() noexcept;

// A private key (owner of an OpenSSL EVP_PKEY).
class CKey {
public:
    CKey() = default;
    // Takes over one reference to `key`.
    explicit CKey(evp_pkey_st* key) noexcept : m_key(key) {}
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;

    // A key from PEM (PKCS #8, encrypted PKCS #8 or the traditional forms)
    // or DER (PKCS #8 or traditional). `passphrase` may be null. GOST keys
    // need the GOST engine. Throws NTE_BAD_KEY when the bytes hold no key
    // we can read (or the passphrase is wrong).
    static CKey FromBytes(DER::Input pemOrDer, const char* passphrase = nullptr);

    evp_pkey_st* get() const noexcept { return m_key.get(); }
    explicit operator bool() const noexcept { return m_key != nullptr; }

private:
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    std::unique_ptr<evp_pkey_st, Free> m_key;
};

// A signature algorithm as it goes into an AlgorithmIdentifier.
struct SignatureAlgorithm {
    std::string oid;
    std::vector<BYTE> params;  // DER element, empty when absent
};

// The signature algorithm for signing with `key` over the hash `hashOid`:
// RSA keys sign PKCS #1 v1.5, RSA-PSS keys RSASSA-PSS (MGF1 with the same
// hash, salt as long as the hash), EC keys ECDSA, Ed25519 keys Ed25519 (the
// hash is not used), GOST R 34.10-2001 keys with GOST R 34.11-94 only,
// GOST R 34.10-2012 keys with the Streebog of their own size only.
// Throws NTE_BAD_ALGID when the pair has no signature algorithm.
SignatureAlgorithm SignatureAlgorithmFor(const CKey& key, std::string_view hashOid);

// The signature over `data` with `key` under the signature algorithm
// (OID and parameters element as in the AlgorithmIdentifier). Throws
// NTE_BAD_ALGID for an algorithm we do not sign with or one that does not fit
// the key, NTE_BAD_KEY when OpenSSL refuses the key.
std::vector<BYTE> Sign(const CKey& key, std::string_view sigOid, DER::Input params, DER::Input data);

// Whether `signature` is a valid signature of `data` under the signature
// algorithm, for the public key of a SubjectPublicKeyInfo DER. False when it
// is not valid, when the key does not fit the algorithm, when the key is
// malformed or when the parameters are not what the algorithm allows
// (absent or NULL for PKCS #1 v1.5 and GOST, absent for ECDSA and Ed25519,
// RSASSA-PSS-params for RSA-PSS); throws NTE_BAD_ALGID only for an algorithm we
// cannot verify at all.
bool Verify(std::string_view sigOid, DER::Input params, DER::Input subjectPublicKeyInfo, DER::Input data,
            DER::Input signature);

// The shortest RSA key whose signatures are trusted, in bits.
inline constexpr int kMinRsaSignatureBits = 1024;

// Whether a signature under the algorithm (OID and parameters element as in
// the AlgorithmIdentifier) by the key of `signerSpki` is too weak to prove
// anything, however well it verifies: a hash of MD2, MD4 or MD5 (a chosen-
// prefix collision lets whoever picks part of the signed bytes, a
// certificate's subject or a request's nonce, carry the signature over to
// bytes of their own), or an RSA key under kMinRsaSignatureBits. SHA-1 is
// not weak by this rule. Certificates, CRLs and responses are all judged by
// it. An empty `signerSpki` judges the algorithm alone.
bool WeakSignature(std::string_view sigOid, DER::Input params, DER::Input signerSpki);

// The hash algorithm OID a signature algorithm signs with (empty for
// Ed25519, and for RSA-PSS, whose hash sits in its parameters); throws
// NTE_BAD_ALGID for an unknown signature algorithm.
std::string_view SignatureHashOid(std::string_view sigOid);

}  // namespace Velkaro::Crypt
