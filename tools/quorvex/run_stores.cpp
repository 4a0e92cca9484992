/*
 * Opens certificate stores backed by files and makes the certificates of the named ones additional
 * roots for chain building. The constructor gathers those stores in one collection, builds a chain
 * engine over it and installs that engine as the default; the destructor clears the default again
 * if an engine was installed.
 */
#include "run_stores.h"

#include <quorvex/base/error.h>

#include <filesystem>

namespace quorvex::cli {

using namespace Velkaro;

UniqueCertStore OpenFileStore(const std::string& path)
{
    const std::wstring wide = std::filesystem::path(path).wstring();
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                        CERT_STORE_READONLY_FLAG, wide.c_str()));
    if (!store)
        ThrowLastWin32Error();
    return store;
}

TrustForRun::TrustForRun(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    UniqueCertStore roots(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!roots)
        ThrowLastWin32Error();
    for (const std::string& path : paths) {
        m_stores.push_back(OpenFileStore(path));
        if (!CertAddStoreToCollection(roots.get(), m_stores.back().get(), 0, 0))
            ThrowLastWin32Error();
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = roots.get();
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine))
        ThrowLastWin32Error();
    m_engine.reset(engine);
    // m_engine is declared after m_stores, so it is destroyed first, while the collection and its
    // member stores are still open.
    m_stores.push_back(std::move(roots));
    if (!CertSetDefaultChainEngine(m_engine.get()))
        ThrowLastWin32Error();
}

TrustForRun::~TrustForRun()
{
    if (m_engine)
        CertSetDefaultChainEngine(nullptr);
}

}  // namespace quorvex::cli
