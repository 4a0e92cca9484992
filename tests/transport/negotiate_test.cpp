// Negotiate (Kerberos) against a realm of the test's own: a real KDC on
// loopback, apache2 with mod_auth_gssapi in front of the openssl responder,
// squid with its Kerberos helper as a forward proxy, and the process's own
// ticket as the credentials. A test skips only when a program or module it
// needs is not installed.
#include "transport/transport_support.h"
#include <quorvex/ResultCodes.h>

#include "support/kerberos_realm.h"
#include "support/pki.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>

#include "request/request_support.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using qvtest::LoopbackHttpServer;

constexpr const char kGssapiModule[] = "/usr/lib/apache2/modules/mod_auth_gssapi.so";

// The requests of a server's access log. Squid also logs a connection that
// closed before sending anything (the test's look whether it listens yet),
// as "error:transaction-end-before-headers", and may do so late: such lines
// are not requests.
std::vector<std::string> RequestLines(const std::filesystem::path& log)
{
    std::vector<std::string> lines = qvtest::FileLines(log);
    std::erase_if(lines, [](const std::string& l) { return l.find("error:transaction-end-before-headers") != l.npos; });
    return lines;
}

// The requests of a server's access log, once `count` of them have `what`
// in them (a server logs a request after it has answered it) or ten seconds
// have passed (a loaded machine can keep squid's logging that long).
std::vector<std::string> LoggedLines(const std::filesystem::path& log, std::size_t count, const std::string& what = {})
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<std::string> lines = RequestLines(log);
        const auto n = static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
        if (n >= count || std::chrono::steady_clock::now() >= until)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The user a server started as root works as (apache2 and squid drop to an
// unprivileged user), who must be able to read the keytab.
struct ServerUser {
    uid_t uid;
    gid_t gid;
};
ServerUser UserOf(const char* user, const char* groupName)
{
    if (::geteuid() != 0)
        return {::geteuid(), ::getegid()};
    const passwd* pw = ::getpwnam(user);
    const struct group* gr = ::getgrnam(groupName);
    if (pw == nullptr || gr == nullptr)
        throw std::runtime_error(std::string("no user ") + user + " or group " + groupName);
    return {pw->pw_uid, gr->gr_gid};
}

// apache2 asking for Negotiate at /negotiate, with an access log that
// shows each request's authenticated user and the Authorization it carried.
class Negotiate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = qvtest::KerberosRealm::MissingProgram(); !missing.empty())
            GTEST_SKIP() << missing << " is not installed (krb5-kdc, krb5-admin-server, krb5-user)";
        if (!qvtest::HaveProgram("apache2"))
            GTEST_SKIP() << "apache2 is not installed";
        if (!std::filesystem::exists(kGssapiModule))
            GTEST_SKIP() << "mod_auth_gssapi is not installed (libapache2-mod-auth-gssapi)";
        realm = std::make_unique<qvtest::KerberosRealm>();
        const ServerUser apacheUser = UserOf("nobody", "nogroup");
        const auto keytab = realm->ServiceKeytab("HTTP/localhost", apacheUser.uid, apacheUser.gid);
        port = qvtest::FreeLoopbackPort();
        apache = std::make_unique<qvtest::Apache>(
            std::string("LoadModule auth_gssapi_module ") + kGssapiModule + "\n" +
                "CustomLog access.log \"%m %U %>s user=%u auth=%{Authorization}i\"\n"
                "<Location /negotiate>\n  AuthType GSSAPI\n  AuthName ocsp\n"
                "  GssapiCredStore keytab:" + keytab.string() + "\n  GssapiAllowedMech krb5\n"
                "  Require valid-user\n  ProxyPass http://127.0.0.1:" + std::to_string(responder.port()) +
                "/\n</Location>\n",
            port);
        ASSERT_TRUE(apache->started()) << apache->log();
    }

    std::string Url() const { return "http://localhost:" + std::to_string(port) + "/negotiate"; }

    // The requests apache has logged (see LoggedLines).
    std::vector<std::string> Requests(std::size_t count = 0, const std::string& what = {}) const
    {
        return LoggedLines(apache->dir() / "access.log", count, what);
    }

    std::unique_ptr<CRequest> RequestFor(const std::string& leaf, enumAuthTypes type)
    {
        auto request = std::make_unique<CRequest>(qvtest::request::PkiCert(leaf + ".der").get(),
                                                  qvtest::request::PkiCert("intermediate-ca.der").get());
        request->put_UseNonce(false);
        request->put_OCSPAddress(qvtest::Wide(Url()).c_str());
        request->put_ProxyAddress(L"");
        request->put_OCSPAuthType(type);
        auto& http = qvtest::request::ImplOf(*request).http;
        http.limits.connectTimeoutMs = 5000;
        http.limits.receiveTimeoutMs = 5000;
        return request;
    }

    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler()};
    std::unique_ptr<qvtest::KerberosRealm> realm;
    unsigned port = 0;
    std::unique_ptr<qvtest::Apache> apache;
};

TEST_F(Negotiate, OwnTicketGivesTheRespondersVerdict)
{
    realm->Kinit();
    const struct {
        const char* leaf;
        CCertStatus::Type status;
    } cases[] = {{"leaf-rsa", CCertStatus::Type::good}, {"leaf-revoked", CCertStatus::Type::revoked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        auto request = RequestFor(c.leaf, AuthNegotiate);
        // A second check of the same request goes over the session it kept.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(request->Send(false).get_SRStatus(0), c.status);
            EXPECT_EQ(request->get_HTTPStatus(), 200u);
        }
    }
    EXPECT_EQ(responder.requests(), 4);
    // Every answer was given to the ticket's owner.
    int answered = 0;
    for (const std::string& line : Requests(4, " 200 ")) {
        if (line.find(" 200 ") != std::string::npos) {
            ++answered;
            EXPECT_NE(line.find("user=" + realm->userPrincipal() + " auth=Negotiate "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(answered, 4);
}

TEST_F(Negotiate, WithoutATicketTheLoginIsRefused)
{
    realm->Kdestroy();
    {
        CHttpSettings settings = qvtest::SettingsFor(Url());
        settings.authType = AuthNegotiate;
        const auto start = std::chrono::steady_clock::now();
        const CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, qvtest::LeafRequest());
        // Nothing to wait for: a missing ticket is known before anything
        // is sent. Near the exchange's bounds would mean a wait on the line.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(settings.httpStatus, 401u);
        EXPECT_EQ(body.cbData(), 0u);
    }
    auto request = RequestFor("leaf-rsa", AuthNegotiate);
    EXPECT_HRESULT(kHttpErrorOccurred, request->Send(false));
    EXPECT_EQ(request->get_HTTPStatus(), 401u);
    EXPECT_EQ(responder.requests(), 0);
    const auto refused = Requests();
    EXPECT_FALSE(refused.empty());
    for (const std::string& line : refused)
        EXPECT_NE(line.find(" 401 user=- "), std::string::npos) << line;

    // The same request answers once a ticket is there.
    realm->Kinit();
    EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
}

// A challenge the request cannot answer ends the exchange at the first 401,
// after one send that carried no credentials: a scheme the server does not
// offer, and Negotiate for a named user (only the process's own ticket can
// answer it; a password given for someone else must not log in the ticket's
// owner in that user's place).
TEST_F(Negotiate, ChallengesItCannotAnswerEndAfterOneSend)
{
    realm->Kinit();
    const std::string named = "http://" + realm->user() + ":s3cret@localhost:" + std::to_string(port) + "/negotiate";
    const struct {
        const char* name;
        std::string url;
        enumAuthTypes type;
        const wchar_t* user;
    } cases[] = {
        {"basic", Url(), AuthBasic, L"alice"},
        {"digest", Url(), AuthDigest, L"alice"},
        {"ntlm", Url(), AuthNTLM, L"alice"},
        {"anonymous", Url(), AuthAnonym, L""},
        {"negotiate as a named user", Url(), AuthNegotiate, L"alice"},
        {"negotiate as the user of the address", named, AuthNegotiate, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Requests().size();
        CHttpSettings settings = qvtest::SettingsFor(c.url);
        settings.authType = c.type;
        settings.userName = c.user;
        settings.password = std::wstring(L"s3cret");
        qvtest::request::TraceCapture trace;
        const CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, qvtest::LeafRequest());
        EXPECT_EQ(settings.httpStatus, 401u);
        EXPECT_EQ(body.cbData(), 0u);
        const auto lines = Requests(before + 1);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find(" 401 user=- auth=-"), std::string::npos) << lines.back();
        EXPECT_EQ(trace.text().find("not as a named user") != std::string::npos, c.type == AuthNegotiate);
    }
    EXPECT_EQ(responder.requests(), 0);
}

// squid as a forward proxy that asks for Negotiate (its Kerberos helper),
// in front of the responder: the process's own ticket answers it, for a
// forwarded request and for a tunnel; a missing ticket or a named proxy
// user leaves the 407.
TEST(NegotiateProxy, OnlyTheOwnTicketAnswersTheProxy)
{
    if (const std::string missing = qvtest::KerberosRealm::MissingProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed (krb5-kdc, krb5-admin-server, krb5-user)";
    if (!qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "squid is not installed";
    const char* helper = "/usr/lib/squid/negotiate_kerberos_auth";
    if (!qvtest::HaveProgram(helper))
        GTEST_SKIP() << "squid's Kerberos helper is not installed";
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler()};
    qvtest::KerberosRealm realm;
    const ServerUser squidUser = UserOf("proxy", "proxy");
    const auto keytab = realm.ServiceKeytab("HTTP/localhost", squidUser.uid, squidUser.gid);
    const unsigned port = qvtest::FreeLoopbackPort();
    // Where it can (as root, allowed a namespace of its own), squid runs
    // under a machine name that resolves nowhere, as on a fresh root whose
    // /etc/hosts does not name the machine: nothing of the proxy's login
    // may depend on that name.
    std::vector<std::string> launcher{"unshare", "--uts", "sh", "-c", "hostname qv-unnamed.invalid && exec \"$@\"",
                                      "sh"};
    std::vector<std::string> probe = launcher;
    probe.push_back("true");
    if (::geteuid() != 0 || qvtest::Run(probe, 10).exitCode != 0)
        launcher.clear();
    // The helper is told its service principal: asked for none (or for
    // GSS_C_NO_NAME) it first looks up the machine's own name, and where
    // that name does not resolve (a fresh root with a bare /etc/hosts) it
    // answers every ticket with a refusal.
    qvtest::Squid squid(std::string("auth_param negotiate program ") + helper + " -s HTTP/localhost@" +
                            realm.realm() + " -k " + keytab.string() + " -c " + (realm.dir() / "rcache").string() +
                            "\nauth_param negotiate children 2\n",
                        port, launcher);
    ASSERT_TRUE(squid.started()) << squid.log();
    const auto log = squid.dir() / "access.log";

    const struct {
        const char* name;
        bool ticket;
        const wchar_t* proxyUser;
        unsigned status;
        std::size_t sends;  // as squid's log has them
    } cases[] = {
        {"no ticket", false, L"", 407, 2},
        {"own ticket", true, L"", 200, 2},
        {"named proxy user", true, L"alice", 407, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ticket)
            realm.Kinit();
        else
            realm.Kdestroy();
        const std::size_t before = RequestLines(log).size();
        CHttpSettings settings = qvtest::SettingsFor("http://127.0.0.1:" + std::to_string(responder.port()) + "/");
        settings.proxyAddress = L"http://localhost:" + std::to_wstring(port);
        settings.proxyAuthType = AuthNegotiate;
        settings.proxyUserName = c.proxyUser;
        settings.proxyPassword = std::wstring(L"s3cret");
        const CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, qvtest::LeafRequest());
        EXPECT_EQ(settings.httpStatus, c.status);
        EXPECT_EQ(body.cbData() != 0, c.status == 200);
        const auto lines = LoggedLines(log, before + c.sends);
        ASSERT_EQ(lines.size(), before + c.sends);
        const std::string& last = lines.back();
        if (c.status == 200) {
            EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(body));
            EXPECT_NE(last.find("TCP_MISS/200"), std::string::npos) << last;
            EXPECT_NE(last.find(realm.userPrincipal() + " HIER_DIRECT"), std::string::npos) << last;
        } else {
            EXPECT_NE(last.find("TCP_DENIED/407"), std::string::npos) << last;
        }
    }

    // An https responder is reached through a tunnel, which the proxy asks
    // Negotiate for before it opens it.
    const auto& tls = qvtest::TlsDir();
    const unsigned tlsPort = qvtest::FreeLoopbackPort();
    qvtest::Apache front("SSLEngine on\nSSLCertificateFile " + (tls / "tls-server-chain.pem").string() +
                             "\nSSLCertificateKeyFile " + (tls / "tls-server.key").string() +
                             "\nProxyPass /ocsp http://127.0.0.1:" + std::to_string(responder.port()) + "/\n",
                         tlsPort);
    ASSERT_TRUE(front.started()) << front.log();
    qvtest::TestRootStore trust;
    realm.Kinit();
    {
        CHttpSettings settings = qvtest::SettingsFor("https://127.0.0.1:" + std::to_string(tlsPort) + "/ocsp");
        settings.proxyAddress = L"http://localhost:" + std::to_wstring(port);
        settings.proxyAuthType = AuthNegotiate;
        const CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, qvtest::LeafRequest());
        EXPECT_EQ(settings.httpStatus, 200u);
        EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(body));
    }  // squid logs a tunnel when it closes, with the session here
    const auto lines = LoggedLines(log, 1, "TCP_TUNNEL/200");
    const auto tunnel = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("TCP_TUNNEL/200") != std::string::npos;
    });
    ASSERT_NE(tunnel, lines.end());
    EXPECT_NE(tunnel->find(realm.userPrincipal() + " HIER_DIRECT"), std::string::npos) << *tunnel;
    EXPECT_EQ(responder.requests(), 2);
}

}  // namespace
