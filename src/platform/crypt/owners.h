// RAII owners of certificate-service handles and of the OpenSSL objects
// behind them, so that every way out of a function releases what it holds.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/platform/crypt_verify.h>
#include <quorvex/platform/owners.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

namespace Velkaro::Crypt {

// The owners of the handles the public interface hands out are public; the
// library's code names them here too.
using Velkaro::UniqueCertContext;
using Velkaro::UniqueCertStore;
using Velkaro::UniqueChainContext;
using Velkaro::UniqueChainEngine;
using Velkaro::UniqueCrlContext;

// A new reference to `context` (null stays null, and so does a context that
// cannot be duplicated).
inline UniqueCertContext DuplicateContext(PCCERT_CONTEXT context)
{
    return UniqueCertContext(CertDuplicateCertificateContext(context));
}

// HCRYPTPROV is an integer handle, so it gets a small owner of its own.
class UniqueCryptProv {
public:
    UniqueCryptProv() noexcept = default;
    explicit UniqueCryptProv(HCRYPTPROV h) noexcept : m_h(h) {}
    // The source is left at 0, so its destructor releases nothing.
    UniqueCryptProv(UniqueCryptProv&& o) noexcept : m_h(std::exchange(o.m_h, 0)) {}
    UniqueCryptProv& operator=(UniqueCryptProv&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.m_h, 0));
        return *this;
    }
    UniqueCryptProv(const UniqueCryptProv&) = delete;
    UniqueCryptProv& operator=(const UniqueCryptProv&) = delete;
    ~UniqueCryptProv() { reset(); }

    HCRYPTPROV get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != 0; }
    // The caller takes over the reference and must pass it to CryptReleaseContext.
    HCRYPTPROV release() noexcept { return std::exchange(m_h, 0); }
    void reset(HCRYPTPROV h = 0) noexcept
    {
        // CryptReleaseContext treats 0 as an error, so an empty owner skips it. Passing the handle
        // already held would release it and then keep it.
        if (m_h != 0)
            CryptReleaseContext(m_h, 0);
        m_h = h;
    }
    // For the acquiring call's out parameter; releases what was held.
    HCRYPTPROV* put() noexcept
    {
        // The acquiring call overwrites the handle without looking at it, so the old one has to go
        // first.
        reset();
        return &m_h;
    }

private:
    HCRYPTPROV m_h = 0;
};

// OpenSSL objects.
struct X509Deleter {
    void operator()(::X509* p) const noexcept { X509_free(p); }
};
using UniqueX509 = std::unique_ptr<::X509, X509Deleter>;

struct X509NameDeleter {
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
using UniqueX509Name = std::unique_ptr<X509_NAME, X509NameDeleter>;

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using UniqueEvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

struct BioDeleter {
    // Frees a whole chain, so a filter pushed onto another BIO needs one owner, at the head.
    void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

}  // namespace Velkaro::Crypt
