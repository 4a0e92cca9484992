/*
 * Runs real servers and tools around the HTTP transport under test. The apache2 and squid wrappers
 * each write a configuration into a temporary folder, start the server on it, wait for its port
 * and keep the outcome for started(), with log() to explain a failure. The other helpers make what
 * such tests feed in: an encoded OCSP request, client settings, password file lines, TLS
 * certificates and a certificate store reached through XDG_DATA_HOME. That variable belongs to the
 * whole process, so its change lasts until the store object is destroyed.
 */
#include "transport/transport_support.h"

#include "support/pki.h"

#include <quorvex/CRequest.h>

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qvtest {

using namespace Velkaro::PKI::OCSP::Client;
using namespace Velkaro;

namespace {

std::string Slurp(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Servers started as root hand their work to an unprivileged user, which
// must be able to reach the folder.
void OpenForServers(const std::filesystem::path& dir)
{
    ::chmod(dir.c_str(), 0777);
}

const char* kModules = "/usr/lib/apache2/modules";

}  // namespace

CBlob LeafRequest()
{
    const Pki& pki = TestPki();
    PCCERT_CONTEXT cert = CertCreateCertificateContextFromFile(pki.path("leaf-rsa.pem").c_str());
    PCCERT_CONTEXT issuer = CertCreateCertificateContextFromFile(pki.path("intermediate-ca.pem").c_str());
    CRequest request(cert, issuer);
    request.put_UseNonce(false);
    // The first call has no buffer and asks for the size, the second fills a blob of that size.
    DWORD size = 0;
    request.Export(nullptr, &size);
    CBlob der(size);
    request.Export(der.pbData(), &size);
    CertFreeCertificateContext(cert);
    CertFreeCertificateContext(issuer);
    return der;
}

bool IsSuccessfulOcspResponse(const CBlob& body)
{
    TempDir dir;
    WriteFile(dir / "resp.der", std::vector<unsigned char>(body.pbData(), body.pbData() + body.cbData()));
    // With -noverify the signature and the signer's chain play no part: the result rests on
    // openssl being able to decode the body and on the status line that -resp_text prints.
    RunResult r = Run({"openssl", "ocsp", "-respin", (dir / "resp.der").string(), "-resp_text", "-noverify"}, 30);
    return r.exitCode == 0 && r.out.find("OCSP Response Status: successful") != std::string::npos;
}

CHttpSettings SettingsFor(const std::string& url)
{
    CHttpSettings s;
    // Each char is widened on its own, which is right for ASCII URLs.
    s.responderAddress = std::wstring(url.begin(), url.end());
    s.proxyAddressSet = true;  // direct, whatever the environment says
    s.limits.connectTimeoutMs = 5000;
    s.limits.sendTimeoutMs = 2000;
    s.limits.receiveTimeoutMs = 2000;
    s.limits.totalTimeoutMs = 20000;
    return s;
}

Apache::Apache(const std::string& body, unsigned port)
{
    // The folder is opened up before the server starts, because the configuration puts its logs
    // and pid file there.
    OpenForServers(m_dir.path());
    const std::string d = m_dir.path().string();
    std::ostringstream conf;
    conf << "ServerRoot \"" << d << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\n"
         << "PidFile " << d << "/httpd.pid\nDefaultRuntimeDir " << d << "\nErrorLog " << d << "/error.log\n"
         << "LogLevel warn\nMutex file:" << d << " default\n";
    // User and Group take effect when apache2 starts as root, so they are written for that case
    // alone.
    if (::geteuid() == 0)
        conf << "User nobody\nGroup nogroup\n";
    // One name gives both halves of the line: "ssl" becomes ssl_module and mod_ssl.so.
    for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                          "auth_digest", "proxy", "proxy_http", "ssl", "socache_shmcb"})
        conf << "LoadModule " << m << "_module " << kModules << "/mod_" << m << ".so\n";
    // The limits belong together: 2 processes of 16 threads make the 32 workers.
    conf << "KeepAlive On\nMaxKeepAliveRequests 1000\nKeepAliveTimeout 15\nStartServers 1\n"
         << "ServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
         << body << "\n";
    WriteFile(m_dir / "httpd.conf", conf.str());
    // -DFOREGROUND keeps apache2 from detaching, so the process started here stays the server
    // itself.
    m_process = std::make_unique<ServerProcess>(
        std::vector<std::string>{"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"}, m_dir / "stdout.log");
    // A server that does not come up is no exception here; the test asks started() and can show
    // log().
    m_started = m_process->WaitListening(port, 20);
}

Apache::~Apache() = default;

std::string Apache::log() const
{
    return Slurp(m_dir / "error.log") + Slurp(m_dir / "stdout.log");
}

Squid::Squid(const std::string& authLines, unsigned port, const std::vector<std::string>& launcher)
{
    OpenForServers(m_dir.path());
    const std::string d = m_dir.path().string();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port << "\npid_filename " << d << "/squid.pid\n"
         << "cache_log " << d << "/cache.log\naccess_log stdio:" << d << "/access.log\n"
         << "cache deny all\ncache_mem 8 MB\ncoredump_dir " << d << "\nshutdown_lifetime 0 seconds\n"
         << "pinger_enable off\nnetdb_filename none\nhosts_file /etc/hosts\n"
         << "dns_nameservers 127.0.0.1\nforwarded_for delete\nvia off\n";
    if (::geteuid() == 0)
        conf << "cache_effective_user proxy\n";
    // The caller's lines come before the proxy_auth acl, which needs an authentication scheme
    // already set up. Squid applies the first http_access rule that matches, so the allow rule
    // must precede the final deny.
    conf << "acl loopback src 127.0.0.1/32\n" << authLines << "\n";
    if (authLines.find("auth_param") != std::string::npos)
        conf << "acl authenticated proxy_auth REQUIRED\nhttp_access allow loopback authenticated\n";
    else
        conf << "http_access allow loopback\n";
    conf << "http_access deny all\n";
    WriteFile(m_dir / "squid.conf", conf.str());
    // A service name of its own: squid names its shared memory segments by
    // it, and two squids of one name (tests run side by side) collide there.
    const std::string service = "qvtest" + std::to_string(::getpid()) + "p" + std::to_string(port);
    std::vector<std::string> argv = launcher;
    // -N keeps squid in the foreground as one process, and -n gives it the service name.
    argv.insert(argv.end(), {"squid", "-N", "-n", service, "-f", d + "/squid.conf"});
    m_process = std::make_unique<ServerProcess>(argv, m_dir / "stdout.log");
    m_started = m_process->WaitListening(port, 30);
}

Squid::~Squid() = default;

std::string Squid::log() const
{
    return Slurp(m_dir / "cache.log") + Slurp(m_dir / "stdout.log");
}

const std::filesystem::path& TlsDir()
{
    static std::once_flag once;
    static std::unique_ptr<TempDir> dir;
    // If the script fails, the exception leaves the flag unset, so the next caller tries again
    // with a new folder.
    std::call_once(once, [] {
        dir = std::make_unique<TempDir>();
        OpenForServers(dir->path());
        RunResult r = Run({"bash", (SourceDir() / "tests/pki/make-tls.sh").string(), TestPki().dir().string(),
                           dir->path().string()},
                          60);
        if (r.exitCode != 0)
            throw std::runtime_error("make-tls.sh failed: " + r.err);
        // Private keys are often written readable by their owner alone; 0644 lets a server under
        // another user read them.
        for (const auto& e : std::filesystem::directory_iterator(dir->path()))
            ::chmod(e.path().c_str(), 0644);
    });
    return dir->path();
}

TestRootStore::TestRootStore()
{
    // An unset variable differs from an empty one, so m_had records which it was. The value is
    // copied because the later setenv may invalidate the pointer.
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        m_had = true;
        m_old = old;
    }
    std::filesystem::create_directories(m_dir / "quorvex/stores/ROOT");
    std::filesystem::copy_file(TestPki().path("root-ca.pem"), m_dir / "quorvex/stores/ROOT/root-ca.pem");
    std::filesystem::create_directories(m_dir / "quorvex/stores/CA");
    std::filesystem::copy_file(TestPki().path("intermediate-ca.pem"), m_dir / "quorvex/stores/CA/intermediate-ca.pem");
    ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
}

TestRootStore::~TestRootStore()
{
    if (m_had)
        ::setenv("XDG_DATA_HOME", m_old.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

std::string BasicPasswordLine(const std::string& user, const std::string& password)
{
    // -n prints the line instead of updating a file, -b takes the password from the arguments and
    // -m selects apache's MD5 form. The first line of the output is kept.
    RunResult r = Run({"htpasswd", "-nbm", user, password}, 30);
    std::string line = r.out.substr(0, r.out.find('\n'));
    return line + "\n";
}

std::string DigestPasswordLine(const std::string& user, const std::string& realm, const std::string& password)
{
    // HTTP Digest hashes the realm together with user and password, so a line works just for the
    // realm it was made with.
    const std::string text = user + ":" + realm + ":" + password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0x3f becomes "3" then "f", and the 16 bytes of MD5 give 32
        // digits.
        h += hex[md[i] >> 4];
        h += hex[md[i] & 15];
    }
    return user + ":" + realm + ":" + h + "\n";
}

}  // namespace qvtest
