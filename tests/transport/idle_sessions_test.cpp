// Connections outlive the request objects that opened them: the next
// request to the same responder takes the idle one, while a request that
// may send a login keeps its connections to itself, taking none and leaving
// none.
#include "transport/transport_support.h"

#include "platform/http/idle_pool.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;
using qvtest::HttpRequestSeen;
using qvtest::LoopbackHttpServer;

// Wants Basic "alice:secret" on /private, anything goes elsewhere; notes
// the connection (its descriptor, unique while it is open) of each request.
struct Responder {
    std::mutex lock;
    std::vector<int> fds;
    LoopbackHttpServer server{[this](int fd, const HttpRequestSeen& r) {
        {
            std::lock_guard<std::mutex> hold(lock);
            fds.push_back(fd);
        }
        const bool wantsLogin = r.head.rfind("POST /private ", 0) == 0;
        if (wantsLogin && r.head.find("\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n") == std::string::npos)
            qvtest::WriteResponse(fd, 401, "text/plain", {'n', 'o'}, "WWW-Authenticate: Basic realm=\"r\"\r\n");
        else
            qvtest::WriteResponse(fd, 200, "application/ocsp-response", {'o', 'k'});
        return true;
    }};
    int lastFd()
    {
        std::lock_guard<std::mutex> hold(lock);
        return fds.empty() ? -1 : fds.back();
    }
};

unsigned Send(CHttpSettings& settings)
{
    SendRequest(settings, qvtest::kUserAgent, qvtest::kOcspHeader, CBlob());
    return settings.httpStatus;
}

TEST(IdleSessions, RequestObjectsInSequenceShareOneConnection)
{
    Responder r;
    for (int i = 0; i < 4; ++i) {
        CHttpSettings settings = qvtest::SettingsFor(r.server.url("/ocsp"));
        EXPECT_EQ(Send(settings), 200u);
    }
    EXPECT_EQ(r.server.requests(), 4);
    EXPECT_EQ(r.server.connections(), 1);

    // Another user agent or another proxy setting is another key.
    CHttpSettings other = qvtest::SettingsFor(r.server.url("/ocsp"));
    SendRequest(other, L"Another agent", qvtest::kOcspHeader, CBlob());
    EXPECT_EQ(r.server.connections(), 2);
}

TEST(IdleSessions, ARequestWithCredentialsNeitherTakesNorLeavesAConnection)
{
    Responder r;
    auto withLogin = [&r] {
        auto s = std::make_unique<CHttpSettings>(qvtest::SettingsFor(r.server.url("/private")));
        s->authType = AuthBasic;
        s->userName = L"alice";
        s->password = std::wstring(L"secret");
        return s;
    };

    // An anonymous request leaves its connection idle...
    {
        CHttpSettings anonymous = qvtest::SettingsFor(r.server.url("/ocsp"));
        EXPECT_EQ(Send(anonymous), 200u);
    }
    ASSERT_EQ(r.server.connections(), 1);
    const int idle = r.lastFd();

    // ...which one with credentials does not take: it opens its own, even
    // for its first send (the one without the login).
    auto login = withLogin();
    EXPECT_EQ(Send(*login), 200u);
    EXPECT_EQ(r.server.connections(), 2);
    const int loginFd = r.lastFd();
    EXPECT_NE(loginFd, idle);

    // While it is open (its request alive and idle), and after its request
    // is gone, the anonymous ones get the first connection, never its.
    {
        CHttpSettings anonymous = qvtest::SettingsFor(r.server.url("/private-not"));
        EXPECT_EQ(Send(anonymous), 200u);
        EXPECT_EQ(r.lastFd(), idle);
    }
    login.reset();
    for (int i = 0; i < 2; ++i) {
        CHttpSettings anonymous = qvtest::SettingsFor(r.server.url("/ocsp"));
        EXPECT_EQ(Send(anonymous), 200u);
        EXPECT_EQ(r.lastFd(), idle);
    }
    EXPECT_EQ(r.server.connections(), 2);

    // Credentials from the address make a request private too.
    const std::string withUser = "http://alice:secret@127.0.0.1:" + std::to_string(r.server.port()) + "/private";
    CHttpSettings fromAddress = qvtest::SettingsFor(withUser);
    fromAddress.authType = AuthBasic;
    EXPECT_EQ(Send(fromAddress), 200u);
    EXPECT_EQ(r.server.connections(), 3);
}

// Threads that make a new request object for every check share the idle
// connections: as many as checks run at once, not one per check.
TEST(IdleSessions, NewRequestsOnEightThreadsShareAFewConnections)
{
    Responder r;
    constexpr int kThreads = 8, kChecks = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kChecks; ++i) {
                CHttpSettings settings = qvtest::SettingsFor(r.server.url("/ocsp"));
                try {
                    if (Send(settings) == 200)
                        ++good;
                } catch (...) {
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), kThreads * kChecks);
    EXPECT_LE(r.server.connections(), kThreads);
}

// The bounds of the pool itself, on a clock of the test's own.
TEST(IdleSessions, ThePoolKeepsBoundedCountsForABoundedTime)
{
    using Pool = Http::IdlePool<int>;
    const Pool::Clock::time_point t0{};
    Pool pool(3, std::chrono::seconds(30));
    for (int i = 0; i < 5; ++i)
        pool.Put(i % 2 ? "odd" : "even", std::make_unique<int>(i), t0 + std::chrono::seconds(i));
    // 0 and 1 went for 2, 3 and 4; the last one put back comes first.
    EXPECT_EQ(pool.size(), 3u);
    auto even = pool.Take("even", t0 + std::chrono::seconds(5));
    ASSERT_TRUE(even);
    EXPECT_EQ(*even, 4);
    EXPECT_FALSE(pool.Take("none", t0 + std::chrono::seconds(5)));
    // 2 was put back at 2 s, 3 at 3 s: at 32.5 s only 3 is young enough.
    EXPECT_FALSE(pool.Take("even", t0 + std::chrono::milliseconds(32500)));
    auto odd = pool.Take("odd", t0 + std::chrono::milliseconds(32500));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, 3);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
