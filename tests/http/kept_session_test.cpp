// A kept session carries one request's exchanges over one connection; what
// one exchange set on it (credentials, headers, time bounds, the proxy found
// for an address) must not leak into the next exchange that asks otherwise.
#include "transport/http_settings.h"

#include "support/http_servers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Velkaro::PKI::OCSP::Client;
using namespace Velkaro;
using qvtest::HttpRequestSeen;
using qvtest::LoopbackHttpServer;

const wchar_t kAgent[] = L"Velkaro quorvex.dll";
const wchar_t kHeader[] = L"Content-type: application/ocsp-request";

std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

std::wstring Wide(const std::string& url)
{
    return std::wstring(url.begin(), url.end());
}

CHttpSettings Direct(const std::string& url)
{
    CHttpSettings s;
    s.responderAddress = Wide(url);
    s.proxyAddressSet = true;
    s.limits.connectTimeoutMs = 5000;
    s.limits.sendTimeoutMs = 2000;
    s.limits.receiveTimeoutMs = 2000;
    s.limits.totalTimeoutMs = 20000;
    return s;
}

// Wants Basic "alice:secret" unless told that anyone may ask; keeps the
// heads it was sent.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> heads;
    bool open = false;

    LoopbackHttpServer::Handler handler()
    {
        return [this](int fd, const HttpRequestSeen& r) {
            bool anyone = false;
            {
                std::lock_guard<std::mutex> hold(lock);
                heads.push_back(r.head);
                anyone = open;
            }
            const bool alice = r.head.find("\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n") != std::string::npos;
            if (anyone || alice)
                qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("ok"));
            else
                qvtest::WriteResponse(fd, 401, "text/plain", Bytes("denied"),
                                      "WWW-Authenticate: Basic realm=\"s\"\r\n");
            return true;
        };
    }
    std::string last()
    {
        std::lock_guard<std::mutex> hold(lock);
        return heads.empty() ? std::string() : heads.back();
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return heads.size();
    }
};

TEST(KeptSession, NothingOfOneExchangeCarriesIntoTheNext)
{
    Recorder recorder;
    LoopbackHttpServer server(recorder.handler());
    CHttpSettings settings = Direct(server.url("/ocsp"));
    settings.authType = AuthBasic;
    settings.userName = L"alice";
    settings.password = std::wstring(L"secret");
    const CBlob request(std::vector<BYTE>{0x30, 0x03, 0x02, 0x01, 0x01});

    // The challenge answered: two sends.
    EXPECT_EQ(SendRequest(settings, kAgent, kHeader, request).cbData(), 2u);
    EXPECT_EQ(settings.httpStatus, 200u);
    ASSERT_EQ(recorder.count(), 2u);

    // Without credentials now, and another header line: none of alice's
    // credentials and none of the old header go out; the 401 stands.
    settings.authType = AuthAnonym;
    settings.userName.clear();
    settings.password = std::wstring();
    EXPECT_EQ(SendRequest(settings, kAgent, L"X-Probe: second", request).cbData(), 0u);
    EXPECT_EQ(settings.httpStatus, 401u);
    ASSERT_EQ(recorder.count(), 3u);
    std::string head = recorder.last();
    EXPECT_EQ(head.find("Authorization:"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Probe: second\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-type:"), std::string::npos) << head;

    // The server lets anyone in: one send, the usual header, no credentials,
    // and the body of this request (not one left behind).
    recorder.open = true;
    const CBlob other(std::vector<BYTE>{0x30, 0x00});
    EXPECT_EQ(SendRequest(settings, kAgent, kHeader, other).cbData(), 2u);
    EXPECT_EQ(settings.httpStatus, 200u);
    ASSERT_EQ(recorder.count(), 4u);
    head = recorder.last();
    EXPECT_EQ(head.find("Authorization:"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-type: application/ocsp-request\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Velkaro quorvex.dll\r\n"), std::string::npos) << head;

    // All of it over the one connection the session keeps.
    EXPECT_EQ(server.connections(), 1);
}

TEST(KeptSession, NewTimeBoundsApplyToTheNextExchange)
{
    LoopbackHttpServer prompt([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("ok"));
        return true;
    });
    LoopbackHttpServer silent([&](int, const HttpRequestSeen&) {
        return true;  // reads the request, never answers
    });
    CHttpSettings settings = Direct(prompt.url("/"));
    settings.limits.receiveTimeoutMs = 30000;
    settings.limits.sendTimeoutMs = 30000;
    settings.limits.totalTimeoutMs = 60000;
    EXPECT_EQ(SendRequest(settings, kAgent, kHeader, CBlob()).cbData(), 2u);

    // Tighter bounds on the same session, towards a server that stalls:
    // they hold, not the ones the session started with.
    settings.responderAddress = Wide(silent.url("/"));
    settings.limits.receiveTimeoutMs = 1000;
    settings.limits.sendTimeoutMs = 1000;
    settings.limits.totalTimeoutMs = 2000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_HRESULT(HResultFromWin32(Http::ERROR_WINHTTP_TIMEOUT), SendRequest(settings, kAgent, kHeader, CBlob()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // And a smaller bound on the body, back on the first server.
    settings.responderAddress = Wide(prompt.url("/"));
    settings.limits.maxBodyBytes = 1;
    EXPECT_HRESULT(HResultFromWin32(Http::ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW),
                   SendRequest(settings, kAgent, kHeader, CBlob()));
}

// The proxy found for a responder address is kept with the session; another
// address on the same session is looked up afresh.
TEST(KeptSession, ProxyIsLookedForOncePerResponderAddress)
{
    int proxied = 0;
    std::mutex lock;
    LoopbackHttpServer proxy([&](int fd, const HttpRequestSeen& r) {
        if (r.head.rfind("POST http://", 0) == 0) {
            std::lock_guard<std::mutex> hold(lock);
            ++proxied;
        }
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("p"));
        return true;
    });
    LoopbackHttpServer responder([](int fd, const HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("direct"));
        return true;
    });
    const auto seen = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return proxied;
    };
    qvtest::EnvVar env("http_proxy", proxy.url(""));
    qvtest::EnvVar bypass("no_proxy", "127.0.0.1");

    CHttpSettings settings = Direct(responder.url("/"));
    settings.proxyAddressSet = false;
    EXPECT_EQ(SendRequest(settings, kAgent, kHeader, CBlob()).cbData(), 6u);
    EXPECT_EQ(seen(), 0);

    // The bypass list goes away under the kept session: the answer found
    // for this address stands.
    {
        qvtest::EnvVar none("no_proxy", "");
        EXPECT_EQ(SendRequest(settings, kAgent, kHeader, CBlob()).cbData(), 6u);
        EXPECT_EQ(seen(), 0);

        // Another address is another question: now through the proxy.
        settings.responderAddress = Wide("http://localhost:" + std::to_string(responder.port()) + "/");
        EXPECT_EQ(SendRequest(settings, kAgent, kHeader, CBlob()).cbData(), 1u);
        EXPECT_EQ(seen(), 1);
    }

    // A new request asks again.
    CHttpSettings fresh = Direct(responder.url("/"));
    fresh.proxyAddressSet = false;
    {
        qvtest::EnvVar none("no_proxy", "");
        EXPECT_EQ(SendRequest(fresh, kAgent, kHeader, CBlob()).cbData(), 1u);
        EXPECT_EQ(seen(), 2);
    }
}

// A proxy found with a login in its address brings the login to every
// exchange of the session, not only to the one that found it.
TEST(KeptSession, FoundProxyLoginAnswersEveryExchange)
{
    int challenged = 0, forwarded = 0;
    std::mutex lock;
    LoopbackHttpServer proxy([&](int fd, const HttpRequestSeen& r) {
        std::lock_guard<std::mutex> hold(lock);
        if (r.head.find("\r\nProxy-Authorization: Basic Ym9iOnB3\r\n") == std::string::npos) {
            ++challenged;
            qvtest::WriteResponse(fd, 407, "text/plain", Bytes("proxy"), "Proxy-Authenticate: Basic realm=\"p\"\r\n");
        } else {
            ++forwarded;
            qvtest::WriteResponse(fd, 200, "application/ocsp-response", Bytes("p"));
        }
        return true;
    });
    qvtest::EnvVar env("http_proxy", "http://bob:pw@127.0.0.1:" + std::to_string(proxy.port()));
    qvtest::EnvVar bypass("no_proxy", "");

    CHttpSettings settings = Direct("http://127.0.0.1:1/ocsp");
    settings.proxyAddressSet = false;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SendRequest(settings, kAgent, kHeader, CBlob()).cbData(), 1u);
        EXPECT_EQ(settings.httpStatus, 200u);
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(forwarded, 2);
    EXPECT_EQ(challenged, 2);  // each exchange starts without the login, as a first send does
}

}  // namespace
