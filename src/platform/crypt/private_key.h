// The private key that goes with a certificate.
#pragma once

#include <quorvex/platform/crypt.h>

#include "platform/crypt/digest.h"

#include <string>
#include <string_view>

namespace Velkaro::Crypt {

// Failures of key acquisition besides the platform's usual ones:
//   CRYPT_E_NO_KEY_PROPERTY   the certificate names no key location
//   0x80070002 (file not found), E_ACCESSDENIED  the key file cannot be opened
//   kPinRequired              the key is encrypted and no PIN was given
//   kPinIncorrect             the PIN does not decrypt the key
//   NTE_BAD_KEY               the file holds no key we can read
//   NTE_BAD_PUBLIC_KEY        the key is not the one of the certificate
inline constexpr HRESULT CRYPT_E_NO_KEY_PROPERTY = MakeHResult(0x8009200A);
inline constexpr HRESULT NTE_BAD_PUBLIC_KEY = MakeHResult(0x80090015);
inline constexpr HRESULT kPinRequired = MakeHResult(0x8010006F);   // SCARD_W_CARD_NOT_AUTHENTICATED
inline constexpr HRESULT kPinIncorrect = MakeHResult(0x80070056);  // ERROR_INVALID_PASSWORD

// A PIN as OpenSSL takes it: UTF-8, zero-terminated, wiped when this object
// goes. Null in gives null out.
class CPinText {
public:
    CPinText() = default;
    explicit CPinText(const wchar_t* pin);
    explicit CPinText(const char16_t* pin);
    ~CPinText();
    CPinText(const CPinText&) = delete;
    CPinText& operator=(const CPinText&) = delete;

    const char* get() const noexcept { return m_set ? m_text.c_str() : nullptr; }

private:
    void Append(char32_t c);
    std::string m_text;
    bool m_set = false;
};

// The key at `location`: a key file (PEM or DER; PKCS #8, plain or
// encrypted, or the traditional forms; PKCS #12) or a key on a PKCS #11
// token (a "pkcs11:" URI). `pin` is the key's passphrase or the token's user
// PIN, may be null, and is never kept or traced. Of a PKCS #12 file the key
// is the one its certificate goes with.
CKey LoadPrivateKey(std::string_view location, const char* pin);

// The key of a key file's bytes, as LoadPrivateKey reads a file.
CKey KeyFromFileBytes(DER::Input bytes, const char* pin);

// The private key of `cert` where its key-location property
// (CERT_KEY_PROV_INFO_PROP_ID) names it, as LoadPrivateKey reads it; the key
// must be the one of the certificate's public key.
CKey AcquireCertificateKey(PCCERT_CONTEXT cert, const char* pin);

// Whether `key` is the private half of the SubjectPublicKeyInfo of `cert`.
bool KeyMatchesCertificate(const CKey& key, PCCERT_CONTEXT cert) noexcept;

// The signature algorithm to sign with `key`: the first hash of the key's
// own list that makes one with it. That list starts with `preferredHashOid`
// when given (SHA-1 is reached only so), then the hash an RSA-PSS key is
// restricted to, then SHA-256, SHA-384, SHA-512, Streebog-256 and -512 and
// GOST R 34.11-94. Ed25519 keys sign Ed25519. NTE_BAD_ALGID when none fits.
SignatureAlgorithm SelectSignatureAlgorithm(const CKey& key, std::string_view preferredHashOid = {});
// The signature algorithm of `key` with exactly the hash `hashOid`, as a
// caller asked for it; NTE_BAD_ALGID when the two make none (SHA-1 with an
// Ed25519 key, another hash than the one an RSA-PSS key is bound to, a hash
// this machine lacks).
SignatureAlgorithm SignatureAlgorithmWithHash(const CKey& key, std::string_view hashOid);

}  // namespace Velkaro::Crypt
