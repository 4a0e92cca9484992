// The object behind a CRL context: its DER, OpenSSL's parse of it (for its
// entries and extensions), the signed parts read by our own DER reader, and
// the remembered outcome of checking its signature against issuer keys.
#pragma once

#include <quorvex/platform/crypt_verify.h>

#include "base/der.h"

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Velkaro::Crypt {

class CertObject;

class CrlObject final : public CRL_CONTEXT {
public:
    // Copies and parses one DER CertificateList that must span all of
    // `der`; throws CRYPT_E_ASN1_CORRUPT.
    explicit CrlObject(std::span<const BYTE> der);
    ~CrlObject();
    CrlObject(const CrlObject&) = delete;
    CrlObject& operator=(const CrlObject&) = delete;

    static CrlObject* From(PCCRL_CONTEXT p) noexcept { return static_cast<CrlObject*>(const_cast<CRL_CONTEXT*>(p)); }
    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    std::span<const BYTE> der() const noexcept { return m_der; }
    ::X509_CRL* crl() const noexcept { return m_crl; }
    // The issuer Name as DER, thisUpdate and nextUpdate as FILETIME ticks
    // (nextUpdate 0 when absent).
    std::span<const BYTE> issuerName() const noexcept { return m_issuerName; }
    std::int64_t thisUpdate() const noexcept { return m_thisUpdate; }
    std::int64_t nextUpdate() const noexcept { return m_nextUpdate; }

    // Whether the signature verifies with the key of `issuer`, remembered
    // per issuer key. False, never thrown, for an algorithm nobody here can
    // verify and for a CRL whose signed parts do not read as DER.
    bool SignedBy(const CertObject& issuer) const;

    // A verdict on the CRL alone (the same for every certificate it is
    // asked about): `judge` runs on the first call only.
    bool UsableOnItsOwn(bool (*judge)(::X509_CRL*)) const;

private:
    void ReadSignedParts() noexcept;
    bool OpenSslVerifies(DER::Input subjectPublicKeyInfo) const;

    std::atomic<long> m_refs{1};
    std::vector<BYTE> m_der;
    ::X509_CRL* m_crl = nullptr;
    std::vector<BYTE> m_issuerName;
    std::int64_t m_thisUpdate = 0, m_nextUpdate = 0;
    // Views into m_der; `m_signatureOid` empty when they could not be read.
    DER::Input m_tbs, m_signatureParams, m_signature;
    std::string m_signatureOid;
    mutable std::once_flag m_ownOnce;
    mutable bool m_usableOnItsOwn = false;
    mutable std::mutex m_sigMutex;
    mutable std::vector<std::pair<std::vector<BYTE>, bool>> m_signatures;
};

// A counted reference to a CRL context.
class CrlRef {
public:
    CrlRef() noexcept = default;
    static CrlRef Adopt(PCCRL_CONTEXT p) noexcept
    {
        CrlRef r;
        r.m_p = p ? CrlObject::From(p) : nullptr;
        return r;
    }
    static CrlRef Share(PCCRL_CONTEXT p) noexcept
    {
        CrlRef r = Adopt(p);
        if (r.m_p)
            r.m_p->AddRef();
        return r;
    }
    CrlRef(const CrlRef& o) noexcept : m_p(o.m_p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CrlRef(CrlRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CrlRef& operator=(CrlRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CrlRef()
    {
        if (m_p)
            m_p->Release();
    }
    CrlObject* get() const noexcept { return m_p; }
    CrlObject* operator->() const noexcept { return m_p; }
    CrlObject& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    PCCRL_CONTEXT Duplicate() const noexcept
    {
        if (m_p)
            m_p->AddRef();
        return m_p;
    }

private:
    CrlObject* m_p = nullptr;
};

// Makes a CRL context from DER; throws.
CrlRef MakeCrl(std::span<const BYTE> der);

// Every CRL in `bytes`: one DER CRL, or PEM text with "X509 CRL" blocks;
// blocks that do not parse are skipped.
std::vector<CrlRef> ReadCrls(std::span<const BYTE> bytes);

}  // namespace Velkaro::Crypt
