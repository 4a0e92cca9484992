// Owners of the certificate-service handles the library hands out, so that
// every way out of a caller's function releases what it holds:
//
//     Velkaro::UniqueCertContext cert(CertCreateCertificateContextFromFile("leaf.pem"));
//     if (!cert) ...
//     PKI::OCSP::Client::CRequest request(cert.get(), issuer.get());
//
// Each frees with the function its handle is released with; a null handle
// is allowed and frees nothing.
#pragma once

#include <quorvex/platform/crypt.h>
#include <quorvex/platform/crypt_verify.h>

#include <memory>

namespace Velkaro {

struct CertContextDeleter {
    void operator()(PCCERT_CONTEXT p) const noexcept { CertFreeCertificateContext(p); }
};
using UniqueCertContext = std::unique_ptr<const CERT_CONTEXT, CertContextDeleter>;

struct CrlContextDeleter {
    void operator()(PCCRL_CONTEXT p) const noexcept { CertFreeCRLContext(p); }
};
using UniqueCrlContext = std::unique_ptr<const CRL_CONTEXT, CrlContextDeleter>;

struct CertStoreDeleter {
    void operator()(HCERTSTORE h) const noexcept { CertCloseStore(h, 0); }
};
using UniqueCertStore = std::unique_ptr<HCERTSTORE__, CertStoreDeleter>;

struct ChainContextDeleter {
    void operator()(PCCERT_CHAIN_CONTEXT p) const noexcept { CertFreeCertificateChain(p); }
};
using UniqueChainContext = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainContextDeleter>;

struct ChainEngineDeleter {
    void operator()(HCERTCHAINENGINE h) const noexcept { CertFreeCertificateChainEngine(h); }
};
using UniqueChainEngine = std::unique_ptr<HCERTCHAINENGINE__, ChainEngineDeleter>;

}  // namespace Velkaro
