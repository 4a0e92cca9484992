// The exchange against real servers: apache2 as a TLS front and as an
// authenticating reverse proxy in front of the openssl responder, squid as
// a forward proxy. A test skips only when the server program is missing.
#include "transport/transport_support.h"

#include "support/pki.h"

#include <sys/stat.h>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;
using qvtest::LoopbackHttpServer;

#define REQUIRE_PROGRAM(name) \
    if (!qvtest::HaveProgram(name)) GTEST_SKIP() << name " is not installed"

// The responder behind the fronts.
class RealServers : public ::testing::Test {
protected:
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler()};
    const CBlob request = qvtest::LeafRequest();

    CBlob Send(CHttpSettings& settings)
    {
        return SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, request);
    }
    std::string Backend() const { return "http://127.0.0.1:" + std::to_string(responder.port()) + "/"; }
};


TEST_F(RealServers, ApacheAuthenticatesWithBasicAndDigest)
{
    REQUIRE_PROGRAM("apache2");
    const unsigned port = qvtest::FreeLoopbackPort();
    qvtest::TempDir secrets;
    ::chmod(secrets.path().c_str(), 0755);
    qvtest::WriteFile(secrets / "basic", qvtest::BasicPasswordLine("alice", "s3cret"));
    qvtest::WriteFile(secrets / "digest", qvtest::DigestPasswordLine("alice", "ocsp", "s3cret"));
    qvtest::Apache apache("<Location /basic>\n  AuthType Basic\n  AuthName ocsp\n  AuthBasicProvider file\n"
                          "  AuthUserFile " + (secrets / "basic").string() + "\n  Require valid-user\n"
                          "  ProxyPass " + Backend() + "\n</Location>\n"
                          "<Location /digest>\n  AuthType Digest\n  AuthName ocsp\n  AuthDigestProvider file\n"
                          "  AuthUserFile " + (secrets / "digest").string() + "\n  Require valid-user\n"
                          "  ProxyPass " + Backend() + "\n</Location>\n",
                          port);
    ASSERT_TRUE(apache.started()) << apache.log();
    const std::string base = "127.0.0.1:" + std::to_string(port);

    const struct {
        const char* name;
        std::string address;
        enumAuthTypes type;
        const wchar_t* user;
        const wchar_t* password;
        unsigned status;
    } cases[] = {
        {"basic", "http://" + base + "/basic", AuthBasic, L"alice", L"s3cret", 200},
        {"digest", "http://" + base + "/digest", AuthDigest, L"alice", L"s3cret", 200},
        {"basic from the address", "http://alice:s3cret@" + base + "/basic", AuthBasic, L"", L"", 200},
        {"digest from the address", "http://alice:s3cret@" + base + "/digest", AuthDigest, L"", L"", 200},
        {"basic, wrong password: 401 after two sends", "http://" + base + "/basic", AuthBasic, L"alice", L"no", 401},
        {"digest, wrong password", "http://" + base + "/digest", AuthDigest, L"alice", L"no", 401},
        {"digest asked, basic offered", "http://" + base + "/basic", AuthDigest, L"alice", L"s3cret", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpSettings settings = qvtest::SettingsFor(c.address);
        settings.authType = c.type;
        settings.userName = c.user;
        settings.password = std::wstring(c.password);
        const int before = responder.requests();
        CBlob body = Send(settings);
        EXPECT_EQ(settings.httpStatus, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(body));
            EXPECT_EQ(responder.requests(), before + 1);
        } else {
            EXPECT_EQ(body.cbData(), 0u);
            EXPECT_EQ(responder.requests(), before);
        }
    }
}

TEST_F(RealServers, ApacheKeepsTheConnectionOfOneRequest)
{
    REQUIRE_PROGRAM("apache2");
    const unsigned port = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("ProxyPass /ocsp " + Backend() + "\n", port);
    ASSERT_TRUE(apache.started()) << apache.log();
    CHttpSettings settings = qvtest::SettingsFor("http://127.0.0.1:" + std::to_string(port) + "/ocsp");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
    ASSERT_TRUE(settings.session);
    EXPECT_EQ(settings.session->connectionsOpened(), 1);
}

TEST_F(RealServers, TlsFrontVerifiesTheServerAndOffersTheClientCertificate)
{
    REQUIRE_PROGRAM("apache2");
    const auto& tls = qvtest::TlsDir();
    const auto& pki = qvtest::TestPki();
    const unsigned port = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("SSLEngine on\nSSLCertificateFile " + (tls / "tls-server-chain.pem").string() +
                              "\nSSLCertificateKeyFile " + (tls / "tls-server.key").string() +
                              "\nSSLCACertificateFile " + pki.path("chain.pem").string() +
                              "\n<Location /client>\n  SSLVerifyClient require\n  SSLVerifyDepth 3\n"
                              "  ProxyPass " + Backend() + "\n</Location>\n"
                              "ProxyPass /open " + Backend() + "\n",
                          port);
    ASSERT_TRUE(apache.started()) << apache.log();
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    // Without the test root among the trusted ones the server is refused
    // (ERROR_WINHTTP_SECURE_INVALID_CA).
    {
        CHttpSettings settings = qvtest::SettingsFor(base + "/open");
        EXPECT_HRESULT(0x80072F0D, Send(settings));
        EXPECT_EQ(responder.requests(), 0);
    }

    qvtest::TestRootStore trust;
    {
        CHttpSettings settings = qvtest::SettingsFor(base + "/open");
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
        EXPECT_EQ(settings.httpStatus, 200u);
    }
    PCCERT_CONTEXT client = CertCreateCertificateContextFromFile((tls / "tls-client.pem").c_str());
    ASSERT_NE(client, nullptr);
    {
        // A required client certificate that is not offered.
        CHttpSettings settings = qvtest::SettingsFor(base + "/client");
        EXPECT_HRESULT(0x80072F0C, Send(settings));
        EXPECT_NE(settings.httpStatus, 200u);
    }
    {
        // A certificate without its key cannot be offered.
        CHttpSettings settings = qvtest::SettingsFor(base + "/client");
        settings.clientCertificate = client;
        EXPECT_HRESULT(0x80072F99, Send(settings));
    }
    {
        const std::wstring keyPath = qvtest::Wide((tls / "tls-client.key").string());
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((keyPath.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<const BYTE*>(keyPath.c_str())};
        ASSERT_TRUE(CertSetCertificateContextProperty(client, CERT_KEY_PROV_INFO_PROP_ID, 0, &blob));
        CHttpSettings settings = qvtest::SettingsFor(base + "/client");
        settings.clientCertificate = client;
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
        EXPECT_EQ(settings.httpStatus, 200u);
    }
    {
        // A connection opened without the certificate is not reused for an
        // exchange that offers one.
        CHttpSettings settings = qvtest::SettingsFor(base + "/open");
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
        settings.responderAddress = qvtest::Wide(base + "/client");
        settings.clientCertificate = client;
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
        EXPECT_EQ(settings.session->connectionsOpened(), 2);
    }
    CertFreeCertificateContext(client);
}

// A server certificate we refuse is reported as what is wrong with it, not
// as the alert our side sends the server about it.
TEST_F(RealServers, RefusedServerCertificatesSayWhatIsWrongWithThem)
{
    REQUIRE_PROGRAM("apache2");
    const auto& tls = qvtest::TlsDir();
    const struct {
        const char* name;
        std::uint32_t hr;  // 0: taken
    } cases[] = {
        {"tls-server", 0},
        {"tls-notyet", 0x80072F05},     // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
        {"tls-expired", 0x80072F05},
        {"tls-wrongname", 0x80072F06},  // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    };
    // One apache, one port per certificate.
    std::vector<unsigned> ports;
    std::string body;
    for (const auto& c : cases) {
        ports.push_back(qvtest::FreeLoopbackPort());
        const std::string hostPort = "127.0.0.1:" + std::to_string(ports.back());
        if (ports.size() > 1)
            body += "Listen " + hostPort + "\n";
        body += "<VirtualHost " + hostPort + ">\nSSLEngine on\nSSLCertificateFile " +
                (tls / (std::string(c.name) + "-chain.pem")).string() + "\nSSLCertificateKeyFile " +
                (tls / (std::string(c.name) + ".key")).string() + "\nProxyPass /ocsp " + Backend() +
                "\n</VirtualHost>\n";
    }
    qvtest::Apache apache(body, ports.front());
    ASSERT_TRUE(apache.started()) << apache.log();

    qvtest::TestRootStore trust;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        CHttpSettings settings = qvtest::SettingsFor("https://127.0.0.1:" + std::to_string(ports[i]) + "/ocsp");
        if (cases[i].hr == 0) {
            EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
        } else {
            EXPECT_HRESULT(cases[i].hr, Send(settings));
            EXPECT_EQ(settings.httpStatus, 0u);
        }
    }
}

TEST_F(RealServers, SquidForwardsDirectAndWithProxyAuthentication)
{
    REQUIRE_PROGRAM("squid");
    qvtest::TempDir secrets;
    ::chmod(secrets.path().c_str(), 0755);
    qvtest::WriteFile(secrets / "passwd", qvtest::BasicPasswordLine("bob", "pr0xy"));
    ::chmod((secrets / "passwd").c_str(), 0644);

    const unsigned openPort = qvtest::FreeLoopbackPort();
    qvtest::Squid open("", openPort);
    ASSERT_TRUE(open.started()) << open.log();
    {
        CHttpSettings settings = qvtest::SettingsFor(Backend());
        settings.proxyAddress = L"http://127.0.0.1:" + std::to_wstring(openPort);
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
    }

    const unsigned basicPort = qvtest::FreeLoopbackPort();
    qvtest::Squid basic("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (secrets / "passwd").string() +
                            "\nauth_param basic children 2\nauth_param basic realm proxy\n",
                        basicPort);
    ASSERT_TRUE(basic.started()) << basic.log();
    const std::wstring proxy = L"http://127.0.0.1:" + std::to_wstring(basicPort);
    const struct {
        const char* name;
        std::wstring proxyAddress;
        enumAuthTypes type;
        const wchar_t* user;
        const wchar_t* password;
        unsigned status;
    } cases[] = {
        {"407 then 200", proxy, AuthBasic, L"bob", L"pr0xy", 200},
        {"credentials in the proxy address", L"http://bob:pr0xy@127.0.0.1:" + std::to_wstring(basicPort), AuthBasic,
         L"", L"", 200},
        {"wrong password", proxy, AuthBasic, L"bob", L"nope", 407},
        {"anonymous", proxy, AuthAnonym, L"", L"", 407},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpSettings settings = qvtest::SettingsFor(Backend());
        settings.proxyAddress = c.proxyAddress;
        settings.proxyAuthType = c.type;
        settings.proxyUserName = c.user;
        settings.proxyPassword = std::wstring(c.password);
        CBlob body = Send(settings);
        EXPECT_EQ(settings.httpStatus, c.status);
        EXPECT_EQ(body.cbData() != 0, c.status == 200);
    }
}

TEST_F(RealServers, SquidWithNtlmThenApacheWithBasic)
{
    REQUIRE_PROGRAM("squid");
    REQUIRE_PROGRAM("apache2");
    if (!qvtest::HaveProgram("/usr/lib/squid/ntlm_fake_auth"))
        GTEST_SKIP() << "squid's fake NTLM helper is not installed";
    qvtest::TempDir secrets;
    ::chmod(secrets.path().c_str(), 0755);
    qvtest::WriteFile(secrets / "basic", qvtest::BasicPasswordLine("alice", "s3cret"));
    const unsigned apachePort = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("<Location /basic>\n  AuthType Basic\n  AuthName ocsp\n  AuthBasicProvider file\n"
                          "  AuthUserFile " + (secrets / "basic").string() + "\n  Require valid-user\n"
                          "  ProxyPass " + Backend() + "\n</Location>\n",
                          apachePort);
    ASSERT_TRUE(apache.started()) << apache.log();
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n",
                        squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();

    // 407 from the proxy (NTLM), then 401 from the server (Basic).
    CHttpSettings settings = qvtest::SettingsFor("http://127.0.0.1:" + std::to_string(apachePort) + "/basic");
    settings.proxyAddress = L"http://127.0.0.1:" + std::to_wstring(squidPort);
    settings.proxyAuthType = AuthNTLM;
    settings.proxyUserName = L"bob";
    settings.proxyPassword = std::wstring(L"any");
    settings.authType = AuthBasic;
    settings.userName = L"alice";
    settings.password = std::wstring(L"s3cret");
    EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(Send(settings)));
    EXPECT_EQ(settings.httpStatus, 200u);
}

}  // namespace
