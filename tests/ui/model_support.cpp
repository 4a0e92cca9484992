/*
 * Turns page trees, certificate files and requests into forms the page model tests can use or
 * compare. Row lookup searches the whole tree, while the text helpers read a single level of it as
 * plain strings. A test that needs trust loads its roots with StoreOf() and hands the store to
 * TrustedRoots, which owns it and makes an engine over it the default until it is destroyed.
 * Requests come back as DER, exported by the library or written by the openssl program.
 */
#include "model_support.h"

#include <stdexcept>

namespace qvtest::ui {

namespace {

// Each row is tested before its children, and its whole subtree before the next sibling. The
// prefix "Статус" therefore stops at the top-level "Статус OCSP-ответа" and misses the nested
// "Статус сертификата", so callers need a prefix long enough to tell rows apart.
RowHandle FindBelow(const UI::CFieldTree& tree, const std::vector<RowHandle>& rows, const std::wstring& prefix)
{
    for (RowHandle row : rows) {
        if (tree.Row(row).text.rfind(prefix, 0) == 0)
            return row;
        if (RowHandle found = FindBelow(tree, tree.Row(row).children, prefix); found != UI::kNoRow)
            return found;
    }
    return UI::kNoRow;
}

}  // namespace

RowHandle FindRow(const UI::CFieldTree& tree, const std::wstring& prefix)
{
    return FindBelow(tree, tree.TopLevelRows(), prefix);
}

std::vector<std::wstring> TopTexts(const UI::CFieldTree& tree)
{
    std::vector<std::wstring> texts;
    for (RowHandle row : tree.TopLevelRows())
        texts.push_back(tree.Row(row).text);
    return texts;
}

std::vector<std::wstring> ChildTexts(const UI::CFieldTree& tree, RowHandle row)
{
    std::vector<std::wstring> texts;
    for (RowHandle child : tree.Row(row).children)
        texts.push_back(tree.Row(child).text);
    return texts;
}

Velkaro::UniqueCertStore StoreOf(const std::vector<std::filesystem::path>& files)
{
    Velkaro::UniqueCertStore store(Velkaro::CertOpenStore(Velkaro::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    for (const auto& file : files) {
        const Velkaro::UniqueCertContext cert(Velkaro::CertCreateCertificateContextFromFile(file.c_str()));
        if (!cert || !Velkaro::CertAddCertificateContextToStore(store.get(), cert.get(),
                                                                 Velkaro::CERT_STORE_ADD_ALWAYS, nullptr))
            throw std::runtime_error("cannot read " + file.string());
    }
    return store;
}

TrustedRoots::TrustedRoots(Velkaro::UniqueCertStore roots, Velkaro::UniqueCertStore cas)
    : m_roots(std::move(roots)), m_cas(std::move(cas))
{
    // The configuration takes an array of stores, so the address of this local serves as an array
    // of one and has to stay valid until the create call returns. A null m_cas gives count 0 and a
    // null array.
    Velkaro::HCERTSTORE additional = m_cas.get();
    Velkaro::CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = additional ? 1 : 0;
    config.rghAdditionalStore = additional ? &additional : nullptr;
    config.hAdditionalRoot = m_roots.get();
    if (!Velkaro::CertCreateCertificateChainEngine(&config, &m_engine) ||
        !Velkaro::CertSetDefaultChainEngine(m_engine))
        throw std::runtime_error("cannot install the test chain engine");
}

TrustedRoots::~TrustedRoots()
{
    // The default is reset before the engine is freed, so no later chain is built on a freed
    // handle. The stores outlive the engine, as members are destroyed after this body.
    Velkaro::CertSetDefaultChainEngine(nullptr);
    Velkaro::CertFreeCertificateChainEngine(m_engine);
}

Bytes OurRequest(std::initializer_list<std::string> certs, bool nonce)
{
    auto request = response::RequestFor(certs, nonce);
    Velkaro::DWORD size = 0;
    request->Export(nullptr, &size);
    Bytes der(size);
    request->Export(der.data(), &size);
    return der;
}

Bytes OpenSslRequest(const std::vector<std::string>& options)
{
    const response::Corpus& c = response::Corpus::Get();
    TempDir tmp;
    std::vector<std::string> argv = {"openssl", "ocsp", "-issuer", c.path("inter-ca.pem").string(),
                                     "-cert", c.path("leaf-good.pem").string(), "-signer",
                                     c.path("resp-delegated.pem").string(), "-signkey", c.path("ee.key").string(),
                                     "-reqout", (tmp / "req.der").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult r = Run(argv, 60);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl ocsp -reqout failed: " + r.err);
    return ReadFile(tmp / "req.der");
}

}  // namespace qvtest::ui
