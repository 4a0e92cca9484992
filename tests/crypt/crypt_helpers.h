// Helpers of the certificate-service tests.
#pragma once

#include <quorvex/base/error.h>
#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"
#include "support/pki.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace crypttest {

using namespace Velkaro;
using Crypt::UniqueCertContext;
using Crypt::UniqueCertStore;
using Crypt::UniqueChainContext;
using Crypt::UniqueChainEngine;

inline UniqueCertContext FromDer(const std::vector<unsigned char>& der)
{
    return UniqueCertContext(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// A context of a test PKI certificate, by name without extension.
inline UniqueCertContext PkiCert(const std::string& name)
{
    auto c = FromDer(qvtest::TestPki().bytes(name + ".der"));
    if (!c)
        throw std::runtime_error("cannot make a context of " + name);
    return c;
}

inline UniqueCertStore MemoryStore()
{
    return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
}

// A memory store holding the named PKI certificates (or any contexts).
inline UniqueCertStore StoreOf(std::initializer_list<std::string> names)
{
    auto store = MemoryStore();
    for (const auto& n : names)
        CertAddCertificateContextToStore(store.get(), PkiCert(n).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    return store;
}

inline HRESULT LastHr() { return HResultFromLastError(); }

using qvtest::EnvVar;

// Isolates a test from the user's stores and the system's anchors: empty
// XDG_DATA_HOME and SSL_CERT_DIR folders of its own.
class IsolatedStores {
public:
    IsolatedStores()
        : m_data(m_dir / "data"), m_anchors(m_dir / "anchors"), m_xdg("XDG_DATA_HOME", m_data.string()),
          m_ssl("SSL_CERT_DIR", m_anchors.string())
    {
        std::filesystem::create_directories(m_data);
        std::filesystem::create_directories(m_anchors);
    }
    // The folder of a system store (not created).
    std::filesystem::path Folder(const std::string& store) const { return m_data / "quorvex" / "stores" / store; }
    const std::filesystem::path& anchors() const { return m_anchors; }
    // Copies a PKI certificate into the anchors folder under the name
    // OpenSSL's rehash tool gives it (its subject hash, then `.index`).
    std::filesystem::path PutAnchor(const std::filesystem::path& pem, int index = 0) const
    {
        const auto run = qvtest::Run({"openssl", "x509", "-in", pem.string(), "-noout", "-subject_hash"});
        EXPECT_EQ(run.exitCode, 0);
        const auto name = m_anchors / (run.out.substr(0, 8) + "." + std::to_string(index));
        std::filesystem::copy_file(pem, name, std::filesystem::copy_options::overwrite_existing);
        return name;
    }
    // Moves the anchors folder's modification time on by a second. The
    // library tells a changed folder by its times (and size and links),
    // which the kernel takes from its clock tick: changes made by a test
    // within one tick could otherwise leave the same times.
    void TouchAnchors() const
    {
        const auto t = std::filesystem::last_write_time(m_anchors);
        std::filesystem::last_write_time(m_anchors, t + std::chrono::seconds(1));
    }
    // Copies PKI files into a system store's folder.
    void Put(const std::string& store, std::initializer_list<std::string> files) const
    {
        std::filesystem::create_directories(Folder(store));
        for (const auto& f : files)
            std::filesystem::copy_file(qvtest::TestPki().path(f), Folder(store) / f,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    qvtest::TempDir m_dir;
    std::filesystem::path m_data, m_anchors;
    EnvVar m_xdg, m_ssl;
};

// Runs openssl with the arguments and fails the test when it fails.
inline void OpenSsl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    auto r = qvtest::Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace crypttest
