// The exchange against servers made here on loopback: the real openssl
// responder behind a loopback socket, and responders that misbehave on
// purpose. Each case ends with its status or error in bounded time.
#include "transport/transport_support.h"

#include "base/address_credentials.h"
#include "base/utf.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace Velkaro::PKI::OCSP::Client;
using namespace Velkaro;
using qvtest::HttpRequestSeen;
using qvtest::LoopbackHttpServer;

// Copies the characters without a terminating zero, so Bytes("ok") is two bytes; the body sizes
// expected further down count on that.
std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

TEST(Exchange, PostsTheRequestAndReturnsTheResponderAnswer)
{
    // Filled by the handler and read after SendRequest returns. It is declared before the server,
    // so it is destroyed after the handler that refers to it.
    std::string seenHead;
    auto ocsp = qvtest::OpenSslOcspHandler();
    LoopbackHttpServer server([&](int fd, const HttpRequestSeen& r) {
        seenHead = r.head;
        return ocsp(fd, r);
    });
    CHttpSettings settings = qvtest::SettingsFor(server.url("/ocsp"));
    const CBlob request = qvtest::LeafRequest();
    CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, request);
    EXPECT_EQ(settings.httpStatus, 200u);
    EXPECT_TRUE(qvtest::IsSuccessfulOcspResponse(body));
    // rfind with position 0 can match only at the very start, which makes this a prefix test on
    // the request line.
    EXPECT_EQ(seenHead.rfind("POST /ocsp HTTP/1.1\r\n", 0), 0u) << seenHead;
    EXPECT_NE(seenHead.find("Content-type: application/ocsp-request\r\n"), std::string::npos) << seenHead;
    EXPECT_NE(seenHead.find("User-Agent: Velkaro quorvex.dll\r\n"), std::string::npos) << seenHead;
}

TEST(Exchange, KeepsOneConnectionForTheExchangesOfOneRequest)
{
    LoopbackHttpServer server([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("0"));
        return true;
    });
    CHttpSettings settings = qvtest::SettingsFor(server.url("/"));
    for (int i = 0; i < 3; ++i)
        SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), 1);
    ASSERT_TRUE(settings.session);
    EXPECT_EQ(settings.session->connectionsOpened(), 1);

    // A copy never shares the session, but the connection its first
    // exchange needs is the idle one the original left.
    CHttpSettings copy = settings;
    EXPECT_FALSE(copy.session);
    SendRequest(copy, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(server.connections(), 1);
}

// One row pairs a way of answering with what SendRequest must leave behind. The status is checked
// even when an error is expected, the body size only when hr is 0.
struct Misbehaviour {
    const char* name;
    // Takes the server so that a stalling answer can notice the stop; its result is passed on as
    // the handler's own.
    std::function<bool(LoopbackHttpServer&, int fd)> answer;
    std::uint32_t hr;       // 0: no error expected
    unsigned status;        // the status left in the settings
    std::size_t bodyBytes;  // the body returned when there is no error
};

// An answer written as it stands, then the connection closed.
std::function<bool(LoopbackHttpServer&, int fd)> Raw(std::string bytes)
{
    return [bytes = std::move(bytes)](LoopbackHttpServer&, int fd) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return false;
    };
}

TEST(Exchange, MisbehavingRespondersEndInBoundedTimeWithTheirErrorOrStatus)
{
    const std::string big(200000, 'x');
    static constexpr std::size_t bound = 256 * 1024;
    const Misbehaviour cases[] = {
        // Replies that are no HTTP/1.x response (0x80072F78,
        // ERROR_WINHTTP_INVALID_SERVER_RESPONSE), a header line over curl's
        // 100 KB (0x80072F96, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW).
        {"plain text", Raw("this is no HTTP response\n"), 0x80072F78, 0, 0},
        {"a DER body without status line", Raw(std::string("\x30\x03\x0a\x01\x01", 5)), 0x80072F78, 0, 0},
        {"a 22-digit status", Raw("HTTP/1.1 1234567890123456789012 OK\r\nContent-Length: 2\r\n\r\nok"), 0x80072F78,
         0, 0},
        {"a header over 100 KB",
         Raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(150000, 'h') + "\r\nContent-Length: 2\r\n\r\nok"),
         0x80072F96, 200, 0},
        // Trailers are fields of the response they end, whatever their names.
        {"a trailer named like a status line",
         Raw("HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\nHTTP/1.1 200 OK: x\r\nWWW-Authenticate: Basic realm=\"t\"\r\n\r\n"),
         0, 200, 5},
        {"a body of exactly the bound",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 200, "application/ocsp-response", std::vector<std::uint8_t>(bound, 'b'));
             return true;
         },
         0, 200, bound},
        {"a body one byte over the bound",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 200, "application/ocsp-response", std::vector<std::uint8_t>(bound + 1, 'b'));
             return true;
         },
         0x80072F98, 200, 0},
        {"no answer", [](LoopbackHttpServer& s, int) { s.WaitForStop(60000); return false; }, 0x80072EE2, 0, 0},
        {"closed connection", [](LoopbackHttpServer&, int) { return false; }, 0x80072EFE, 0, 0},
        {"endless body",
         [](LoopbackHttpServer& s, int fd) {
             const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\n";
             ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
             const std::string chunk(65536, 'z');
             while (!s.stopping() && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
             }
             return false;
         },
         0x80072F98, 200, 0},
        {"oversized body",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 200, "application/ocsp-response", std::vector<std::uint8_t>(300000, 'y'));
             return false;
         },
         0x80072F98, 200, 0},
        {"status 500",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 500, "text/plain", Bytes("broken"));
             return true;
         },
         0, 500, 0},
        {"status 404",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 404, "text/plain", Bytes("not here"));
             return true;
         },
         0, 404, 0},
        {"status 204",
         [](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 204, "text/plain", {});
             return true;
         },
         0, 204, 0},
        {"not OCSP, several pieces",
         [&big](LoopbackHttpServer&, int fd) {
             qvtest::WriteResponse(fd, 200, "text/html", Bytes(big));
             return true;
         },
         0, 200, big.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer* self = nullptr;
        LoopbackHttpServer server([&](int fd, const HttpRequestSeen&) { return c.answer(*self, fd); });
        self = &server;
        CHttpSettings settings = qvtest::SettingsFor(server.url("/"));
        settings.limits.maxBodyBytes = bound;
        CBlob body;
        EXPECT_HRESULT(c.hr, body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob()));
        EXPECT_EQ(settings.httpStatus, c.status);
        if (c.hr == 0) {
            EXPECT_EQ(body.cbData(), c.bodyBytes);
        }
    }
}

TEST(Exchange, AddressAndConnectionFailuresCarryHttpErrorNumbers)
{
    // Nothing is meant to listen on this port, so the address is well formed and only the
    // connection fails.
    const unsigned closedPort = qvtest::FreeLoopbackPort();
    const struct {
        std::string address;
        std::string proxy;
        std::uint32_t hr;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "", 0x80072EFD},
        {"no address at all", "", 0x80072EE5},
        {"ftp://127.0.0.1/file", "", 0x80072EE6},
        // A proxy is a host and port: anything after them, a lone "/" too.
        {"http://127.0.0.1:1/", "http://127.0.0.1:3128/", 0x80072EE5},
        {"http://127.0.0.1:1/", "http://127.0.0.1:3128/path", 0x80072EE5},
        {"http://127.0.0.1:1/", "http://127.0.0.1:3128?x", 0x80072EE5},
        {"http://127.0.0.1:1/", "127.0.0.1:3128", 0x80072EE5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " via " + c.proxy);
        CHttpSettings settings = qvtest::SettingsFor(c.address);
        // Widens character by character, which is right only for ASCII addresses like those in the
        // table.
        settings.proxyAddress = std::wstring(c.proxy.begin(), c.proxy.end());
        // The malformed proxies expect the same number as text that is no address, not the one for
        // a failed connection: the proxy's form is judged before its port matters.
        EXPECT_HRESULT(c.hr, SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob()));
        EXPECT_EQ(settings.httpStatus, 0u);
    }
}

// A server (and, for requests in proxy form, a proxy) that wants Basic
// credentials "alice:secret" and counts what it is sent.
struct Challenger {
    bool askProxy = false;       // 407 first, until Proxy-Authorization comes
    bool alternate = false;      // always ask for the other one
    std::string scheme = "Basic";
    int sends = 0;
    bool lastHadServerCredentials = false;
    LoopbackHttpServer::Handler handler()
    {
        // Captures this, so a Challenger must outlive the server using its handler; the tests
        // declare it first.
        return [this](int fd, const HttpRequestSeen& r) {
            ++sends;
            const bool proxyAuth = r.head.find("\r\nProxy-Authorization: Basic Ym9iOnB3\r\n") != std::string::npos;
            // The leading line break matters: without it the text would also match inside a
            // Proxy-Authorization line. The whole value is compared, so a wrong password counts as
            // no credentials.
            const bool serverAuth = r.head.find("\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n") != std::string::npos;
            lastHadServerCredentials = r.head.find("\r\nAuthorization:") != std::string::npos;
            if (alternate) {
                // Credentials are ignored in this mode: odd sends get 407 and even ones 401, so no
                // answer ever satisfies it.
                if (sends % 2 == 1)
                    qvtest::WriteResponse(fd, 407, "text/plain", Bytes("p"), "Proxy-Authenticate: Basic realm=\"p\"\r\n");
                else
                    qvtest::WriteResponse(fd, 401, "text/plain", Bytes("s"), "WWW-Authenticate: Basic realm=\"s\"\r\n");
            } else if (askProxy && !proxyAuth) {
                qvtest::WriteResponse(fd, 407, "text/plain", Bytes("proxy"), "Proxy-Authenticate: Basic realm=\"p\"\r\n");
            } else if (!serverAuth) {
                qvtest::WriteResponse(fd, 401, "text/plain", Bytes("denied"),
                                      "WWW-Authenticate: " + scheme + " realm=\"s\"\r\n");
            } else {
                qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("ok"));
            }
            return true;
        };
    }
};

TEST(Exchange, ChallengeLoopAnswersEachChallengeAsConfigured)
{
    const struct {
        const char* name;
        const char* address;  // before "127.0.0.1:port/"
        const char* scheme;   // the server's challenge
        enumAuthTypes type;
        const wchar_t* user;
        const wchar_t* password;
        unsigned status;
        int sends;
    } cases[] = {
        {"configured credentials", "", "Basic", AuthBasic, L"alice", L"secret", 200, 2},
        {"credentials from the address", "alice:secret@", "Basic", AuthBasic, L"", L"", 200, 2},
        {"configured user wins over the address", "alice:secret@", "Basic", AuthBasic, L"alice", L"wrong", 401, 2},
        {"the same challenge is answered once", "", "Basic", AuthBasic, L"alice", L"wrong", 401, 2},
        {"anonymous does not answer", "alice:secret@", "Basic", AuthAnonym, L"", L"", 401, 1},
        {"a scheme the server does not offer", "", "Basic", AuthDigest, L"alice", L"secret", 401, 1},
        // A scheme is one whole token: an unknown one that begins with
        // "Basic" gets nothing.
        {"an unknown scheme beginning with Basic", "", "BasicX", AuthBasic, L"alice", L"secret", 401, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Challenger challenger;
        challenger.scheme = c.scheme;
        LoopbackHttpServer server(challenger.handler());
        CHttpSettings settings =
            qvtest::SettingsFor("http://" + std::string(c.address) + "127.0.0.1:" + std::to_string(server.port()) + "/");
        settings.authType = c.type;
        settings.userName = c.user;
        settings.password = std::wstring(c.password);
        CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
        EXPECT_EQ(settings.httpStatus, c.status);
        EXPECT_EQ(challenger.sends, c.sends);
        EXPECT_EQ(body.cbData(), c.status == 200 ? 2u : 0u);
    }
}

TEST(Exchange, ProxyChallengeThenServerChallenge)
{
    Challenger challenger;
    challenger.askProxy = true;
    LoopbackHttpServer proxy(challenger.handler());
    // The loopback server plays the proxy: requests come in proxy form.
    CHttpSettings settings = qvtest::SettingsFor("http://127.0.0.1:1/ocsp");
    // The proxy's user and password come from its address, while those for the server come from
    // userName and password below.
    settings.proxyAddress = L"http://bob:pw@127.0.0.1:" + std::to_wstring(proxy.port());
    settings.authType = AuthBasic;
    settings.userName = L"alice";
    settings.password = std::wstring(L"secret");
    settings.proxyAuthType = AuthBasic;
    SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(settings.httpStatus, 200u);
    // The third send must carry both sets of credentials: without the proxy's it would draw
    // another 407.
    EXPECT_EQ(challenger.sends, 3);  // 407, 401, 200
}

TEST(Exchange, AlternatingChallengesEndAfterABoundedNumberOfSends)
{
    Challenger challenger;
    challenger.alternate = true;
    LoopbackHttpServer proxy(challenger.handler());
    CHttpSettings settings = qvtest::SettingsFor("http://127.0.0.1:1/ocsp");
    settings.proxyAddress = L"http://bob:pw@127.0.0.1:" + std::to_wstring(proxy.port());
    settings.authType = AuthBasic;
    settings.userName = L"alice";
    settings.password = std::wstring(L"secret");
    settings.proxyAuthType = AuthBasic;
    CBlob body = SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    // Each challenge differs from the one before, so the rule of answering the same one once does
    // not end this exchange; the limit on sends does.
    EXPECT_EQ(challenger.sends, kMaxSendsPerExchange);
    EXPECT_EQ(body.cbData(), 0u);
    // Which status comes last depends on whether the limit is odd (407) or even (401), so either
    // is accepted.
    EXPECT_TRUE(settings.httpStatus == 401 || settings.httpStatus == 407);
}

TEST(Exchange, ProxyFromTheEnvironmentUnlessOneWasSetExplicitly)
{
    int proxied = 0;
    LoopbackHttpServer proxy([&](int fd, const HttpRequestSeen& r) {
        // A request sent through a proxy names the full address in its request line; a direct one
        // names only the path.
        if (r.head.rfind("POST http://", 0) == 0)
            ++proxied;
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("p"));
        return true;
    });
    // Its body is six bytes and the proxy's is one, so the size alone tells which server answered.
    LoopbackHttpServer responder([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("direct"));
        return true;
    });
    qvtest::EnvVar env("http_proxy", proxy.url(""));
    qvtest::EnvVar noProxy("no_proxy", "");

    CHttpSettings discovered = qvtest::SettingsFor(responder.url("/"));
    // SettingsFor leaves the proxy marked as explicitly set; clearing the mark lets the
    // environment be consulted.
    discovered.proxyAddressSet = false;
    CBlob viaProxy = SendRequest(discovered, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(viaProxy.cbData(), 1u);
    EXPECT_EQ(proxied, 1);

    // An explicitly empty proxy is a direct line, the environment aside.
    CHttpSettings direct = qvtest::SettingsFor(responder.url("/"));
    CBlob body = SendRequest(direct, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(body.cbData(), 6u);
    EXPECT_EQ(proxied, 1);

    // A host in the bypass list is reached directly.
    qvtest::EnvVar bypass("no_proxy", "127.0.0.1");
    CHttpSettings bypassed = qvtest::SettingsFor(responder.url("/"));
    bypassed.proxyAddressSet = false;
    EXPECT_EQ(SendRequest(bypassed, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob()).cbData(), 6u);
    // Still 1 from the first exchange: neither the direct nor the bypassed one touched the proxy.
    EXPECT_EQ(proxied, 1);
}

// The address the exchange is given and traces show is the one the HTTP
// stack reads, less its login: same host, port and path, no user name or
// password left, and a password in it is known as one.
TEST(Exchange, AddressesWithoutLoginsAreTheStacksOwnLessTheLogin)
{
    const char* const addresses[] = {
        "http://u:p@host:80/a@b",        "https://user@host/",          "http://host/x?y=@z",
        "http://alice%3AS3cr3t@host/",   "http://u%40x:p%40y@host/",    "http://u:p@[::1]:8080/",
        "HTTP://u:p@host/",
        "http://@host/",                 "http://u;auth=NTLM:pw@host/", "http://u:p@host?q=1",
        "http://alice:s3cret@ocsp.example:8080/ocsp/x#@frag",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        const Velkaro::Http::UrlParts parts = Velkaro::Http::CrackUrl(address);
        const std::string clean = Velkaro::WithoutUserInfo(std::string_view(address));
        const Velkaro::Http::UrlParts read = Velkaro::Http::CrackUrl(clean);
        EXPECT_EQ(read.userName, "");
        EXPECT_EQ(read.password, "");
        EXPECT_EQ(read.host, parts.host);
        EXPECT_EQ(read.port, parts.port);
        EXPECT_EQ(read.path, parts.path);
        if (!parts.password.empty() || parts.userName.find(':') != std::string::npos) {
            EXPECT_TRUE(Velkaro::UserInfoHasPassword(std::string_view(address)));
        }
        if (!parts.userName.empty()) {
            EXPECT_TRUE(Velkaro::HasUserInfo(std::string_view(address)));
        }
    }
    // Text that is no address is left as it is.
    EXPECT_EQ(Velkaro::WithoutUserInfo(std::string_view("not a url")), "not a url");
}

}  // namespace
