/*
 * Makes a PKI by running a shell script into a temporary folder, then hands out its files as
 * bytes, certificate contexts and memory stores. ReqPki keeps the single shared instance that
 * RequestorTrust and CrlStore read from, so whichever is used first runs the script and gets its
 * failure as an exception. RequestorTrust puts a default chain engine in place when constructed
 * and takes it out when destroyed.
 */
#include "requestor_pki.h"

#include <quorvex/platform/crypt_verify.h>

#include <stdexcept>

namespace qvtest::request {

using namespace Velkaro;

RequestorPki::RequestorPki()
{
    const auto script = SourceDir() / "tests" / "pki" / "make-requestor-pki.sh";
    const auto r = Run({"bash", script.string(), m_dir.path().string()}, 120);
    if (r.exitCode != 0)
        throw std::runtime_error("make-requestor-pki.sh failed: " + r.err);
}

std::vector<unsigned char> RequestorPki::bytes(const std::string& file) const { return ReadFile(path(file)); }

CCertContextPtr RequestorPki::cert(const std::string& name) const
{
    // The name comes without its extension: "inter" reads inter.der.
    const auto der = bytes(name + ".der");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    if (!c)
        throw std::runtime_error("not a certificate: " + name);
    return CCertContextPtr(c);
}

const RequestorPki& ReqPki()
{
    // Built on the first call. If the constructor throws, the object does not count as made and
    // the next call runs the script again.
    static const RequestorPki pki;
    return pki;
}

RequestorTrust::RequestorTrust()
{
    const std::wstring root = ReqPki().path("root.pem").wstring();
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_STORE_READONLY_FLAG, root.c_str());
    if (!roots)
        throw std::runtime_error("cannot open root.pem as a store");
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    const BOOL made = CertCreateCertificateChainEngine(&config, &engine);
    // Closed before the result is looked at, so the store is released on both paths. The engine
    // has to hold its own reference to it from here on.
    CertCloseStore(roots, 0);
    if (!made || !CertSetDefaultChainEngine(engine))
        throw std::runtime_error("cannot install the requestor chain engine");
    m_engine = engine;
}

RequestorTrust::~RequestorTrust()
{
    // The default is cleared first. Freed the other way round, the engine would for a moment be a
    // dangling default for chain building.
    CertSetDefaultChainEngine(nullptr);
    CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(m_engine));
}

UniqueCertStore CrlStore(const std::vector<std::string>& certs, bool crls)
{
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store)
        throw std::runtime_error("no memory store");
    if (crls)
        for (const char* name : {"root.crl", "inter.crl"}) {
            const auto der = ReqPki().bytes(name);
            if (!CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_ALWAYS, nullptr))
                throw std::runtime_error(std::string("cannot add ") + name);
        }
    for (const auto& name : certs) {
        const auto der = ReqPki().bytes(name + ".der");
        // CERT_STORE_ADD_ALWAYS does not look for an equal entry, so a name listed twice ends up
        // in the store twice.
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr))
            throw std::runtime_error("cannot add " + name);
    }
    return store;
}

}  // namespace qvtest::request
