// quorvex check and quorvex send against a real openssl responder on
// loopback: verdicts and exit status, the JSON object, the saved messages
// read back by openssl and by `quorvex verify`, usage errors and secrets.
#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "refused_policy.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using qvtest::DemoResponder;
using qvtest::RunResult;

class CheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = std::make_unique<qvtest::TempDir>();
        qvtest::UseToolEnvironment(s_home->path());
        s_responder = std::make_unique<DemoResponder>();
        s_rogue = std::make_unique<DemoResponder>("rogue-responder", s_responder.get());
    }
    static void TearDownTestSuite()
    {
        s_rogue.reset();
        s_responder.reset();
        s_home.reset();
    }

    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }

    static RunResult Quorvex(std::vector<std::string> args, const std::string& input = {})
    {
        return qvtest::RunTool(std::move(args), input);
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
        {"good.pem", false, 0, "^good\\.demo: good\n"},
        {"good.pem", true, 0, "^good\\.demo: good\n"},
        {"revoked.pem", false, 1, "^revoked\\.demo: revoked \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ, keyCompromise\\)\n"},
        {"unknown.pem", false, 2, "^unknown\\.demo: unknown\n"},
    };
    // Under each verdict line, what the answer rests on.
    const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
    const std::regex details("\n  thisUpdate " + time + ", nextUpdate " + time + ", producedAt " + time +
                             ", responder O=Quorvex Demo, CN=Quorvex Demo OCSP Responder\n$");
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
        EXPECT_TRUE(std::regex_search(r.out, details)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CheckTest, SeveralCertificatesRevokedThenFailedThenUnknown)
{
    // A certificate of the demo CA whose responder (its AIA) listens on no
    // port: its check fails.
    qvtest::TempDir dir;
    const std::string dead = (dir / "dead.pem").string();
    const std::string aia =
        "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/ocsp";
    const RunResult made = qvtest::Run({"openssl", "req", "-new", "-x509", "-key", Pki("unknown.key"), "-CA",
                                        Pki("ca.pem"), "-CAkey", Pki("ca.key"), "-subj", "/CN=dead.demo",
                                        "-set_serial", "0x1778", "-days", "2", "-addext", aia, "-out", dead});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const struct {
        std::vector<std::string> certs;
        int exitCode;
    } cases[] = {
        {{Pki("revoked.pem"), dead}, 1},
        {{dead, Pki("revoked.pem")}, 1},
        {{Pki("unknown.pem"), dead}, 3},
        {{dead, Pki("unknown.pem"), Pki("good.pem")}, 3},
        {{Pki("good.pem"), Pki("unknown.pem")}, 2},
        {{Pki("unknown.pem"), dead, Pki("good.pem"), Pki("revoked.pem")}, 1},
        {{Pki("good.pem"), Pki("good.pem")}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& cert : c.certs)
            shown += std::filesystem::path(cert).filename().string() + " ";
        SCOPED_TRACE(shown);
        for (const bool json : {false, true}) {
            std::vector<std::string> args = c.certs;
            if (json)
                args.push_back("--json");
            const RunResult r = Check(args);
            EXPECT_EQ(r.exitCode, c.exitCode) << (json ? "--json " : "") << r.out << r.err;
        }
    }
}

// Every certificate of a CERT file counts: a file of unrelated certificates
// gives each its verdict; a leaf followed by its issuers (as servers keep
// them) is a chain, whose leaf is checked and whose other certificates help
// find the issuer; an --issuer file of several certificates gives the leaf
// the one that issued it.
TEST_F(CheckTest, EveryCertificateOfAFileCounts)
{
    qvtest::TempDir dir;
    const auto text = [](const std::string& path) {
        const auto bytes = qvtest::ReadFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string two = (dir / "two.pem").string();
    qvtest::WriteFile(two, text(Pki("good.pem")) + text(Pki("revoked.pem")));
    const std::string chain = (dir / "chain.pem").string();
    qvtest::WriteFile(chain, text(Pki("good.pem")) + text(Pki("ca.pem")));
    const std::string noIssuer = (dir / "no-issuer.pem").string();
    qvtest::WriteFile(noIssuer, text(Pki("rogue-ca.pem")) + text(Pki("responder.pem")));

    const RunResult both = Check({two});
    EXPECT_EQ(both.exitCode, 1) << both.err;
    EXPECT_TRUE(std::regex_search(both.out, std::regex("^good\\.demo: good\n(  .*\n)?revoked\\.demo: revoked ")))
        << both.out;

    const RunResult leaf = Check({chain});
    EXPECT_EQ(leaf.exitCode, 0) << leaf.err;
    EXPECT_TRUE(leaf.out.starts_with("good.demo: good\n")) << leaf.out;
    EXPECT_EQ(leaf.out.find("Quorvex Demo CA"), std::string::npos) << leaf.out;

    // Without --trust the issuer is found in the chain only: the check gets
    // as far as the CA's trust, where the lone leaf stops at its issuer.
    const RunResult untrusted = Quorvex({"check", chain});
    EXPECT_EQ(untrusted.exitCode, 3);
    EXPECT_EQ(untrusted.err.find("0x8009100E"), std::string::npos) << untrusted.err;
    const RunResult lone = Quorvex({"check", Pki("good.pem")});
    EXPECT_EQ(lone.exitCode, 3);
    EXPECT_TRUE(std::regex_match(lone.err, std::regex("quorvex: .*good\\.pem: its issuer's certificate was not "
                                                      "found \\(give it with --issuer FILE, .*\\): 0x8009100E: .+\n")))
        << lone.err;

    const RunResult picked = Check({Pki("good.pem"), "--issuer", chain});
    EXPECT_EQ(picked.exitCode, 0) << picked.err;
    const RunResult none = Check({Pki("good.pem"), "--issuer", noIssuer});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_TRUE(std::regex_search(none.err, std::regex("^quorvex: .*no-issuer\\.pem: not the issuer of .*good\\.pem ")))
        << none.err;
}

// A CERT that cannot be read is one failed check among the others: its
// error stands on one line naming the file (or in the JSON object), the
// others are still checked, and the run's status follows revoked, failed,
// unknown.
TEST_F(CheckTest, AnUnreadableCertificateIsOneFailedCheck)
{
    qvtest::TempDir dir;
    const std::string missing = (dir / "missing.pem").string();
    const struct {
        std::vector<std::string> certs;
        int exitCode;
    } cases[] = {
        {{Pki("good.pem"), missing, Pki("revoked.pem")}, 1},
        {{Pki("unknown.pem"), missing}, 3},
        {{missing}, 3},
    };
    const std::string error = "missing\\.pem: 0x80070002: [^\"\n]+";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.certs.size()) + " certificates");
        const RunResult text = Check(c.certs);
        EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
        EXPECT_TRUE(std::regex_match(text.err, std::regex("quorvex: .*" + error + "\n"))) << text.err;
        EXPECT_EQ(text.out.find("good.demo: good") != std::string::npos, c.certs.front() == Pki("good.pem"));

        auto args = c.certs;
        args.push_back("--json");
        const RunResult json = Check(args);
        EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
        EXPECT_EQ(json.err, "");
        EXPECT_TRUE(std::regex_search(json.out, std::regex("\\{\"name\":\"[^\"]*missing\\.pem\",\"serial\":null,"
                                                           "\"status\":\"none\",[^{}]*\"verdict\":\"0x80070002\""
                                                           "[^{}]*\"error\":\"[^\"]*" + error + "\"\\}")))
            << json.out;
        const std::regex status("\"status\":");
        const auto results =
            std::distance(std::sregex_iterator(json.out.begin(), json.out.end(), status), std::sregex_iterator());
        EXPECT_EQ(results, static_cast<long>(c.certs.size())) << json.out;
    }

    // With several certificates, a certificate's name and its error stand
    // on one line.
    const unsigned closed = qvtest::FreeLoopbackPort();
    const RunResult failed =
        Check({Pki("good.pem"), Pki("revoked.pem"), "--url", "http://127.0.0.1:" + std::to_string(closed) + "/ocsp"});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_TRUE(std::regex_match(failed.err, std::regex("quorvex: good\\.demo: 0x[0-9A-F]{8}: [^\n]+\n"
                                                        "quorvex: revoked\\.demo: 0x[0-9A-F]{8}: [^\n]+\n")))
        << failed.err;
}

TEST_F(CheckTest, AnAnswerForAnotherCertificateIsNoStatus)
{
    // A responder that answers every request with the real responder's
    // answer for revoked.demo: well signed, but about another certificate.
    qvtest::TempDir dir;
    const std::string saved = (dir / "revoked.ors").string();
    ASSERT_EQ(Check({Pki("revoked.pem"), "--no-nonce", "--save-response", saved}).exitCode, 1);
    const auto bytes = qvtest::ReadFile(saved);
    ASSERT_FALSE(bytes.empty());
    qvtest::LoopbackHttpServer other([&bytes](int fd, const qvtest::HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return false;
    });
    const RunResult r = Check({Pki("good.pem"), "--no-nonce", "--url", other.url("/ocsp")});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("quorvex: 0xC2110125: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("revoked"), std::string::npos) << r.out;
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
    const std::vector<std::string> check{qvtest::ToolPath(), "check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--url",
                                         s_responder->url()};
    auto with = [&](std::vector<std::string> pre, std::vector<std::string> post) {
        pre.insert(pre.end(), check.begin(), check.end());
        pre.insert(pre.end(), post.begin(), post.end());
        return qvtest::Run(pre, 60);
    };
    const RunResult viaProxy = with({}, {"--proxy", deadProxy});
    EXPECT_EQ(viaProxy.exitCode, 3) << viaProxy.out;
    // One line naming both ends.
    EXPECT_TRUE(std::regex_match(viaProxy.err, std::regex("quorvex: 0x80072EFD: [^\n]+ \\(responder " +
                                                          s_responder->url() + ", through the proxy " + deadProxy +
                                                          "\\)\n")))
        << viaProxy.err;
    const RunResult direct = with({"env", "http_proxy=" + deadProxy, "HTTP_PROXY=" + deadProxy}, {"--no-proxy"});
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_TRUE(direct.out.starts_with("good.demo: good\n")) << direct.out;
}

// A command-line run is over in a moment: it arms no watch (an inotify
// instance, whose release at exit waits for the kernel), neither with one
// certificate nor with four, which look at the hives and stores many times.
TEST_F(CheckTest, ARunArmsNoWatch)
{
    if (qvtest::Run({"strace", "-V"}).exitCode != 0)
        GTEST_SKIP() << "no strace to see the system calls";
    qvtest::TempDir dir;
    const std::string trace = (dir / "calls").string();
    const std::vector<std::vector<std::string>> runs{
        {"good.pem"}, {"good.pem", "revoked.pem", "unknown.pem", "good.pem"}};
    // LeakSanitizer cannot run under ptrace; the other tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") +
                                    "detect_leaks=0";
    for (const auto& certs : runs) {
        std::vector<std::string> args{"env", noLeakCheck, "strace", "-f", "-qq", "-e",
                                      "trace=inotify_init,inotify_init1", "-o", trace, qvtest::ToolPath(), "check"};
        for (const auto& c : certs)
            args.push_back(Pki(c));
        args.insert(args.end(), {"--trust", Pki("ca.pem")});
        const RunResult r = qvtest::Run(args, 60);
        SCOPED_TRACE(std::to_string(certs.size()) + " certificates");
        EXPECT_EQ(r.exitCode, certs.size() == 1 ? 0 : 1) << r.err;
        const auto calls = qvtest::ReadFile(trace);
        EXPECT_EQ(std::string(calls.begin(), calls.end()).find("inotify_init"), std::string::npos)
            << std::string(calls.begin(), calls.end());
    }
}

TEST_F(CheckTest, JsonObject)
{
    const RunResult r = Check({Pki("good.pem"), Pki("revoked.pem"), Pki("unknown.pem"), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string url = s_responder->url();
    const std::string time = "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"";
    // What the answer rests on: its times and its responder.
    const std::string details = "\"thisUpdate\":" + time + ",\"nextUpdate\":" + time + ",\"producedAt\":" + time +
                                ",\"responderName\":\"O=Quorvex Demo, CN=Quorvex Demo OCSP Responder\","
                                "\"responderSubject\":\"O=Quorvex Demo, CN=Quorvex Demo OCSP Responder\"\\}";
    const std::string good = "\\{\"name\":\"good\\.demo\",\"serial\":\"1001\",\"status\":\"good\","
                             "\"revocationTime\":null,\"reason\":null,\"reasonName\":null,\"verdict\":\"0x00000000\","
                             "[^{}]*" + details;
    const std::string revoked = "\\{\"name\":\"revoked\\.demo\",\"serial\":\"1002\",\"status\":\"revoked\","
                                "\"revocationTime\":" + time + ",\"reason\":1,\"reasonName\":\"keyCompromise\","
                                "\"verdict\":\"0xC2110126\",[^{}]*" + details;
    const std::string unknown = "\\{\"name\":\"unknown\\.demo\",\"serial\":\"1003\",\"status\":\"unknown\","
                                "\"revocationTime\":null,\"reason\":null,\"reasonName\":null,"
                                "\"verdict\":\"0xC2110127\",[^{}]*" + details;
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
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const RunResult o = qvtest::Run({"openssl", "ocsp", "-reqin", request, "-respin", response, "-CAfile",
                                     Pki("ca.pem"), "-resp_text"});
    EXPECT_NE(o.err.find("Response verify OK"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Cert Status: revoked"), std::string::npos) << o.out;

    // Without --url the policy's "DefaultOCSPURL" is the address; with
    // neither, nothing is tried.
    const std::vector<std::string> noUrl{"send", request, "-o", response, "--trust", Pki("ca.pem")};
    const RunResult refused = Quorvex(noUrl);
    EXPECT_EQ(refused.exitCode, 64) << refused.err;
    EXPECT_NE(refused.err.find("\"DefaultOCSPURL\" is not set"), std::string::npos) << refused.err;
    const auto hive = s_home->path() / "config" / "quorvex" / "user.reg";
    std::filesystem::create_directories(hive.parent_path());
    qvtest::WriteFile(hive, "Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n"
                            "\"DefaultOCSPURL\"=\"" + s_responder->url() + "\"\r\n");
    const RunResult byPolicy = Quorvex(noUrl);
    std::filesystem::remove(hive);
    EXPECT_EQ(byPolicy.exitCode, 1) << byPolicy.err;

    // A proxy nobody listens on: the error's line names both ends.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort());
    const RunResult viaProxy = Quorvex({"send", request, "--url", s_responder->url(), "-o", response, "--proxy",
                                        deadProxy, "--trust", Pki("ca.pem")});
    EXPECT_EQ(viaProxy.exitCode, 3);
    EXPECT_TRUE(std::regex_match(viaProxy.err, std::regex("quorvex: 0x80072EFD: [^\n]+ \\(responder " +
                                                          s_responder->url() + ", through the proxy " + deadProxy +
                                                          "\\)\n")))
        << viaProxy.err;
}

TEST_F(CheckTest, SendGivesEachCertificateItsOwnVerdict)
{
    qvtest::TempDir dir;
    const std::string request = (dir / "three.orq").string(), response = (dir / "three.ors").string();
    ASSERT_EQ(Quorvex({"request", Pki("unknown.pem"), Pki("good.pem"), Pki("revoked.pem"), "--issuer", Pki("ca.pem"),
                       "-o", request})
                  .exitCode,
              0);
    const RunResult r = Quorvex({"send", request, "--url", s_responder->url(), "-o", response, "--trust",
                                 Pki("ca.pem"), "--json"});
    // The revocation decides the run, though the unknown status comes first.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const char* result : {"\"serial\":\"1003\",\"status\":\"unknown\",[^}]*\"verdict\":\"0xC2110127\"",
                               "\"serial\":\"1001\",\"status\":\"good\",[^}]*\"verdict\":\"0x00000000\"",
                               "\"serial\":\"1002\",\"status\":\"revoked\",[^}]*\"verdict\":\"0xC2110126\"",
                               "\\],\"verdict\":\"0xC2110126\""})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(result))) << result << "\n" << r.out;

    // A response rejected as a whole gives every certificate that verdict.
    const RunResult rogue = Quorvex({"send", request, "--url", s_rogue->url(), "-o", response, "--trust",
                                     Pki("ca.pem"), "--trust", Pki("rogue-ca.pem"), "--json"});
    EXPECT_EQ(rogue.exitCode, 3) << rogue.err;
    const std::regex verdict("\"verdict\":\"(0x[0-9A-F]{8})\"");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(rogue.out.begin(), rogue.out.end(), verdict); it != std::sregex_iterator();
         ++it)
        seen.push_back((*it)[1]);
    ASSERT_EQ(seen.size(), 4u) << rogue.out;
    for (const std::string& v : seen) {
        EXPECT_EQ(v, seen.front());
        EXPECT_NE(v, "0x00000000");
    }
}

TEST_F(CheckTest, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"check"},
        {"check", Pki("good.pem"), "--nonce", "--no-nonce"},
        {"check", Pki("good.pem"), "--proxy", "http://127.0.0.1:1", "--no-proxy"},
        {"check", Pki("good.pem"), "--url", "http://user:secret@127.0.0.1:1/ocsp"},
        {"check", Pki("good.pem"), "--proxy", "http://user:secret@127.0.0.1:1"},
        // The password guard reads the address as the HTTP stack does:
        // a percent-encoded colon, fewer slashes, no scheme at all.
        {"check", Pki("good.pem"), "--url", "http://user%3Asecret@127.0.0.1:1/ocsp"},
        {"check", Pki("good.pem"), "--url", "http:/user:secret@127.0.0.1:1/ocsp"},
        {"check", Pki("good.pem"), "--url", "user:secret@127.0.0.1:1/ocsp"},
        {"check", Pki("good.pem"), "--proxy", "http://user%3asecret@127.0.0.1:1"},
        {"check", Pki("good.pem"), "--password", "secret"},
        {"check", Pki("good.pem"), "--password-file", "-"},
        {"check", Pki("good.pem"), "--auth", "kerberos"},
        {"check", Pki("good.pem"), "--auth", "negotiate", "--user", "u"},
        {"check", Pki("good.pem"), "--proxy-auth", "negotiate", "--proxy-user", "p"},
        {"check", Pki("good.pem"), "--hash", "md7"},
        {"check", Pki("good.pem"), "--client-cert", Pki("good.pem")},
        {"check", Pki("good.pem"), Pki("revoked.pem"), "--save-response", "x.ors"},
        {"check", Pki("good.pem"), "--json", "--save-request", "-"},
        // Text mode writes its verdict lines to standard output too.
        {"check", Pki("good.pem"), "--save-request", "-"},
        {"check", Pki("good.pem"), "--save-response", "-", "--base64"},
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
    const RunResult noTerminal = qvtest::Run({"setsid", qvtest::ToolPath(), "check", Pki("good.pem"), "--user", "u"});
    EXPECT_EQ(noTerminal.exitCode, 64) << noTerminal.err;
}

TEST_F(CheckTest, PasswordFromStandardInputNeverReachesTheTrace)
{
    const RunResult r = Quorvex({"check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--auth", "basic", "--user",
                                 "operator", "--password-file", "-", "--trace"},
                                "Sup3r-Secret\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("good.demo: good\n")) << r.out;
    EXPECT_NE(r.err.find("VKTrace"), std::string::npos) << r.err;  // tracing was on
    EXPECT_EQ(r.err.find("Sup3r-Secret"), std::string::npos);
}

// A policy value the library refuses fails the check, and the error line says
// which value, as `policy` and `request` do.
TEST_F(CheckTest, RefusedPolicyValueIsExplained)
{
    const auto hive = s_home->path() / "config" / "quorvex" / "user.reg";
    std::filesystem::create_directories(hive.parent_path());
    for (const auto& c : tooltest::kRefusedPolicies) {
        SCOPED_TRACE(c.policy);
        qvtest::WriteFile(hive, std::string("Windows Registry Editor Version 5.00\n\n"
                                            "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n") +
                                    c.policy);
        const RunResult r = Check({Pki("good.pem"), "--nonce"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, tooltest::RefusedPolicyLine(c))) << r.err;
    }
    std::filesystem::remove(hive);
}

// One check's trace reads in a screen: each line marked as trace, no
// error among them, the policy values' loading left for a second --trace.
TEST_F(CheckTest, TraceOfOneCheck)
{
    const RunResult one = Check({Pki("good.pem"), "--trace"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(std::regex_match(one.err, std::regex("(libquorvex\\.so\\.0: VKTraceGeneral: [^\n]*\n)+"))) << one.err;
    EXPECT_LE(std::count(one.err.begin(), one.err.end(), '\n'), 50) << one.err;
    EXPECT_EQ(one.err.find("Loading policy"), std::string::npos) << one.err;
    const RunResult two = Check({Pki("good.pem"), "--trace", "--trace"});
    EXPECT_EQ(two.exitCode, 0) << two.err;
    EXPECT_NE(two.err.find("Loading policy \"DefaultOCSPURL\""), std::string::npos) << two.err;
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
