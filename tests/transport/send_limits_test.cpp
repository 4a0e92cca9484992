// What a certificate may make a send do: how many of its responders are
// tried, how long the whole send may take, and which hosts get the caller's
// credentials. Against real responders (openssl, apache2 asking for Basic)
// and loopback sockets that accept and never answer.
#include "transport/send_support.h"

#include "platform/http/fetch.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

using namespace Velkaro::PKI::OCSP;

namespace {

using namespace qvtest::send;

constexpr HRESULT kTimeout = MakeHResult(0x80072EE2);

#define REQUIRE_PROGRAM(name) \
    if (!qvtest::HaveProgram(name)) GTEST_SKIP() << name " is not installed"

using SilentSocket = qvtest::SilentListener;

class SendLimits : public SendSequence {};

double SecondsOf(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SendLimits, AtMostEightOfTheCertificatesRespondersThenTheDefault)
{
    std::mutex lock;
    std::vector<std::string> asked;
    LoopbackHttpServer broken([&](int fd, const HttpRequestSeen& seen) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            asked.push_back(seen.head.substr(0, seen.head.find(" HTTP/")));
        }
        qvtest::WriteResponse(fd, 500, "text/plain", Bytes("no"));
        return true;
    });
    LoopbackHttpServer fallback{qvtest::OpenSslOcspHandler(Index())};
    std::string aia;
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i) {
        if (i > 1)
            aia += ',';
        aia += "OCSP;URI:";
        aia += broken.url("/r" + std::to_string(i));
        if (i <= 8)
            expected.push_back("POST /r" + std::to_string(i));
    }
    MakeLeaves({"many:5c01:good:" + aia});
    hives.SetMachine({"\"DefaultOCSPURL\"=\"" + UrlOf(fallback) + "\""});
    auto request = RequestFor("many");
    EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(fallback.requests(), 1);
}

TEST_F(SendLimits, OneDeadlineForTheWholeSend)
{
    // Four responders that never answer; each exchange alone would wait its
    // 5 s receive bound.
    SilentSocket silent[4];
    std::string aia;
    for (const SilentSocket& s : silent) {
        if (!aia.empty())
            aia += ',';
        aia += "OCSP;URI:";
        aia += s.url();
    }
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    MakeLeaves({"silent:5d01:good:" + aia, "good:5d02:good:OCSP;URI:" + UrlOf(responder)});

    auto request = RequestFor("silent");
    EXPECT_EQ(request->get_Timeout(), 0u);
    request->put_Timeout(1500);
    EXPECT_EQ(request->get_Timeout(), 1500u);
    EXPECT_LT(SecondsOf([&] { EXPECT_HRESULT(kTimeout, request->Send(false)); }), 4.5);

    // The fetches the judgement makes on the send's thread (the CRLs of the
    // responder's chain) end by the same deadline.
    struct FetchingHandler : IResponseHandler {
        std::string url;
        Velkaro::Http::FetchStatus status = Velkaro::Http::FetchStatus::Ok;
        int OnResponse(const CResponse&) override
        {
            status = Velkaro::Http::Fetch(url).status;
            return 0;
        }
    } handler;
    SilentSocket crlServer;
    handler.url = crlServer.url("/ca.crl");
    auto good = RequestFor("good");
    good->put_Timeout(1500);
    good->put_ResponseHandler(&handler);
    EXPECT_LT(SecondsOf([&] { good->Send(false); }), 4.5);
    EXPECT_EQ(handler.status, Velkaro::Http::FetchStatus::Unreachable);
    // Outside a send the fetch keeps only its own bounds.
    EXPECT_EQ(Velkaro::Http::CurrentFetchRoute(), nullptr);
}

TEST_F(SendLimits, CredentialsGoOnlyWhereTheyWereGiven)
{
    REQUIRE_PROGRAM("apache2");
    LoopbackHttpServer responder{qvtest::OpenSslOcspHandler(Index())};
    qvtest::TempDir secrets;
    ::chmod(secrets.path().c_str(), 0755);
    qvtest::WriteFile(secrets / "basic", qvtest::BasicPasswordLine("alice", "s3cret"));
    const unsigned port = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("<Location /basic>\n  AuthType Basic\n  AuthName ocsp\n  AuthBasicProvider file\n"
                          "  AuthUserFile " + (secrets / "basic").string() + "\n  Require valid-user\n"
                          "  ProxyPass " + UrlOf(responder) + "\n</Location>\n",
                          port);
    ASSERT_TRUE(apache.started()) << apache.log();
    const std::string guarded = "http://127.0.0.1:" + std::to_string(port) + "/basic";
    MakeLeaves({"named:5e01:good:OCSP;URI:" + guarded, "noaia:5e02:good:none"});

    enum class Address { Certificate, Held, FromCertAIA, PolicyDefault };
    const struct {
        const char* name;
        Address address;
        bool anyResponder;
        DWORD status;
    } cases[] = {
        // Any certificate can name any host: a challenge from it gets no
        // credentials unless the caller allows it.
        {"named by the certificate", Address::Certificate, false, 401},
        {"named by the certificate, allowed", Address::Certificate, true, 200},
        {"taken from the certificate", Address::FromCertAIA, false, 401},
        {"the caller's own address", Address::Held, false, 200},
        {"the policy's default", Address::PolicyDefault, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hives.SetMachine(c.address == Address::PolicyDefault
                             ? std::vector<std::string>{"\"DefaultOCSPURL\"=\"" + guarded + "\""}
                             : std::vector<std::string>{});
        auto request = RequestFor(c.address == Address::PolicyDefault ? "noaia" : "named");
        request->put_OCSPAuthType(AuthBasic);
        request->put_OCSPUserName(L"alice");
        request->put_OCSPPassword(L"s3cret");
        request->put_AuthAnyResponder(c.anyResponder);
        EXPECT_EQ(request->get_AuthAnyResponder(), c.anyResponder);
        if (c.address == Address::Held) {
            request->put_OCSPAddress(qvtest::Wide(guarded).c_str());
        } else if (c.address == Address::FromCertAIA) {
            Crypt::UniqueCertContext cert(CertCreateCertificateContextFromFile((leaves / "named.pem").c_str()));
            ASSERT_TRUE(request->put_OCSPAddressFromCertAIA(cert.get(), 0));
        }
        qvtest::request::TraceCapture trace;
        const int before = responder.requests();
        if (c.status == 200) {
            EXPECT_EQ(request->Send(false).get_SRStatus(0), CCertStatus::Type::good);
            EXPECT_EQ(responder.requests(), before + 1);
        } else {
            EXPECT_HRESULT(kHttpErrorOccurred, request->Send(false));
            EXPECT_EQ(responder.requests(), before);
            const std::string lines = trace.text();
            EXPECT_NE(lines.find("A certificate named this responder"), std::string::npos) << lines;
        }
        EXPECT_EQ(request->get_HTTPStatus(), c.status);
    }
}

}  // namespace
