// One proxy decision for every fetch of a check: the CRLs that judging the
// responder's certificate fetches go the way the request's exchange went,
// through the proxy it named, through the one its policy names, the one
// the proxy environment names, or directly when it was told to use none.
// The proxy here is a small server that records what it is asked and
// answers from the corpus itself (the OCSP answer, and the CRLs as the
// CRL server has them).
#include "response_support.h"

#include "support/http_servers.h"

#include <quorvex/platform/crypt_verify.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The request lines a server was asked, in order.
class Recorder {
public:
    void Add(const std::string& head)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_lines.push_back(head.substr(0, head.find("\r\n")));
    }
    std::vector<std::string> Lines() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }
    void Clear()
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_lines.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// The request lines of `lines` that have `what` in them.
std::size_t Count(const std::vector<std::string>& lines, const std::string& what)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; }));
}

TEST(FetchRoute, CrlsComeTheWayTheExchangeWent)
{
    TrustCorpusRoot trust;
    // The answer is made once: every row asks for the same certificate
    // without a nonce.
    const auto request = RequestFor({"leaf-good"});
    const Bytes answer = OpenSslAnswer(*request, "resp-delegated", {"-ndays", "1"});
    const std::vector<std::uint8_t> body(answer.begin(), answer.end());

    Recorder direct, proxied;
    LoopbackHttpServer responder([&](int fd, const HttpRequestSeen& seen) {
        direct.Add(seen.head);
        WriteResponse(fd, 200, "application/ocsp-response", body);
        return true;
    });
    LoopbackHttpServer proxy([&](int fd, const HttpRequestSeen& seen) {
        proxied.Add(seen.head);
        const std::string line = seen.head.substr(0, seen.head.find("\r\n"));
        if (line.starts_with("POST http://127.0.0.1:" + std::to_string(responder.port()) + "/")) {
            WriteResponse(fd, 200, "application/ocsp-response", body);
            return true;
        }
        // "GET http://127.0.0.1:PORT/NAME.crl HTTP/1.1": the corpus's file.
        const std::size_t slash = line.rfind('/', line.rfind(' '));
        const std::string name = line.substr(slash + 1, line.rfind(' ') - slash - 1);
        if (line.starts_with("GET http://") && name.ends_with(".crl") &&
            std::filesystem::exists(C().path("crl/" + name))) {
            WriteResponse(fd, 200, "application/pkix-crl", FileBytes(C().path("crl/" + name)));
            return true;
        }
        WriteResponse(fd, 404, "text/plain", {});
        return true;
    });
    const std::wstring proxyUrl = L"http://127.0.0.1:" + std::to_wstring(proxy.port());
    const std::string proxyEnv = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::wstring responderUrl = L"http://127.0.0.1:" + std::to_wstring(responder.port()) + L"/";

    const struct {
        const char* name;
        std::optional<std::wstring> requestProxy;  // put_ProxyAddress; none: not set
        bool policyProxy;                          // "DefaultProxy" names the proxy
        bool environmentProxy;                     // http_proxy names the proxy
        bool throughProxy;
    } cases[] = {
        {"named by the request", proxyUrl, false, false, true},
        {"named by the policy", std::nullopt, true, false, true},
        {"found in the environment", std::nullopt, false, true, true},
        {"none, though the environment names one", std::wstring(), false, true, false},
        {"none, though the policy names one", std::wstring(), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertFlushRevocationCache();
        direct.Clear();
        proxied.Clear();
        EnvVar noBypass("no_proxy", "");
        EnvVar noBypassUpper("NO_PROXY", "");
        EnvVar environment("http_proxy", c.environmentProxy ? proxyEnv : "");
        PolicyHives hives;
        if (c.policyProxy)
            hives.SetMachine({"\"DefaultProxy\"=\"" + proxyEnv + "\""});

        // Made under the row's policy, which gives it its proxy.
        const auto sent = RequestFor({"leaf-good"});
        sent->put_OCSPAddress(responderUrl.c_str());
        if (c.requestProxy)
            sent->put_ProxyAddress(c.requestProxy->c_str());
        const CResponse& response = sent->Send(true);
        EXPECT_EQ(response.get_SRStatus(0), CCertStatus::Type::good);

        const std::vector<std::string> viaProxy = proxied.Lines(), straight = direct.Lines();
        if (c.throughProxy) {
            EXPECT_EQ(Count(viaProxy, "POST "), 1u) << testing::PrintToString(viaProxy);
            EXPECT_GE(Count(viaProxy, "/inter.crl HTTP/1.1"), 1u) << testing::PrintToString(viaProxy);
            EXPECT_TRUE(straight.empty()) << testing::PrintToString(straight);
        } else {
            EXPECT_TRUE(viaProxy.empty()) << testing::PrintToString(viaProxy);
            EXPECT_EQ(Count(straight, "POST / "), 1u) << testing::PrintToString(straight);
        }
    }
}

}  // namespace
}  // namespace qvtest::response
