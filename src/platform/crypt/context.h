// Internals of the certificate services shared by its source files and
// available to the rest of the library (chain policies, revocation, keys):
// the object behind a certificate context, a counted reference to it, the
// OpenSSL view of a certificate made on demand, and the guard that turns
// exceptions into the thread's last error at the API boundary.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/base/error.h>

#include "base/certificate.h"
#include "base/once.h"
#include "platform/crypt/chain_facts.h"

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velkaro::Crypt {

using Sha1 = std::array<BYTE, 20>;

// The object a PCCERT_CONTEXT points to. Everything parsed is fixed when it
// is made; the lazily computed parts (hashes, the OpenSSL X509) are made once
// under their own once-flags, the settable properties under a mutex.
class CertObject final : public CERT_CONTEXT {
public:
    // Copies the DER and parses it; throws CRYPT_E_ASN1_* (CAtlException).
    explicit CertObject(std::span<const BYTE> der);
    // The same certificate as `source` in an object of its own, without
    // `source`'s properties: what a new context from source's DER would be,
    // made without parsing the DER again.
    struct FreshCopy {};
    CertObject(const CertObject& source, FreshCopy);
    ~CertObject();
    CertObject(const CertObject&) = delete;
    CertObject& operator=(const CertObject&) = delete;

    static CertObject* From(PCCERT_CONTEXT p) noexcept
    {
        return static_cast<CertObject*>(const_cast<CERT_CONTEXT*>(p));
    }

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    const X509::CertificateFields& fields() const noexcept { return m_fields; }
    std::span<const BYTE> der() const noexcept { return m_der; }

    const Sha1& sha1() const;
    const std::array<BYTE, 16>& md5() const;
    const std::array<BYTE, 32>& sha256() const;
    // The subject key identifier extension's value, else the SHA-1 of the
    // public key bits.
    const std::vector<BYTE>& keyIdentifier() const;
    // The SHA-1 of the subject name (the Name element) and of the public key
    // bits: what a CertID by SHA-1 with this certificate as issuer carries.
    // An issuer names many certificates, so they are made once.
    const Sha1& subjectNameSha1() const;
    const Sha1& publicKeySha1() const;

    // What the extensions say for chain building.
    const ChainFacts& chainFacts() const;
    // The subject and issuer names in the form they are compared in when
    // chaining (CanonicalName); the raw bytes when a name cannot be read.
    const std::string& canonicalSubject() const;
    const std::string& canonicalIssuer() const;

    // The OpenSSL certificate, parsed from the DER on first use (with the
    // GOST engine loaded first, so GOST keys decode), for checks that need
    // OpenSSL's view. Null when OpenSSL cannot read it; owned by this object.
    ::X509* x509() const;

    // A remembered outcome of verifying this certificate's signature with
    // the key `issuerSpki` (a SubjectPublicKeyInfo element): the answer
    // depends on nothing else, so chain builds need not repeat the work.
    bool KnownSignature(std::span<const BYTE> issuerSpki, bool& valid) const;
    void RememberSignature(std::span<const BYTE> issuerSpki, bool valid) const;

    // The private key read from where the key-location property says, kept
    // with the context (as a key handle is cached with a certificate) so that
    // signing again reads and decodes no key file; null when none is kept.
    // Setting or removing the key-location property drops it.
    std::shared_ptr<evp_pkey_st> KeptKey() const;
    void KeepKey(std::shared_ptr<evp_pkey_st> key) const;

    // Settable properties.
    bool GetProperty(DWORD id, std::vector<BYTE>& out) const;
    void SetProperty(DWORD id, std::vector<BYTE> value);
    void RemoveProperty(DWORD id);

private:
    // What parsing the DER gave. Never changed once made, so the fresh
    // copies of a certificate share it: a copy costs neither a parse nor a
    // copy of the parse.
    struct Parse {
        std::vector<BYTE> der;
        X509::CertificateFields fields;  // views into `der`
        CERT_INFO info{};
        std::vector<CERT_EXTENSION> extensions;
        std::deque<std::string> oids;  // texts pointed to by `info` that are not lasting ones
        // Read when a chain build first asks; shared by the fresh copies.
        mutable COnceFlag factsOnce;
        mutable ChainFacts facts;  // views into `der`
    };
    static std::shared_ptr<const Parse> MakeParse(std::span<const BYTE> der);
    // The context's own fields, from the parse.
    void BindContext() noexcept;

    std::atomic<long> m_refs{1};
    std::shared_ptr<const Parse> m_parse;
    const std::vector<BYTE>& m_der;
    const X509::CertificateFields& m_fields;

    mutable COnceFlag m_sha1Once, m_md5Once, m_sha256Once, m_keyIdOnce, m_x509Once, m_issuerIdOnce,
        m_canonSubjectOnce, m_canonIssuerOnce;
    mutable Sha1 m_sha1{}, m_subjectNameSha1{}, m_publicKeySha1{};
    mutable std::array<BYTE, 16> m_md5{};
    mutable std::array<BYTE, 32> m_sha256{};
    mutable std::vector<BYTE> m_keyId;
    mutable ::X509* m_x509 = nullptr;
    mutable std::string m_canonSubject, m_canonIssuer;

    mutable std::mutex m_sigMutex;
    mutable std::vector<std::pair<std::vector<BYTE>, bool>> m_signatures;

    mutable std::mutex m_propMutex;
    std::map<DWORD, std::vector<BYTE>> m_props;
    mutable std::shared_ptr<evp_pkey_st> m_keptKey;
};

// A counted reference to a context, for containers.
class CertRef {
public:
    CertRef() noexcept = default;
    // Takes over a reference the caller owns.
    static CertRef Adopt(PCCERT_CONTEXT p) noexcept
    {
        CertRef r;
        r.m_p = p ? CertObject::From(p) : nullptr;
        return r;
    }
    // Adds a reference of its own.
    static CertRef Share(PCCERT_CONTEXT p) noexcept
    {
        CertRef r;
        r.m_p = p ? CertObject::From(p) : nullptr;
        if (r.m_p)
            r.m_p->AddRef();
        return r;
    }
    CertRef(const CertRef& o) noexcept : m_p(o.m_p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CertRef(CertRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CertRef& operator=(CertRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CertRef()
    {
        if (m_p)
            m_p->Release();
    }

    CertObject* get() const noexcept { return m_p; }
    CertObject* operator->() const noexcept { return m_p; }
    CertObject& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    PCCERT_CONTEXT context() const noexcept { return m_p; }
    // A new reference for a caller.
    PCCERT_CONTEXT Duplicate() const noexcept
    {
        if (m_p)
            m_p->AddRef();
        return m_p;
    }

private:
    CertObject* m_p = nullptr;
};

// Makes a context from DER; throws.
CertRef MakeCert(std::span<const BYTE> der);
// A new context of the certificate of `context` (one of ours), as MakeCert
// from its DER would give, without parsing it again; throws.
CertRef MakeFreshCopy(PCCERT_CONTEXT context);

// Every certificate in `bytes`: one DER certificate, or PEM text with any
// number of "CERTIFICATE" (and "TRUSTED CERTIFICATE") blocks. Blocks that
// do not parse are skipped when `skipBad`, else thrown. Empty result when
// nothing is there.
std::vector<CertRef> ReadCertificates(std::span<const BYTE> bytes, bool skipBad);

// The Win32 error a failed file operation stands for, by its errno
// (ERROR_FILE_NOT_FOUND for ENOENT, ERROR_ACCESS_DENIED for EACCES and
// EISDIR, ...; ERROR_CANTREAD for one without a closer match).
LONG Win32ErrorOfErrno(int err) noexcept;

// Reads a whole file (at most `limit` bytes); throws the Win32 error as
// HRESULT (ERROR_FILE_NOT_FOUND, ...; ERROR_UNSUPPORTED_TYPE for a FIFO,
// device or socket, which is refused without being read).
std::vector<BYTE> ReadWholeFile(const std::string& path, std::size_t limit = 16u << 20);

// True when `subject`'s signature verifies with `issuer`'s public key
// (remembered per issuer key; an algorithm we cannot verify counts as not
// verified).
bool VerifySignedBy(const CertObject& subject, const CertObject& issuer);

bool SameBytes(std::span<const BYTE> a, std::span<const BYTE> b) noexcept;

// A hash of a certificate's DER for tables that keep certificates by their
// bytes; it only finds candidates, the bytes decide. It reads the length and
// the last bytes, which are the signature: they differ between any two
// certificates but crafted ones, and those cost a comparison each.
std::uint64_t DerFingerprint(std::span<const BYTE> der) noexcept;

// The current time as FILETIME ticks (100 ns since 1601, UTC).
std::int64_t NowTicks() noexcept;
inline std::int64_t Ticks(const FILETIME& f) noexcept
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

// Runs `f` at an API boundary: an exception becomes the thread's last error
// (the carried HRESULT, E_OUTOFMEMORY, or E_FAIL) and `failValue` is
// returned.
template <class R, class F>
R Guarded(R failValue, F&& f) noexcept
{
    try {
        return f();
    } catch (const CAtlException& e) {
        SetLastError(static_cast<DWORD>(e.m_hr));
    } catch (const std::bad_alloc&) {
        SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
    } catch (...) {
        SetLastError(static_cast<DWORD>(E_FAIL));
    }
    return failValue;
}

// Sets the last error and returns `value`: for the plain failure paths.
template <class R>
R FailWith(HRESULT hr, R value) noexcept
{
    SetLastError(static_cast<DWORD>(hr));
    return value;
}

}  // namespace Velkaro::Crypt
