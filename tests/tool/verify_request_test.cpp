// quorvex verify-request over requests signed by the real `openssl ocsp`:
// the verdict lines and the exit codes.
#include "support/test_support.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The requestor PKI and its signed requests, made once.
class RequestorFiles {
public:
    static const RequestorFiles& Get()
    {
        static std::once_flag once;
        static std::unique_ptr<RequestorFiles> files;
        std::call_once(once, [] { files = std::make_unique<RequestorFiles>(); });
        return *files;
    }
    RequestorFiles()
    {
        const auto script = qvtest::SourceDir() / "tests" / "pki" / "make-requestor-pki.sh";
        const auto r = qvtest::Run({"bash", script.string(), m_dir.path().string()}, 120);
        if (r.exitCode != 0)
            throw std::runtime_error(r.err);
    }
    std::string operator()(const std::string& name) const { return (m_dir.path() / name).string(); }

private:
    qvtest::TempDir m_dir;
};

class VerifyRequestTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::UseToolEnvironment(m_dir.path());
    }
    static qvtest::RunResult VerifyRequest(std::vector<std::string> args)
    {
        args.insert(args.begin(), {qvtest::ToolPath(), "verify-request"});
        return qvtest::Run(args, 60);
    }
    qvtest::TempDir m_dir;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(VerifyRequestTool, VerdictsAndExitCodes)
{
    const RequestorFiles& f = RequestorFiles::Get();
    const std::vector<std::string> judged = {"--store", f("bundle.pem"), "--trust", f("root.pem")};
    struct Case {
        std::string file;
        std::vector<std::string> options;
        int exit;
        std::vector<std::string> lines;
    } const cases[] = {
        {"signed.der", judged, 0,
         {"requestor: CN=req-good, O=Quorvex Requestors\n", "signature: 0x00000000", "request extensions: 0x00000000",
          "single request 0 extensions: 0x00000000", "chain: 0x00000000"}},
        {"signed-chain.der", judged, 0, {"chain: 0x00000000"}},
        {"signed-revoked.der", judged, 3, {"signature: 0x00000000", "chain: 0x80092010"}},
        // Without the CRLs the requestor's revocation cannot be checked.
        {"signed.der", {"--store", f("inter.pem"), "--trust", f("root.pem")}, 3, {"chain: 0x80092012"}},
        // The root known but not trusted, then not known at all.
        {"signed.der", {"--store", f("bundle.pem"), "--store", f("root.pem")}, 3, {"chain: 0x800B0109"}},
        {"signed.der", {"--store", f("bundle.pem")}, 3, {"chain: 0x800B010A"}},
        {"signed-nocerts.der", judged, 3, {"requestor: not found", "signature: 0x80092004", "chain: 0x80092004"}},
        {"signed-nocerts.der", {"--store", f("bundle.pem"), "--store", f("req-good.pem"), "--trust", f("root.pem")},
         0, {"requestor: CN=req-good", "chain: 0x00000000"}},
        {"unsigned.der", {}, 2, {"requestor: none", "signature: none", "request extensions: 0x00000000", "chain: none"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {f(c.file)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = VerifyRequest(args);
        SCOPED_TRACE(c.file + "\n" + r.out + r.err);
        EXPECT_EQ(c.exit, r.exitCode);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(Has(r.out, line)) << line;
    }
}

TEST_F(VerifyRequestTool, AlteredSignatureIsRefused)
{
    const RequestorFiles& f = RequestorFiles::Get();
    // The request's signature sits just before the carried certificate
    // (after it only the [0] and SEQUENCE OF headers of the list).
    auto der = qvtest::ReadFile(f("signed.der"));
    const auto cert = qvtest::ReadFile(f("req-good.der"));
    const std::size_t signatureEnd = der.size() - cert.size() - 8;
    der[signatureEnd - 8] ^= 0x01;
    const std::string path = (m_dir / "altered.der").string();
    qvtest::WriteFile(path, der);
    const auto r = VerifyRequest({path, "--store", f("bundle.pem"), "--trust", f("root.pem")});
    EXPECT_EQ(3, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signature: 0x80090006")) << r.out;
}

TEST_F(VerifyRequestTool, UsageAndUnreadableFiles)
{
    EXPECT_EQ(64, VerifyRequest({}).exitCode);
    EXPECT_EQ(64, VerifyRequest({"a", "b"}).exitCode);
    EXPECT_EQ(64, VerifyRequest({"a", "--bogus"}).exitCode);
    const auto help = VerifyRequest({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_TRUE(Has(help.out, "usage: quorvex verify-request REQUEST-FILE")) << help.out;
    const std::string garbage = (m_dir / "garbage.der").string();
    qvtest::WriteFile(garbage, std::string("not a request"));
    const auto r = VerifyRequest({garbage});
    EXPECT_EQ(3, r.exitCode);
    // The import's refusal names the file.
    EXPECT_TRUE(Has(r.err, "quorvex: " + garbage + ": 0x8009310B")) << r.err;
}

}  // namespace
