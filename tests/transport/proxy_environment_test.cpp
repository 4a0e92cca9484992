// The proxy environment as proxy discovery reads it: which variable counts
// for which scheme, and how a found address is taken (credentials out of
// it, the port always written). Every case names a proxy in the
// environment, so libproxy is never asked here.
#include "transport/transport_support.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace Velkaro::PKI::OCSP::Client;

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets the proxy variables for one scope: all of them unset, then `values`
// set; the old values come back at the end.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& values)
    {
        for (const char* name : kProxyVariables) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            ::setenv(name, value.c_str(), 1);
    }
    ~ProxyEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST(ProxyEnvironment, FoundAddressesAreTakenAsSchemeHostAndPort)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        const char* responder;
        enumAuthTypes configuredType;
        const wchar_t* configuredUser;
        const wchar_t* proxy;
        const wchar_t* user;
        const wchar_t* password;
        enumAuthTypes type;
        const wchar_t* bypass;
    };
    const Case cases[] = {
        {"plain", {{"http_proxy", "http://127.0.0.1:3128"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://127.0.0.1:3128", L"", L"", AuthAnonym, L""},
        {"no port: the scheme's", {{"http_proxy", "http://proxy.test"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://proxy.test:80", L"", L"", AuthAnonym, L""},
        {"short form", {{"http_proxy", "proxy.test:8080"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://proxy.test:8080", L"", L"", AuthAnonym, L""},
        {"a path is dropped", {{"http_proxy", "http://proxy.test:8080/"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://proxy.test:8080", L"", L"", AuthAnonym, L""},
        {"credentials, anonymous", {{"http_proxy", "http://bob:s%3Acret@proxy.test:8080"}}, "http://ocsp.test/",
         AuthAnonym, L"", L"http://proxy.test:8080", L"bob", L"s:cret", AuthBasic, L""},
        {"credentials, short form", {{"all_proxy", "bob:pw@proxy.test:8080"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://proxy.test:8080", L"bob", L"pw", AuthBasic, L""},
        {"credentials, NTLM configured", {{"http_proxy", "http://bob:pw@proxy.test:8080"}}, "http://ocsp.test/",
         AuthNTLM, L"", L"http://proxy.test:8080", L"bob", L"pw", AuthNTLM, L""},
        {"credentials beside a configured user", {{"http_proxy", "http://bob:pw@proxy.test:8080"}},
         "http://ocsp.test/", AuthDigest, L"alice", L"http://proxy.test:8080", L"alice", L"", AuthDigest, L""},
        {"IPv6 literal", {{"http_proxy", "http://bob:pw@[::1]:8080"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"http://[::1]:8080", L"bob", L"pw", AuthBasic, L""},
        {"https responder", {{"http_proxy", "http://plain.test:1"}, {"https_proxy", "http://tls.test:2"}},
         "https://ocsp.test/", AuthAnonym, L"", L"http://tls.test:2", L"", L"", AuthAnonym, L""},
        {"https responder, all_proxy", {{"http_proxy", "http://plain.test:1"}, {"ALL_PROXY", "http://all.test:3"}},
         "https://ocsp.test/", AuthAnonym, L"", L"http://all.test:3", L"", L"", AuthAnonym, L""},
        {"bypass list", {{"http_proxy", "http://proxy.test:8080"}, {"no_proxy", "localhost,.test"}},
         "http://ocsp.test/", AuthAnonym, L"", L"http://proxy.test:8080", L"", L"", AuthAnonym, L"localhost,.test"},
        // Another protocol is left to the HTTP stack as written.
        {"socks", {{"all_proxy", "socks5h://bob:pw@proxy.test:1080"}}, "http://ocsp.test/", AuthAnonym, L"",
         L"socks5h://bob:pw@proxy.test:1080", L"", L"", AuthAnonym, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyEnvironment env(c.env);
        CHttpSettingsState copy;
        copy.responderAddress = qvtest::Wide(c.responder);
        copy.proxyAuthType = c.configuredType;
        copy.proxyUserName = c.configuredUser;
        DiscoverProxy(copy);
        EXPECT_EQ(copy.proxyAddress, c.proxy);
        EXPECT_EQ(copy.proxyUserName, c.user);
        EXPECT_EQ(static_cast<const std::wstring&>(copy.proxyPassword), c.password);
        EXPECT_EQ(copy.proxyAuthType, c.type);
        EXPECT_EQ(copy.proxyBypass, c.bypass);
    }
}

}  // namespace

namespace {

// libproxy's answer is a list to try in order: the first entry the exchange
// can use decides, a direct line included.
TEST(ProxyDiscovery, FirstUsableEntryOfLibProxysListDecides)
{
    const struct {
        const char* name;
        std::vector<const char*> list;
        const char* proxy;
    } cases[] = {
        {"direct before a proxy", {"direct://", "http://later.test:3128"}, ""},
        {"direct in capitals", {"DIRECT://", "http://later.test:3128"}, ""},
        {"proxy before direct", {"http://first.test:3128", "direct://"}, "http://first.test:3128"},
        {"socks passed over", {"socks5://s.test:1080", "http://p.test:8080"}, "http://p.test:8080"},
        {"socks, then direct", {"socks://s.test:1080", "direct://", "http://p.test:8080"}, ""},
        {"only kinds not spoken", {"socks://s.test:1080", "https://t.test:443"}, ""},
        {"empty list", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> list = c.list;
        list.push_back(nullptr);
        EXPECT_EQ(ProxyFromList(list.data()), c.proxy);
    }
}

// What libproxy answered is kept for a short time, per key, bounded, and
// never with a login.
TEST(ProxyDiscovery, RememberedAnswersAreShortLivedBoundedAndWithoutLogins)
{
    using Clock = CDiscoveredProxies::Clock;
    const Clock::time_point t0 = Clock::now();
    CDiscoveredProxies memory;
    memory.Remember("a", "http://p.test:3128", t0);
    memory.Remember("direct", "", t0);
    memory.Remember("login", "http://bob:pw@p.test:3128", t0);
    EXPECT_EQ(memory.Find("a", t0 + std::chrono::seconds(29)), std::optional<std::string>("http://p.test:3128"));
    EXPECT_EQ(memory.Find("direct", t0), std::optional<std::string>(""));
    EXPECT_EQ(memory.Find("login", t0), std::nullopt);
    EXPECT_EQ(memory.Find("other", t0), std::nullopt);
    EXPECT_EQ(memory.Find("a", t0 + CDiscoveredProxies::kLifetime), std::nullopt);

    // Full: the oldest goes, which is also the first to expire.
    const auto key = [](std::size_t i) { return std::to_string(i) + "k"; };
    for (std::size_t i = 0; i < CDiscoveredProxies::kMaxEntries + 10; ++i)
        memory.Remember(key(i), "", t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(memory.size(), CDiscoveredProxies::kMaxEntries);
    EXPECT_EQ(memory.Find(key(0), t0), std::nullopt);
    EXPECT_EQ(memory.Find(key(CDiscoveredProxies::kMaxEntries + 9), t0), std::optional<std::string>(""));
    memory.Remember("late", "", t0 + CDiscoveredProxies::kLifetime + std::chrono::seconds(1));
    EXPECT_EQ(memory.size(), 1u);
}

}  // namespace
