/*
 * Sets up and tears down the surroundings a request test runs in, and turns requests into bytes
 * that can be inspected. The two classes change process-wide settings, the hive paths and the
 * default chain engine, in their constructors. Their destructors reset these to a fixed state, not
 * to what was set before, so instances of one class must not overlap.
 */
#include "request_support.h"

#include <quorvex/platform/crypt.h>

#include "platform/registry/registry.h"
#include "support/isolated_environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest::request {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::Detail::CRequestAccess;

CRequest::Impl& ImplOf(CRequest& request)
{
    return CRequestAccess::impl(request);
}

namespace {

// Every test program of this folder starts with both hives absent and with
// empty user stores, whatever the machine running it has configured.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new qvtest::IsolatedEnvironment());

constexpr const char* kPolicyKey = "\\Software\\Policies\\Velkaro\\OCSP";

}  // namespace

PolicyHives::PolicyHives() : m_machine(m_dir / "machine.reg"), m_user(m_dir / "user.reg")
{
    // Neither file exists until SetMachine or SetUser writes it, so a hive the test leaves alone
    // stays absent.
    RegSetHiveFilesForTesting(m_machine.string(), m_user.string());
}

PolicyHives::~PolicyHives()
{
    // This class never writes these names, so both hives are absent again. m_dir still exists
    // here, as members are destroyed after this body.
    RegSetHiveFilesForTesting((m_dir / "gone-machine.reg").string(), (m_dir / "gone-user.reg").string());
}

void PolicyHives::WriteReg(const std::filesystem::path& path, const char* root, const std::vector<std::string>& lines)
{
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n[" << root << kPolicyKey << "]\n";
    for (const std::string& line : lines) {
        // "[AuthorizedOCSPs]" under HKEY_LOCAL_MACHINE becomes the section
        // [HKEY_LOCAL_MACHINE\Software\Policies\Velkaro\OCSP\AuthorizedOCSPs]. Later lines fall
        // into that subkey, so the policy key's own values must come first.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            text << "\n[" << root << kPolicyKey << "\\" << line.substr(1, line.size() - 2) << "]\n";
        else
            text << line << "\n";
    }
    WriteFile(path, text.str());
}

void PolicyHives::SetMachine(const std::vector<std::string>& lines)
{
    WriteReg(m_machine, "HKEY_LOCAL_MACHINE", lines);
}

void PolicyHives::SetUser(const std::vector<std::string>& lines)
{
    WriteReg(m_user, "HKEY_CURRENT_USER", lines);
}

CCertContextPtr PkiCert(const std::string& name)
{
    const std::string path = TestPki().path(name).string();
    CCertContextPtr cert(CertCreateCertificateContextFromFile(path.c_str()));
    // Throwing here lets callers use the context without a null check.
    if (!cert)
        throw std::runtime_error("cannot read " + path);
    return cert;
}

PkiChainEngine::PkiChainEngine(bool trustRoot)
{
    const std::wstring chain = TestPki().path("chain.pem").wstring();
    HCERTSTORE cas = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   CERT_STORE_READONLY_FLAG, chain.c_str());
    if (!cas)
        throw std::runtime_error("cannot open chain.pem as a store");
    HCERTSTORE root = nullptr;
    if (trustRoot) {
        const std::wstring rootPath = TestPki().path("root-ca.pem").wstring();
        root = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                             CERT_STORE_READONLY_FLAG, rootPath.c_str());
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = 1;
    config.rghAdditionalStore = &cas;
    config.hAdditionalRoot = root;
    HCERTCHAINENGINE engine = nullptr;
    const BOOL made = CertCreateCertificateChainEngine(&config, &engine);
    // Closed before the result is looked at, so that the throw below leaves neither store open.
    CertCloseStore(cas, 0);
    CertCloseStore(root, 0);
    if (!made || !CertSetDefaultChainEngine(engine))
        throw std::runtime_error("cannot install the test chain engine");
    m_engine = engine;
}

PkiChainEngine::~PkiChainEngine()
{
    // The default is cleared first, so that it never names an engine already freed.
    CertSetDefaultChainEngine(nullptr);
    CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(m_engine));
}

std::vector<unsigned char> ExportBytes(CRequest& request)
{
    DWORD size = 0;
    // The call without a buffer only asks for the length; the second one fills the buffer, and the
    // length it reports decides the final size.
    request.Export(nullptr, &size);
    std::vector<unsigned char> der(size);
    request.Export(der.data(), &size);
    der.resize(size);
    return der;
}

std::string OpenSslRequestText(const std::vector<unsigned char>& der)
{
    // The folder must last until openssl has exited; by the time it goes, the output is already in
    // r.
    TempDir dir;
    WriteFile(dir / "request.der", der);
    const RunResult r = Run({"openssl", "ocsp", "-reqin", (dir / "request.der").string(), "-req_text"});
    if (r.exitCode != 0)
        throw std::runtime_error("openssl cannot read our request: " + r.err);
    return r.out;
}

}  // namespace qvtest::request
