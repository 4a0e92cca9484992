/*
 * Supplies the response tests with their data and with process-wide settings they can switch for a
 * while. The first call of Corpus::Get builds a PKI and OCSP messages in a temporary folder, and a
 * loopback server answers for its CRL folder while the corpus lives; the helpers look files up
 * there by name. TrustCorpusRoot and PolicyHives change the default chain engine and the registry
 * hive files when built. Their destructors install neutral settings, not the previous ones, so two
 * objects of the same kind must not overlap.
 */
#include "response_support.h"

#include <quorvex/platform/crypt.h>
#include <quorvex/platform/crypt_verify.h>

#include "platform/registry/registry.h"
#include "support/isolated_environment.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qvtest::response {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::Detail::CResponseAccess;

namespace {

// Every test program of this folder starts with both hives absent and with
// empty user stores and anchors, whatever the machine has configured.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new qvtest::IsolatedEnvironment(qvtest::IsolatedEnvironment::Anchors::Empty));

std::filesystem::path MakeTempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-resp-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Answers GET /NAME with the file `dir`/NAME, as a plain static file server
// would (one exchange per connection, 404 for anything else); the names are
// the CRL files, so no path may leave `dir`.
qvtest::LoopbackHttpServer::Handler ServeFiles(std::filesystem::path dir)
{
    return [dir = std::move(dir)](int fd, const HttpRequestSeen& request) {
        const std::string& head = request.head;
        std::string name;
        // For "GET /root.crl HTTP/1.1" the delimiter is found at 13, so 8 characters from offset 5
        // are taken: "root.crl". Any other method leaves the name empty, which ends in the 404
        // below.
        if (head.rfind("GET /", 0) == 0)
            name = head.substr(5, head.find_first_of(" ?\r", 5) - 5);
        const std::filesystem::path file = dir / name;
        // The name is checked before the disk is touched: the file test runs last, on a single
        // path component without "..".
        if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
            !std::filesystem::is_regular_file(file)) {
            qvtest::WriteResponse(fd, 404, "text/plain", {}, "Connection: close\r\n");
            return false;
        }
        qvtest::WriteResponse(fd, 200, "application/pkix-crl", ReadFile(file), "Connection: close\r\n");
        return false;
    };
}

void Script(const std::vector<std::string>& argv)
{
    // argv[0] is the interpreter and argv[1] the script, which the error message names; callers
    // must pass at least these two.
    const RunResult r = Run(argv, 300);
    if (r.exitCode != 0)
        throw std::runtime_error(argv[1] + " failed: " + r.err);
}

}  // namespace

Corpus::Corpus() : m_dir(MakeTempDir())
{
    // The steps depend on each other: the folder exists before the server is given it, and the
    // server runs before the PKI is made, because its URL is an input to that. The corpus script
    // comes last and works in the same folder.
    std::filesystem::create_directories(m_dir / "crl");
    m_server = std::make_unique<qvtest::LoopbackHttpServer>(ServeFiles(m_dir / "crl"));
    const std::string deadUrl = m_dead.base();
    qvtest::MakeRevocationPki(m_dir, m_server->url(""), deadUrl);
    const std::string scripts = (SourceDir() / "tests" / "pki").string();
    Script({"bash", scripts + "/make-ocsp-corpus.sh", m_dir.string(), deadUrl});
}

Corpus::~Corpus()
{
    // Stopped before its folder goes.
    m_server.reset();
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

const Corpus& Corpus::Get()
{
    static std::once_flag once;
    static std::unique_ptr<Corpus> corpus;
    // If the constructor throws, the flag stays unset and the next caller tries again. The static
    // pointer destroys the corpus at normal process exit.
    std::call_once(once, [] { corpus = std::make_unique<Corpus>(); });
    return *corpus;
}

Bytes Corpus::Response(const std::string& name) const { return ReadFile(m_dir / "ocsp" / ("resp-" + name + ".der")); }

Bytes Corpus::Request(const std::string& name) const { return ReadFile(m_dir / "ocsp" / ("req-" + name + ".der")); }

UniqueCertContext Corpus::Cert(const std::string& name) const
{
    const Bytes der = ReadFile(m_dir / (name + ".der"));
    UniqueCertContext c(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size())));
    if (!c)
        throw std::runtime_error("cannot make a context of " + name);
    return c;
}

UniqueCertStore Corpus::Store(std::initializer_list<std::string> names) const
{
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // CERT_STORE_ADD_ALWAYS neither replaces nor rejects duplicates, so a name listed twice gives
    // two entries.
    for (const auto& n : names)
        CertAddCertificateContextToStore(store.get(), Cert(n).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    return store;
}

void ImportInto(CResponse& response, const Bytes& der, const CRequest* request)
{
    response.Import(der.data(), static_cast<DWORD>(der.size()), request);
}

std::unique_ptr<CRequest> RequestFor(std::initializer_list<std::string> certs, bool nonce)
{
    const Corpus& c = Corpus::Get();
    const UniqueCertContext issuer = c.Cert("inter-ca");
    auto request = std::make_unique<CRequest>();
    DWORD i = 0;
    for (const auto& name : certs) {
        // A new request already has its single request 0, so one is added from the second
        // certificate on: three names make two additions and fill indexes 0 to 2.
        if (i > 0)
            request->AddSingleRequest();
        request->put_SRCertIDFromCert(c.Cert(name).get(), issuer.get(), i, "1.3.14.3.2.26");
        ++i;
    }
    request->put_UseNonce(nonce);
    request->put_UseAcceptableResponses(false);
    return request;
}

Bytes OpenSslAnswer(CRequest& request, const std::string& signer, const std::vector<std::string>& options)
{
    const Corpus& c = Corpus::Get();
    TempDir tmp;
    DWORD size = 0;
    // The first call, without a buffer, asks for the size; the second fills the buffer.
    request.Export(nullptr, &size);
    Bytes der(size);
    request.Export(der.data(), &size);
    WriteFile(tmp / "req.der", der);
    // The key is ee.key whatever the signer, so `signer` must name a certificate made for that
    // key. The caller's options go after these arguments.
    std::vector<std::string> argv = {"openssl", "ocsp", "-index", c.path("index-inter.txt").string(),
                                     "-CA", c.path("inter-ca.pem").string(), "-rsigner",
                                     c.path(signer + ".pem").string(), "-rkey", c.path("ee.key").string(),
                                     "-reqin", (tmp / "req.der").string(), "-respout",
                                     (tmp / "resp.der").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult r = Run(argv, 60);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl ocsp failed: " + r.err);
    return ReadFile(tmp / "resp.der");
}

CResponse::Impl& ImplOf(CResponse& response) { return CResponseAccess::impl(response); }

TrustCorpusRoot::TrustCorpusRoot()
{
    const Corpus& c = Corpus::Get();
    UniqueCertStore root = c.Store({"root-ca"});
    UniqueCertStore cas = c.CaStore();
    HCERTSTORE additional = cas.get();
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = 1;
    config.rghAdditionalStore = &additional;
    config.hAdditionalRoot = root.get();
    HCERTCHAINENGINE engine = nullptr;
    // The engine becomes the default for the whole process, so code under test that names no
    // engine gets the corpus root as an anchor.
    if (!CertCreateCertificateChainEngine(&config, &engine) || !CertSetDefaultChainEngine(engine))
        throw std::runtime_error("cannot install the test chain engine");
    m_engine = engine;
}

TrustCorpusRoot::~TrustCorpusRoot()
{
    // The default is cleared before the engine is freed, so it never refers to a freed engine.
    CertSetDefaultChainEngine(nullptr);
    CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(m_engine));
}

PolicyHives::PolicyHives() : m_machine(m_dir / "machine.reg"), m_user(m_dir / "user.reg")
{
    // Only the paths are registered here; until SetMachine writes the machine file, this class has
    // set no policy.
    RegSetHiveFilesForTesting(m_machine.string(), m_user.string());
}

PolicyHives::~PolicyHives()
{
    RegSetHiveFilesForTesting((m_dir / "gone-machine.reg").string(), (m_dir / "gone-user.reg").string());
}

void PolicyHives::SetMachine(const std::vector<std::string>& lines)
{
    constexpr const char* key = "HKEY_LOCAL_MACHINE\\Software\\Policies\\Velkaro\\OCSP";
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n[" << key << "]\n";
    for (const std::string& line : lines) {
        // A bracketed line opens a subkey: "[NocheckOCSPs]" becomes the full key with
        // "\NocheckOCSPs" appended. Lines after it belong to that subkey, so values of the OCSP
        // key itself must come first.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            text << "\n[" << key << "\\" << line.substr(1, line.size() - 2) << "]\n";
        else
            text << line << "\n";
    }
    WriteFile(m_machine, text.str());
}

std::string Thumbprint(const CERT_CONTEXT* cert)
{
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size))
        throw std::runtime_error("no thumbprint");
    std::string out;
    char buf[3];
    for (DWORD i = 0; i < size; ++i) {
        // Two digits per byte keep leading zeros, 0x0A giving "0A", so a SHA-1 hash makes 40
        // characters; buf also has room for the terminator.
        std::snprintf(buf, sizeof buf, "%02X", hash[i]);
        out += buf;
    }
    return out;
}

}  // namespace qvtest::response

namespace qvtest::response {

ResponseSpec RootSigned(std::initializer_list<std::string> certs)
{
    const Corpus& c = Corpus::Get();
    ResponseSpec spec;
    spec.signerCert = c.path("root-ca.pem");
    spec.signerKey = c.path("root-ca.key");
    for (const auto& name : certs)
        spec.singles.push_back(Single(c.path(name + ".pem"), c.path("root-ca.pem")));
    return spec;
}

// Unlike in RootSigned, signer and issuer differ: the delegated responder signs with ee.key, while
// the singles name inter-ca as issuer.
ResponseSpec DelegatedSigned(std::initializer_list<std::string> certs)
{
    const Corpus& c = Corpus::Get();
    ResponseSpec spec;
    spec.signerCert = c.path("resp-delegated.pem");
    spec.signerKey = c.path("ee.key");
    for (const auto& name : certs)
        spec.singles.push_back(Single(c.path(name + ".pem"), c.path("inter-ca.pem")));
    return spec;
}

// Counterpart of RequestFor for certificates issued by the root, with the nonce always off; the
// same names in the same order match the singles of RootSigned.
std::unique_ptr<CRequest> RootRequestFor(std::initializer_list<std::string> certs)
{
    const Corpus& c = Corpus::Get();
    const UniqueCertContext issuer = c.Cert("root-ca");
    auto request = std::make_unique<CRequest>();
    DWORD i = 0;
    for (const auto& name : certs) {
        if (i > 0)
            request->AddSingleRequest();
        request->put_SRCertIDFromCert(c.Cert(name).get(), issuer.get(), i, "1.3.14.3.2.26");
        ++i;
    }
    request->put_UseNonce(false);
    request->put_UseAcceptableResponses(false);
    return request;
}

}  // namespace qvtest::response
