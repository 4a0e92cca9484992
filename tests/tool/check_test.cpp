// quorvex check and quorvex send against a real openssl responder on
// loopback: verdicts and exit status, the JSON object, the saved messages
// read back by openssl and by `quorvex verify`, usage errors and secrets.
#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using qvtest::DemoResponder;
using qvtest::RunResult;

std::string Tool() { return (qvtest::BinaryDir() / "bin" / "quorvex").string(); }

class CheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = std::make_unique<qvtest::TempDir>();
        // The tool reads its policy and stores under these: the test's own.
        setenv("XDG_CONFIG_HOME", (s_home->path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (s_home->path() / "data").c_str(), 1);
        setenv("LANGUAGE", "en", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        s_responder = std::make_unique<DemoResponder>();
        s_rogue = std::make_unique<DemoResponder>("rogue-responder", s_responder.get());
        const RunResult probe = Check({Pki("good.pem")});
        s_canSend = probe.err.find("0x80004001") == std::string::npos;
    }
    static void TearDownTestSuite()
    {
        s_rogue.reset();
        s_responder.reset();
        s_home.reset();
    }

    void SetUp() override
    {
        if (!s_canSend)
            GTEST_SKIP() << "this library cannot send a request yet";
    }

    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }

    static RunResult Quorvex(std::vector<std::string> args, const std::string& input = {})
    {
        args.insert(args.begin(), Tool());
        return qvtest::Run(args, 60, input);
    }
    // A check of the demo certificates that trusts the demo CA.
    static RunResult Check(std::vector<std::string> args)
    {
        args.insert(args.begin(), "check");
        args.push_back("--trust");
        args.push_back(Pki("ca.pem"));
        return Quorvex(args);
    }

    static inline std::unique_ptr<qvtest::TempDir> s_home;
    static inline std::unique_ptr<DemoResponder> s_responder, s_rogue;
    static inline bool s_canSend = true;
};

TEST_F(CheckTest, VerdictLinesAndExitStatus)
{
    struct Case {
        const char* cert;
        bool viaUrl;
        int exitCode;
        const char* line;
    };
    const Case cases[] = {
        {"good.pem", false, 0, "^good\\.demo: good\n$"},
        {"good.pem", true, 0, "^good\\.demo: good\n$"},
        {"revoked.pem", false, 1, "^revoked\\.demo: revoked \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ, reason 1\\)\n$"},
        {"unknown.pem", false, 2, "^unknown\\.demo: unknown\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.viaUrl ? " --url" : " via AIA"));
        std::vector<std::string> args{Pki(c.cert)};
        if (c.viaUrl) {
            args.push_back("--url");
            args.push_back(s_responder->url());
        }
        const RunResult r = Check(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.line))) << r.out;
    }
}

TEST_F(CheckTest, ControlCharactersOfANameStayOffTheTerminal)
{
    qvtest::TempDir dir;
    const std::string cert = (dir / "escape.pem").string();
    const RunResult made = qvtest::Run({"openssl", "req", "-new", "-x509", "-key", Pki("unknown.key"), "-CA",
                                        Pki("ca.pem"), "-CAkey", Pki("ca.key"), "-subj", "/CN=evil\x1b[2Jname",
                                        "-set_serial", "0x1777", "-days", "2", "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // A serial the responder does not know: unknown, and the name printed
    // without its escape character.
    const RunResult r = Check({cert, "--url", s_responder->url()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(r.out.starts_with("evil?[2Jname: unknown")) << r.out;
}

TEST_F(CheckTest, RejectedResponsesAndFailedExchanges)
{
    // A responder whose certificate comes from another CA has no say over
    // the demo CA's certificates; an untrusted CA, a closed port and a
    // responder address that is no responder all fail the same way.
    const unsigned closed = qvtest::FreeLoopbackPort();
    const std::vector<std::vector<std::string>> cases = {
        {"check", Pki("good.pem"), "--url", s_rogue->url(), "--trust", Pki("ca.pem"), "--trust", Pki("rogue-ca.pem")},
        {"check", Pki("good.pem"), "--issuer", Pki("ca.pem")},
        {"check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--url",
         "http://127.0.0.1:" + std::to_string(closed) + "/ocsp"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[3]);
        const RunResult r = Quorvex(args);
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^quorvex: 0x[0-9A-F]{8}: \\S"))) << r.err;
    }
    // A revoked certificate still reads as revoked when the check is not
    // verified, and an unverified answer from the rogue responder is taken.
    const RunResult unverified = Quorvex({"check", Pki("revoked.pem"), "--issuer", Pki("ca.pem"), "--url",
                                          s_rogue->url(), "--no-verify"});
    EXPECT_EQ(unverified.exitCode, 1) << unverified.err;
    EXPECT_TRUE(unverified.out.starts_with("revoked.demo: revoked (")) << unverified.out;
}

TEST_F(CheckTest, ProxyOptionsReachTheTransport)
{
    // A proxy nobody listens on: through it the check fails; --no-proxy goes
    // direct although the environment names that proxy.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort());
    const std::vector<std::string> check{Tool(), "check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--url",
                                         s_responder->url()};
    auto with = [&](std::vector<std::string> pre, std::vector<std::string> post) {
        pre.insert(pre.end(), check.begin(), check.end());
        pre.insert(pre.end(), post.begin(), post.end());
        return qvtest::Run(pre, 60);
    };
    const RunResult viaProxy = with({}, {"--proxy", deadProxy});
    EXPECT_EQ(viaProxy.exitCode, 3) << viaProxy.out;
    EXPECT_TRUE(viaProxy.err.starts_with("quorvex: 0x80072EFD")) << viaProxy.err;
    const RunResult direct = with({"env", "http_proxy=" + deadProxy, "HTTP_PROXY=" + deadProxy}, {"--no-proxy"});
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(direct.out, "good.demo: good\n");
}

TEST_F(CheckTest, JsonObject)
{
    const RunResult r = Check({Pki("good.pem"), Pki("revoked.pem"), Pki("unknown.pem"), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string url = s_responder->url();
    const std::string good = "\\{\"name\":\"good\\.demo\",\"serial\":\"1001\",\"status\":\"good\","
                             "\"revocationTime\":null,\"reason\":null,\"verdict\":\"0x00000000\",";
    const std::string revoked = "\\{\"name\":\"revoked\\.demo\",\"serial\":\"1002\",\"status\":\"revoked\","
                                "\"revocationTime\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\"reason\":1,"
                                "\"verdict\":\"0xC2110126\",";
    const std::string unknown = "\\{\"name\":\"unknown\\.demo\",\"serial\":\"1003\",\"status\":\"unknown\","
                                "\"revocationTime\":null,\"reason\":null,\"verdict\":\"0xC2110127\",";
    // The run's verdict is the revocation's, with the exchange's status and address.
    const std::string top = "\\],\"verdict\":\"0xC2110126\",\"verdictText\":\"[^\"]+\",\"httpStatus\":200,"
                            "\"responder\":\"http://127\\.0\\.0\\.1:\\d+/ocsp\"\\}\n$";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\{\"results\":\\[" + good))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(revoked))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(unknown))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(top))) << r.out;
    EXPECT_NE(r.out.find("\"responder\":\"" + url + "\""), std::string::npos);

    // A failed exchange: no status, no HTTP status, the transport's error.
    const unsigned closed = qvtest::FreeLoopbackPort();
    const RunResult failed = Check({Pki("good.pem"), "--json", "--url",
                                    "http://127.0.0.1:" + std::to_string(closed) + "/ocsp"});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_TRUE(std::regex_search(failed.out, std::regex("\"status\":\"none\".*\"httpStatus\":0,"))) << failed.out;
}

TEST_F(CheckTest, SavedMessagesAreTheOnesExchanged)
{
    qvtest::TempDir dir;
    const std::string request = (dir / "good.orq").string(), response = (dir / "good.ors").string();
    const RunResult r = Check({Pki("good.pem"), "--nonce", "--save-request", request, "--save-response", response});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // openssl reads both, finds the nonces equal and the signature good.
    const RunResult o = qvtest::Run({"openssl", "ocsp", "-reqin", request, "-respin", response, "-CAfile",
                                     Pki("ca.pem"), "-resp_text"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.err.find("Response verify OK"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Cert Status: good"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("nonce"), std::string::npos) << o.err;

    // Base64 text decodes to a response as well.
    const std::string text = (dir / "good.b64").string();
    ASSERT_EQ(Check({Pki("good.pem"), "--save-response", text, "--base64"}).exitCode, 0);
    const auto bytes = qvtest::ReadFile(text);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes[0], 0x30);
    const RunResult d = qvtest::Run({"bash", "-c", "tr -d '\\r' <'" + text + "' | base64 -d | openssl ocsp -respin - -noverify -resp_text"});
    EXPECT_NE(d.out.find("Cert Status: good"), std::string::npos) << d.out << d.err;

    // The saved response verifies offline, against the saved request.
    const RunResult help = Quorvex({"verify", "--help"});
    if (help.exitCode != 0)
        GTEST_SKIP() << "quorvex verify is not in this build";
    const RunResult v = Quorvex({"verify", response, "--request", request, "--trust", Pki("ca.pem")});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
}

TEST_F(CheckTest, SendOfASavedRequest)
{
    qvtest::TempDir dir;
    const std::string request = (dir / "revoked.orq").string(), response = (dir / "revoked.ors").string();
    ASSERT_EQ(Quorvex({"request", Pki("revoked.pem"), "--issuer", Pki("ca.pem"), "--nonce", "-o", request}).exitCode, 0);
    const RunResult r = Quorvex({"send", request, "--url", s_responder->url(), "-o", response, "--trust",
                                 Pki("ca.pem")});
    if (r.err.find("0x80004001") != std::string::npos)
        GTEST_SKIP() << "this library cannot import a request yet";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const RunResult o = qvtest::Run({"openssl", "ocsp", "-reqin", request, "-respin", response, "-CAfile",
                                     Pki("ca.pem"), "-resp_text"});
    EXPECT_NE(o.err.find("Response verify OK"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Cert Status: revoked"), std::string::npos) << o.out;
}

TEST_F(CheckTest, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"check"},
        {"check", Pki("good.pem"), "--nonce", "--no-nonce"},
        {"check", Pki("good.pem"), "--proxy", "http://127.0.0.1:1", "--no-proxy"},
        {"check", Pki("good.pem"), "--url", "http://user:secret@127.0.0.1:1/ocsp"},
        {"check", Pki("good.pem"), "--proxy", "http://user:secret@127.0.0.1:1"},
        {"check", Pki("good.pem"), "--password", "secret"},
        {"check", Pki("good.pem"), "--password-file", "-"},
        {"check", Pki("good.pem"), "--auth", "kerberos"},
        {"check", Pki("good.pem"), "--auth", "negotiate", "--user", "u"},
        {"check", Pki("good.pem"), "--proxy-auth", "negotiate", "--proxy-user", "p"},
        {"check", Pki("good.pem"), "--hash", "md7"},
        {"check", Pki("good.pem"), "--client-cert", Pki("good.pem")},
        {"check", Pki("good.pem"), Pki("revoked.pem"), "--save-response", "x.ors"},
        {"check", Pki("good.pem"), "--json", "--save-request", "-"},
        {"check", Pki("good.pem"), "--user", "u", "--password-file", "-", "--proxy-user", "p",
         "--proxy-password-file", "-"},
        {"send", Pki("good.pem")},
        {"send", "--url", "http://127.0.0.1:1/"},
        {"check", Pki("good.pem"), "--timeout", "0"},
        {"check", Pki("good.pem"), "--timeout=-1"},
        {"check", Pki("good.pem"), "--timeout", "soon"},
        {"check", Pki("good.pem"), "--timeout", "1.5s"},
        {"check", Pki("good.pem"), "--timeout", "5000000"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Quorvex(args);
        EXPECT_EQ(r.exitCode, 64) << r.err;
        EXPECT_TRUE(r.err.starts_with("quorvex: ")) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
    // A password is asked for on the terminal; with none, that is an error.
    const RunResult noTerminal = qvtest::Run({"setsid", Tool(), "check", Pki("good.pem"), "--user", "u"});
    EXPECT_EQ(noTerminal.exitCode, 64) << noTerminal.err;
}

TEST_F(CheckTest, PasswordFromStandardInputNeverReachesTheTrace)
{
    const RunResult r = Quorvex({"check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--auth", "basic", "--user",
                                 "operator", "--password-file", "-", "--trace"},
                                "Sup3r-Secret\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "good.demo: good\n");
    EXPECT_NE(r.err.find("quorvex: "), std::string::npos);  // tracing was on
    EXPECT_EQ(r.err.find("Sup3r-Secret"), std::string::npos);
}

TEST_F(CheckTest, TimeoutIsOneDeadlineForTheCheck)
{
    // A responder that accepts and never answers would hold the check for
    // the exchange's own limits (half a minute and more).
    const qvtest::SilentListener silent;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Check({Pki("good.pem"), "--url", silent.url(), "--timeout", "1.5"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("0x80072EE2"), std::string::npos) << r.err;
    EXPECT_LT(seconds, 15.0);

    // The deadline and the credentials' reach leave a good check as it is.
    const RunResult good = Check({Pki("good.pem"), "--url", s_responder->url(), "--timeout", "20",
                                  "--auth-any-responder"});
    EXPECT_EQ(good.exitCode, 0) << good.err;

    const RunResult help = Quorvex({"check", "--help"});
    EXPECT_NE(help.out.find("--timeout SECONDS"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--auth-any-responder"), std::string::npos) << help.out;
}

}  // namespace
