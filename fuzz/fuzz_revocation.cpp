// CRL reading and the revocation provider over arbitrary bytes: the input
// is split into a certificate and CRL bytes (DER or PEM); the certificate's
// distribution points and the CRL's scope, times and entries are read by a
// revocation check that never goes to the network, and the responder
// policy judges the certificate's chain of one.
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/crl.h"

#include <cstdlib>

using namespace Velkaro;

// libFuzzer calls this once before the first input, so the paths are in place before any store or
// anchor lookup. They replace whatever the environment already held.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/quorvex-fuzz", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvex-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes give the certificate's length, high byte first, capped at what follows
    // them. With 10 bytes of input, a prefix of 00 03 gives a 3-byte certificate and 5 CRL bytes;
    // 01 00 asks for 256, is cut to 8 and leaves no CRL bytes.
    const size_t certSize = std::min<size_t>(size - 2, (size_t{data[0]} << 8) | data[1]);
    const uint8_t* cert = data + 2;
    const uint8_t* crlBytes = cert + certSize;
    const size_t crlSize = size - 2 - certSize;

    auto crls = Crypt::ReadCrls({crlBytes, crlSize});
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // CERT_STORE_ADD_ALWAYS keeps duplicates, so a repeated CRL is no reason for the call to fail.
    for (const auto& crl : crls)
        if (!CertAddCRLContextToStore(store, crl.get(), CERT_STORE_ADD_ALWAYS, nullptr))
            std::abort();

    PCCERT_CONTEXT c = CertCreateCertificateContextFromBlob(cert, static_cast<DWORD>(certSize));
    if (c) {
        CERT_REVOCATION_PARA para{};
        para.cbSize = sizeof para;
        // The input holds a single certificate, so it also stands as its own issuer.
        para.pIssuerCert = c;
        para.cCertStore = 1;
        para.rgCertStore = &store;
        CERT_REVOCATION_STATUS status{};
        status.cbSize = sizeof status;
        void* contexts[] = {const_cast<CERT_CONTEXT*>(c)};
        // Only cached data may be used, which keeps the check off the network. Any verdict is
        // accepted, but a failure must come with an error code.
        if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                  CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION, &para, &status) &&
            status.dwError == 0)
            std::abort();

        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        // The exclusive root store holds only the CRLs added above, so the engine has no
        // certificate in it to trust as a root.
        config.hExclusiveRoot = store;
        HCERTCHAINENGINE engine = nullptr;
        CertCreateCertificateChainEngine(&config, &engine);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(engine, c, nullptr, store, nullptr, 0, nullptr, &chain)) {
            const BYTE hash[20] = {};
            OCSP_CERT_ID id{};
            id.HashAlgorithm.pszObjId = "1.3.14.3.2.26";
            // The length of 20 bytes is that of a SHA-1 hash, the algorithm named by the OID
            // above.
            id.IssuerNameHash = {20, hash};
            id.IssuerKeyHash = {20, hash};
            OCSP_RESPONDER_POLICY_PARA ocspPara{sizeof ocspPara, nullptr, 1, &id};
            DWORD authorized = 0;
            OCSP_RESPONDER_POLICY_STATUS ocspStatus{};
            ocspStatus.cbSize = sizeof ocspStatus;
            // One slot is enough, as the policy parameters carry one certificate ID.
            ocspStatus.rgdwAuthorized = &authorized;
            CERT_CHAIN_POLICY_PARA policyPara{sizeof policyPara, 0, &ocspPara};
            CERT_CHAIN_POLICY_STATUS policyStatus{};
            policyStatus.cbSize = sizeof policyStatus;
            policyStatus.pvExtraPolicyStatus = &ocspStatus;
            // The return value tells whether the policy could be evaluated; the verdict itself
            // goes to policyStatus, so a chain that is not authorized does not abort.
            if (!CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain, &policyPara, &policyStatus))
                std::abort();
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateChainEngine(engine);
        CertFreeCertificateContext(c);
    }
    // Closed last, since the revocation check, the engine and the chain all use this store.
    CertCloseStore(store, 0);
    return 0;
}
