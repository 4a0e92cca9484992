// quorvex check and quorvex verify over a GOST R 34.10-2012 PKI, against the
// real `openssl ocsp` responder signing with GOST 2012 over Streebog-256 and
// Streebog-512 (the GOST engine loaded through a configuration file), behind
// a loopback server that also serves the PKI's CRLs.
#include "support/http_servers.h"
#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::RunResult;

// Runs the tool against a live GOST responder. The suite's setup starts a loopback server, has a
// script make the PKI with that server's address, and writes the engine configuration. Requests
// reach Answer, which serves a CRL from the PKI folder or has openssl sign an OCSP response. A
// test picks the responder through s_use512 before it starts the tool, since the answer is made
// while the tool runs; the saved response is then verified in a further run. The folder, the
// server and the setup's result are shared by the whole suite.
class Gost2012Tool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<qvtest::TempDir>();
        qvtest::UseToolEnvironment(s_dir->path());
        // The server starts before the PKI is made, because the script takes its URL as an
        // argument. Answer uses s_dir, so the folder has to exist first.
        s_server = std::make_unique<qvtest::LoopbackHttpServer>(&Answer);
        const auto r = qvtest::Run({"bash", (qvtest::SourceDir() / "tests/pki/make-gost2012-pki.sh").string(),
                                    Pki().string(), s_server->url("")},
                                   120);
        // The script's exit code 3 stands for a missing engine and leads to skipped tests; any
        // other code but 0 is a failure, reported with the script's error output.
        s_noEngine = r.exitCode == 3;
        s_made = r.exitCode == 0;
        if (!s_made && !s_noEngine)
            FAIL() << r.err;
        std::ofstream(s_dir->path() / "engine.cnf")
            << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n";
    }
    static void TearDownTestSuite()
    {
        // The reverse of the setup's order: Answer reads files below s_dir, so the server goes
        // before the folder.
        s_server.reset();
        s_dir.reset();
    }
    void SetUp() override
    {
        // The skip comes before the assertion, since s_made is false in both cases: a missing
        // engine is no failure, a PKI that could not be made is.
        if (s_noEngine)
            GTEST_SKIP() << "the GOST engine is not installed (libengine-gost-openssl)";
        ASSERT_TRUE(s_made);
    }

    static std::filesystem::path Pki() { return s_dir->path() / "pki"; }
    static std::string Pki(const std::string& name) { return (Pki() / name).string(); }

    // The responder's answer (signed by the 256- or 512-bit responder with its
    // Streebog), or the CRL asked for.
    static bool Answer(int fd, const qvtest::HttpRequestSeen& request)
    {
        const std::string line = request.head.substr(0, request.head.find('\r'));
        // The spaces around the path make it match as the whole target of a line such as "GET
        // /crl/root.crl HTTP/1.1". crl + 1 drops the leading slash: joined with an absolute path,
        // Pki() would be discarded.
        for (const char* crl : {"/crl/inter.crl", "/crl/root.crl"})
            if (line.find(std::string(" ") + crl + " ") != std::string::npos) {
                qvtest::WriteResponse(fd, 200, "application/pkix-crl", qvtest::ReadFile(Pki() / (crl + 1)));
                return true;
            }
        qvtest::TempDir work;
        qvtest::WriteFile(work / "req.der", request.body);
        // Set by the test thread, read by the server's: one word, atomic.
        const std::string signer = s_use512.load() ? "g512" : "g256";
        // The engine is configured for this child alone, through env. The digest given to -rmd
        // must go with the signer's key: md_gost12_256 for g256, md_gost12_512 for g512. -nmin 10
        // puts the response's nextUpdate ten minutes ahead.
        const RunResult r = qvtest::Run(
            {"env", "OPENSSL_CONF=" + (s_dir->path() / "engine.cnf").string(), "openssl", "ocsp", "-index",
             Pki("index.txt"), "-CA", Pki("g512-inter.pem"), "-rsigner", Pki(signer + "-resp.pem"), "-rkey",
             Pki(signer + "-resp.key"), "-rmd", signer == "g256" ? "md_gost12_256" : "md_gost12_512", "-reqin",
             (work / "req.der").string(), "-respout", (work / "resp.der").string(), "-nmin", "10"},
            30);
        if (r.exitCode != 0) {
            qvtest::WriteResponse(fd, 500, "text/plain", std::vector<std::uint8_t>(r.err.begin(), r.err.end()));
            return false;
        }
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", qvtest::ReadFile(work / "resp.der"));
        return false;
    }

    static RunResult Quorvex(std::vector<std::string> args)
    {
        return qvtest::RunTool(std::move(args));
    }

    static inline std::unique_ptr<qvtest::TempDir> s_dir;
    static inline std::unique_ptr<qvtest::LoopbackHttpServer> s_server;
    static inline bool s_made = false, s_noEngine = false;
    static inline std::atomic<bool> s_use512{false};
};

TEST_F(Gost2012Tool, CheckOnlineAndVerifySaved)
{
    struct Case {
        const char* signer;  // g256: GOST 2012-256 over Streebog-256; g512: 512 over Streebog-512
        const char* cert;
        const char* hash;  // --hash, or null for the default
        int exitCode;
        const char* verdict;
    };
    // The signer, the certificate and the CertID hash vary independently: the second row asks
    // about g512-leaf with a Streebog-256 CertID and is answered by the 256-bit responder. A
    // revoked certificate ends in exit code 1, a good one in 0.
    const Case cases[] = {
        {"g256", "g256-leaf", nullptr, 0, "g256-leaf.test: good\n"},
        {"g256", "g512-leaf", "streebog256", 0, "g512-leaf.test: good\n"},
        {"g256", "g256-revoked", "streebog512", 1, "g256-revoked.test: revoked"},
        {"g512", "g256-leaf", "streebog512", 0, "g256-leaf.test: good\n"},
        {"g512", "g512-leaf", nullptr, 0, "g512-leaf.test: good\n"},
        {"g512", "g256-revoked", nullptr, 1, "g256-revoked.test: revoked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " " + c.cert + " " + (c.hash ? c.hash : "default"));
        s_use512 = std::string(c.signer) == "g512";
        const std::string saved = (s_dir->path() / (std::string(c.signer) + "-" + c.cert + ".ors")).string();
        const std::string request = (s_dir->path() / (std::string(c.signer) + "-" + c.cert + ".orq")).string();
        std::vector<std::string> args = {"check",           Pki(std::string(c.cert) + ".pem"),
                                         "--trust",         Pki("g256-root.pem"),
                                         "--store",         Pki("g512-inter.pem"),
                                         "--save-response", saved,
                                         "--save-request",  request};
        if (c.hash)
            args.insert(args.end(), {"--hash", c.hash});
        const RunResult checked = Quorvex(args);
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.err;
        // rfind from position 0 is a prefix test. The revoked verdicts stop short of the line's
        // end, so text after the word is accepted.
        EXPECT_EQ(checked.out.rfind(c.verdict, 0), 0u) << checked.out << checked.err;

        // The saved answer verifies offline as it did online, against the
        // request it answered (whose CertIDs carry the hash asked for).
        const RunResult verified = Quorvex({"verify", saved, "--request", request, "--trust", Pki("g256-root.pem"),
                                            "--store", Pki("g512-inter.pem")});
        EXPECT_EQ(verified.exitCode, c.exitCode) << verified.out << verified.err;
    }
}

// Without the engine the algorithms are unknown: the verification fails with
// NTE_BAD_ALGID and the trace says which package brings them.
TEST_F(Gost2012Tool, WithoutTheEngine)
{
    // The choice of responder outlives a test: the table above ends on g512.
    s_use512 = false;
    const std::string saved = (s_dir->path() / "no-engine.ors").string();
    const RunResult checked = Quorvex({"check", Pki("g256-leaf.pem"), "--trust", Pki("g256-root.pem"), "--store",
                                       Pki("g512-inter.pem"), "--save-response", saved});
    ASSERT_EQ(checked.exitCode, 0) << checked.err;

    // OPENSSL_ENGINES names a folder this suite doesn't create, so the engine can't be loaded from
    // it. The response was fetched before with the engine in reach, which leaves the verification
    // as the step that fails.
    const RunResult verified = qvtest::Run({"env", "OPENSSL_ENGINES=" + (s_dir->path() / "no-engines").string(), qvtest::ToolPath(),
                                            "verify", saved, "--cert", Pki("g256-leaf.pem"), "--issuer",
                                            Pki("g512-inter.pem"), "--trust", Pki("g256-root.pem"), "--store",
                                            Pki("g512-inter.pem"), "--trace"},
                                           60);
    EXPECT_EQ(verified.exitCode, 3) << verified.out;
    EXPECT_NE(verified.err.find("0x80090008"), std::string::npos) << verified.err;
    EXPECT_NE(verified.err.find("libengine-gost-openssl"), std::string::npos) << verified.err;

    // Making a request fails in the same way when its CertID hash comes from the engine; here
    // rsa-root is both the certificate and its issuer.
    const RunResult request = qvtest::Run({"env", "OPENSSL_ENGINES=" + (s_dir->path() / "no-engines").string(), qvtest::ToolPath(),
                                           "request", Pki("rsa-root.pem"), "--issuer", Pki("rsa-root.pem"), "--hash",
                                           "streebog256", "--trace", "-o", (s_dir->path() / "none.orq").string()},
                                          60);
    EXPECT_EQ(request.exitCode, 3) << request.out;
    EXPECT_NE(request.err.find("0x80090008"), std::string::npos) << request.err;
    EXPECT_NE(request.err.find("libengine-gost-openssl"), std::string::npos) << request.err;
}

}  // namespace
