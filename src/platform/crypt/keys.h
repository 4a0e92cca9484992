// Public keys and verified certificate signatures, shared by everything in
// the library that checks a signature (the chain engine, the response's
// signature check).
//
// OpenSSL 3's generic SubjectPublicKeyInfo decoder costs about twenty times
// what building the same key from its parsed components does, so RSA and EC
// keys are made from their components; every key is kept, by its
// SubjectPublicKeyInfo bytes, in a bounded process-wide cache.
#pragma once

#include "platform/crypt/owners.h"

#include "base/der.h"

#include <openssl/opensslconf.h>
#include <openssl/types.h>

#include <algorithm>
#include <array>
#include <memory>

namespace Velkaro::Crypt {

// The key of a SubjectPublicKeyInfo element (the whole TLV), as a new
// reference the caller owns; null when the element holds no key we can use
// (malformed, an unknown algorithm, a point not on its curve). GOST keys go
// through the GOST engine's decoder. Thread-safe.
UniqueEvpPkey PublicKeyFromSpki(DER::Input subjectPublicKeyInfo);
// The same key made anew, without the cache.
UniqueEvpPkey MakePublicKey(DER::Input subjectPublicKeyInfo);

// OpenSSL's own RSA keys, without the generic key object around them: a
// PKCS #1 v1.5 check with one costs the modular arithmetic and little more,
// where making a generic key and a context for it (lookups in OpenSSL's
// tables of names) costs a third of a check again. Built on OpenSSL's 3.0
// interface, which OpenSSL 3 keeps; without it every check takes the generic
// way.
#if !defined(OPENSSL_NO_DEPRECATED_3_0)
#define QUORVEX_RSA_KEYS 1
// Around the calls of that interface, which OpenSSL marks as deprecated.
#define QUORVEX_OPENSSL_3_0_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QUORVEX_OPENSSL_3_0_END _Pragma("GCC diagnostic pop")
struct RsaFree {
    void operator()(RSA* key) const noexcept;
};
using UniqueRsa = std::unique_ptr<RSA, RsaFree>;
// The key of an rsaEncryption SubjectPublicKeyInfo element, kept as
// PublicKeyFromSpki keeps its keys; null for any other element. A key is
// safe to check signatures with from many threads at once.
UniqueRsa RsaKeyFromSpki(DER::Input subjectPublicKeyInfo);
#else
#define QUORVEX_RSA_KEYS 0
#endif

// The algorithm OID of a SubjectPublicKeyInfo element, as its content bytes;
// empty when the element does not decode that far.
DER::Input SpkiAlgorithmOid(DER::Input subjectPublicKeyInfo) noexcept;
// The content bytes of the key algorithms made from their components.
inline constexpr std::array<BYTE, 9> kRsaEncryptionOidDer = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr std::array<BYTE, 7> kEcPublicKeyOidDer = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// Whether `oid` (content bytes) is `want`.
template <std::size_t N>
bool OidBytesAre(DER::Input oid, const std::array<BYTE, N>& want) noexcept
{
    return std::equal(oid.begin(), oid.end(), want.begin(), want.end());
}

// The size of the key in bits (RSA: the modulus), 0 when there is no key.
int PublicKeyBits(DER::Input subjectPublicKeyInfo);

// The process-wide memory of certificate signatures that verified: the
// signed bytes, the signature algorithm element, the signature and the
// signer's SubjectPublicKeyInfo together name one fact that cannot change.
// Names and serial numbers play no part. Bounded; thread-safe. Only
// successful checks are kept, so a flood of bad signatures cannot push the
// good ones out faster than they are proved.
struct SignedItem {
    DER::Input algorithm;  // AlgorithmIdentifier TLV
    DER::Input signedBytes;
    DER::Input signature;
    DER::Input signerSpki;
};
bool SignatureKnownGood(const SignedItem& item);
void RememberGoodSignature(const SignedItem& item);
// The same by the memory's key of an item (a SHA-256 over its parts), for
// a caller that asks and then remembers: the key is made once.
using SignatureId = std::array<BYTE, 32>;
SignatureId SignatureIdOf(const SignedItem& item);
bool SignatureKnownGood(const SignatureId& id);
void RememberGoodSignature(const SignatureId& id);

// Empties both memories, as at the start of the process: for measuring what
// the first use costs.
void ForgetKeysAndSignatures();

}  // namespace Velkaro::Crypt
