#include "platform/crypt/private_key.h"

#include <quorvex/base/error.h>

#include "platform/crypt/context.h"
#include "platform/crypt/pkcs11.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace Velkaro::Crypt {

// ---- PIN text ---------------------------------------------------------------

CPinText::CPinText(const wchar_t* pin)
{
    if (!pin)
        return;
    const std::size_t n = std::wcslen(pin);
    // Room for the longest encoding up front: a reallocation would leave a
    // copy of the PIN behind in freed memory.
    m_text.reserve(n * 4 + 1);
    for (std::size_t i = 0; i < n; ++i)
        Append(static_cast<char32_t>(pin[i]));
    m_set = true;
}

CPinText::CPinText(const char16_t* pin)
{
    if (!pin)
        return;
    std::size_t n = 0;
    while (pin[n] != 0)
        ++n;
    m_text.reserve(n * 3 + 1);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = pin[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && pin[i + 1] >= 0xDC00 && pin[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (pin[i + 1] - 0xDC00);
            ++i;
        }
        Append(c);
    }
    m_set = true;
}

CPinText::~CPinText()
{
    if (m_text.capacity() != 0)
        OPENSSL_cleanse(m_text.data(), m_text.capacity());
}

void CPinText::Append(char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        c = 0xFFFD;
    if (c < 0x80) {
        m_text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        m_text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        m_text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        m_text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        m_text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        m_text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        m_text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// ---- Key files ----------------------------------------------------------------

namespace {

struct Pkcs12Free {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
struct X509Free {
    void operator()(::X509* x) const noexcept { X509_free(x); }
};
struct SigFree {
    void operator()(X509_SIG* s) const noexcept { X509_SIG_free(s); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Key files are a few kilobytes; a PKCS #12 file with a long chain stays
// far below this.
constexpr long kMaxKeyFile = 1 << 20;

// The file's bytes, wiped when they go: they may hold a plain key.
class KeyFileBytes {
public:
    explicit KeyFileBytes(const std::string& path)
    {
        std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
        if (!file) {
            const int e = errno;
            ThrowHResult(e == EACCES || e == EPERM ? E_ACCESSDENIED : HResultFromWin32(ERROR_FILE_NOT_FOUND));
        }
        // Room for the file as it is now, and one byte to see it has grown.
        struct stat st {};
        const long size = fstat(fileno(file.get()), &st) == 0 && st.st_size > 0 && st.st_size <= kMaxKeyFile
                              ? static_cast<long>(st.st_size)
                              : kMaxKeyFile;
        m_bytes.resize(static_cast<std::size_t>(size) + 1);
        const std::size_t n = std::fread(m_bytes.data(), 1, m_bytes.size(), file.get());
        if (n > static_cast<std::size_t>(size) || std::ferror(file.get()))
            ThrowHResult(NTE_BAD_KEY);
        m_size = n;
    }
    ~KeyFileBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    KeyFileBytes(const KeyFileBytes&) = delete;
    KeyFileBytes& operator=(const KeyFileBytes&) = delete;

    DER::Input span() const noexcept { return {m_bytes.data(), m_size}; }

private:
    std::vector<BYTE> m_bytes;
    std::size_t m_size = 0;
};

bool Contains(DER::Input bytes, std::string_view what)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find(what) != std::string_view::npos;
}

// A PKCS #12 file: the key its certificate goes with.
CKey FromPkcs12(PKCS12* p12, const char* pin)
{
    // Without a PIN the file may still be protected by an empty password
    // (what many tools write for "no password").
    if (!pin) {
        if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, nullptr, 0) && !PKCS12_verify_mac(p12, "", 0)) {
            ERR_clear_error();
            ThrowHResult(kPinRequired);
        }
    } else if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, pin, -1)) {
        ERR_clear_error();
        ThrowHResult(kPinIncorrect);
    }
    EVP_PKEY* key = nullptr;
    ::X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const int ok = PKCS12_parse(p12, pin, &key, &cert, &ca);
    std::unique_ptr<::X509, X509Free> certOwner(cert);
    sk_X509_pop_free(ca, X509_free);
    ERR_clear_error();
    CKey owner(key);
    if (!ok)
        ThrowHResult(pin ? kPinIncorrect : kPinRequired);
    if (!owner)
        ThrowHResult(NTE_NO_KEY);
    return owner;
}

// An encrypted PKCS #8 key in DER.
CKey FromEncryptedDer(X509_SIG* sig, const char* pin)
{
    if (!pin)
        ThrowHResult(kPinRequired);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(PKCS8_decrypt(sig, pin, static_cast<int>(std::strlen(pin))));
    if (!info) {
        ERR_clear_error();
        ThrowHResult(kPinIncorrect);
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
    ERR_clear_error();
    if (!key)
        ThrowHResult(NTE_BAD_KEY);
    return CKey(key);
}

CKey FromKeyFileBytes(DER::Input bytes, const char* pin)
{
    (void)GostAvailable();  // GOST keys decode through the engine's methods
    if (Contains(bytes, "-----BEGIN")) {
        const bool encrypted = Contains(bytes, "ENCRYPTED");
        if (encrypted && !pin)
            ThrowHResult(kPinRequired);
        try {
            return CKey::FromBytes(bytes, pin);
        } catch (const CAtlException&) {
            ThrowHResult(encrypted ? kPinIncorrect : NTE_BAD_KEY);
        }
    }
    const unsigned char* p = bytes.data();
    const long size = static_cast<long>(bytes.size());
    if (std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, size));
        p12 && p == bytes.data() + bytes.size())
        return FromPkcs12(p12.get(), pin);
    p = bytes.data();
    if (std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &p, size));
        sig && p == bytes.data() + bytes.size())
        return FromEncryptedDer(sig.get(), pin);
    ERR_clear_error();
    return CKey::FromBytes(bytes, nullptr);
}

}  // namespace

CKey KeyFromFileBytes(DER::Input bytes, const char* pin)
{
    return FromKeyFileBytes(bytes, pin);
}

CKey LoadPrivateKey(std::string_view location, const char* pin)
{
    if (IsPkcs11Uri(location))
        return LoadPkcs11Key(location, pin);
    if (location.empty() || location.find('\0') != std::string_view::npos)
        ThrowHResult(E_INVALIDARG);
    const KeyFileBytes bytes{std::string(location)};
    return FromKeyFileBytes(bytes.span(), pin);
}

bool KeyMatchesCertificate(const CKey& key, PCCERT_CONTEXT cert) noexcept
{
    if (!key || !cert)
        return false;
    ::X509* x = nullptr;
    try {
        x = CertObject::From(cert)->x509();
    } catch (...) {
        return false;
    }
    const bool match = x && X509_get0_pubkey(x) && EVP_PKEY_eq(X509_get0_pubkey(x), key.get()) == 1;
    ERR_clear_error();
    return match;
}

CKey AcquireCertificateKey(PCCERT_CONTEXT cert, const char* pin)
{
    if (!cert)
        ThrowHResult(E_INVALIDARG);
    if (const std::shared_ptr<evp_pkey_st> kept = CertObject::From(cert)->KeptKey();
        kept && EVP_PKEY_up_ref(kept.get()) == 1)
        return CKey(kept.get());
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size < sizeof(wchar_t))
        ThrowHResult(CRYPT_E_NO_KEY_PROPERTY);
    std::vector<BYTE> value(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, value.data(), &size))
        ThrowHResult(CRYPT_E_NO_KEY_PROPERTY);
    const auto* wide = reinterpret_cast<const wchar_t*>(value.data());
    std::wstring_view location(wide, size / sizeof(wchar_t));
    location = location.substr(0, location.find(L'\0'));
    // The location is a path or a "pkcs11:" URI, both in UTF-8 here.
    std::string narrow;
    {
        CPinText utf8(std::wstring(location).c_str());
        narrow = utf8.get();
    }
    CKey key = LoadPrivateKey(narrow, pin);
    if (!KeyMatchesCertificate(key, cert))
        ThrowHResult(NTE_BAD_PUBLIC_KEY);
    // A key file that needs no PIN is kept with the certificate. One that
    // does is read each time, so that every signing proves the PIN; token
    // keys stay in their token.
    if (!pin && !IsPkcs11Uri(narrow) && EVP_PKEY_up_ref(key.get()) == 1)
        CertObject::From(cert)->KeepKey(std::shared_ptr<evp_pkey_st>(key.get(), EVP_PKEY_free));
    return key;
}

// ---- The signature algorithm ---------------------------------------------------

namespace {

// The hash an RSA-PSS key's parameters bind it to, as an OID; empty when the
// key is free in its choice.
std::string RestrictedHash(const CKey& key)
{
    if (!EVP_PKEY_is_a(key.get(), "RSA-PSS"))
        return {};
    char name[80] = {};
    const int rc = EVP_PKEY_get_default_digest_name(key.get(), name, sizeof name);
    ERR_clear_error();
    if (rc != 2)
        return {};
    // Providers name the digest their way ("SHA2-512"); its type gives the OID.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    const int nid = md ? EVP_MD_get_type(md) : NID_undef;
    EVP_MD_free(md);
    const ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    ERR_clear_error();
    if (!obj)
        return {};
    char oid[80] = {};
    const int n = OBJ_obj2txt(oid, sizeof oid, obj, 1);
    return n > 0 && n < static_cast<int>(sizeof oid) ? std::string(oid) : std::string();
}

}  // namespace

SignatureAlgorithm SelectSignatureAlgorithm(const CKey& key, std::string_view preferredHashOid)
{
    if (!key)
        ThrowHResult(NTE_NO_KEY);
    const std::string restricted = RestrictedHash(key);
    const std::string_view order[] = {preferredHashOid, restricted,       kOidSha256,       kOidSha384,
                                      kOidSha512,       kOidStreebog256, kOidStreebog512, kOidGostR3411_94};
    for (std::string_view hash : order) {
        if (hash.empty() || !HashAvailable(hash))
            continue;
        try {
            return SignatureAlgorithmFor(key, hash);
        } catch (const CAtlException& e) {
            if (static_cast<HRESULT>(e) != NTE_BAD_ALGID)
                throw;
        }
    }
    ThrowHResult(NTE_BAD_ALGID);
}

SignatureAlgorithm SignatureAlgorithmWithHash(const CKey& key, std::string_view hashOid)
{
    if (!key)
        ThrowHResult(NTE_NO_KEY);
    // Ed25519 hashes inside its own scheme: no hash can be asked of it.
    const std::string restricted = RestrictedHash(key);
    if (EVP_PKEY_is_a(key.get(), "ED25519") || !HashAvailable(hashOid) ||
        (!restricted.empty() && restricted != hashOid))
        ThrowHResult(NTE_BAD_ALGID);
    return SignatureAlgorithmFor(key, hashOid);
}

}  // namespace Velkaro::Crypt
