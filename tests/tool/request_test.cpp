// quorvex request: the requests it writes, against openssl, and its errors.
#include "support/pki.h"
#include "support/test_support.h"

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Tool() { return (qvtest::BinaryDir() / "bin" / "quorvex").string(); }

std::string Pki(const std::string& name) { return qvtest::TestPki().path(name).string(); }

qvtest::RunResult Quorvex(std::vector<std::string> args)
{
    args.insert(args.begin(), Tool());
    return qvtest::Run(args, 30);
}

// The tool reads the user hive from XDG_CONFIG_HOME: point it at a folder
// of the test's own, and English texts.
class ToolEnvironment {
public:
    ToolEnvironment()
    {
        Save("XDG_CONFIG_HOME");
        Save("XDG_DATA_HOME");
        Save("LANGUAGE");
        Save("LC_ALL");
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("LANGUAGE", "en", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    ~ToolEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void UserPolicy(const std::string& values)
    {
        std::filesystem::create_directories(m_dir / "config" / "quorvex");
        qvtest::WriteFile(m_dir / "config" / "quorvex" / "user.reg",
                          "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n" +
                              values);
    }
    std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }

private:
    void Save(const std::string& name)
    {
        const char* v = std::getenv(name.c_str());
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    qvtest::TempDir m_dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

std::vector<unsigned char> OpenSslRequest(const std::vector<std::string>& certs, const std::string& digest,
                                          const std::filesystem::path& out)
{
    std::vector<std::string> argv = {"openssl", "ocsp", "-no_nonce", "-issuer", Pki("intermediate-ca.pem")};
    if (!digest.empty())
        argv.push_back("-" + digest);
    for (const auto& c : certs) {
        argv.push_back("-cert");
        argv.push_back(Pki(c));
    }
    argv.push_back("-reqout");
    argv.push_back(out.string());
    const auto r = qvtest::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qvtest::ReadFile(out);
}

std::string OpenSslText(const std::filesystem::path& request)
{
    const auto r = qvtest::Run({"openssl", "ocsp", "-reqin", request.string(), "-req_text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(ToolRequest, WritesTheRequestOpenSslWouldWrite)
{
    ToolEnvironment env;
    struct Case {
        const char* name;
        std::vector<std::string> certs;
        std::vector<std::string> options;
        const char* digest;
    };
    const Case cases[] = {
        {"one certificate, issuer given", {"leaf-rsa.pem"}, {"--issuer", Pki("intermediate-ca.pem")}, ""},
        {"DER input, SHA-256", {"leaf-ec.der"}, {"--issuer", Pki("intermediate-ca.der"), "--hash", "sha256"}, "sha256"},
        {"a dotted hash OID", {"leaf-ec.der"}, {"--issuer", Pki("intermediate-ca.der"), "--hash=2.16.840.1.101.3.4.2.1"},
         "sha256"},
        {"three certificates in order",
         {"leaf-rsa.pem", "leaf-revoked.der", "leaf-ec.pem"}, {"--issuer", Pki("intermediate-ca.pem")}, ""},
        {"issuers found through --store and --trust",
         {"leaf-rsa.pem", "leaf-ec.pem"}, {"--store", Pki("intermediate-ca.pem"), "--trust", Pki("root-ca.pem")}, ""},
        {"issuers found through --store alone", {"leaf-revoked.pem"}, {"--store", Pki("chain.pem")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"request"};
        for (const auto& cert : c.certs)
            args.push_back(Pki(cert));
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--no-nonce", "-o", (env / "ours.der").string()});
        const auto r = Quorvex(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(qvtest::ReadFile(env / "ours.der"), OpenSslRequest(c.certs, c.digest, env / "theirs.der"));
    }
}

TEST(ToolRequest, ExtensionsOnRequest)
{
    ToolEnvironment env;
    const auto r = Quorvex({"request", Pki("leaf-rsa.pem"), Pki("leaf-revoked.pem"), "--issuer",
                            Pki("intermediate-ca.pem"), "--nonce", "--acceptable-responses", "--service-locator",
                            "--crl-locator", "-o", (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = OpenSslText(env / "r.der");
    const std::regex each("Certificate ID:[^]*1\\.2\\.643\\.2\\.2\\.47\\.2:[^]*OCSP Service Locator:");
    const std::regex locator("OCSP Service Locator:");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), locator), std::sregex_iterator()), 2)
        << text;
    EXPECT_TRUE(std::regex_search(text, each)) << text;
    EXPECT_NE(text.find("OCSP Nonce:"), std::string::npos) << text;
    EXPECT_NE(text.find("Basic OCSP Response"), std::string::npos) << text;
}

TEST(ToolRequest, DefaultsComeFromPolicy)
{
    ToolEnvironment env;
    if (std::filesystem::exists("/etc/quorvex/machine.reg"))
        GTEST_SKIP() << "this machine has a machine policy of its own";
    env.UserPolicy("\"UseNonceByDefault\"=dword:00000000\n\"UseAcceptRespByDefault\"=dword:00000001\n"
                   "\"CertIDHashAlg\"=\"2.16.840.1.101.3.4.2.1 SHA-256\"\n");
    auto r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "-o",
                      (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string text = OpenSslText(env / "r.der");
    EXPECT_EQ(text.find("OCSP Nonce"), std::string::npos) << text;
    EXPECT_NE(text.find("Acceptable OCSP Responses"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
    // Options win over the policy's defaults.
    r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--nonce",
                 "--no-acceptable-responses", "--hash", "sha1", "-o", (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    text = OpenSslText(env / "r.der");
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;
    EXPECT_EQ(text.find("Acceptable OCSP Responses"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha1"), std::string::npos) << text;
}

TEST(ToolRequest, Base64Form)
{
    ToolEnvironment env;
    const std::vector<std::string> common = {"request", Pki("leaf-rsa.pem"), Pki("leaf-ec.pem"), Pki("leaf-revoked.pem"),
                                             "--issuer", Pki("intermediate-ca.pem"), "--no-nonce", "--service-locator"};
    auto args = common;
    args.insert(args.end(), {"-o", (env / "r.der").string()});
    ASSERT_EQ(Quorvex(args).exitCode, 0);
    args = common;
    args.insert(args.end(), {"--base64", "-o", (env / "r.b64").string()});
    ASSERT_EQ(Quorvex(args).exitCode, 0);

    const auto bytes = qvtest::ReadFile(env / "r.b64");
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), 'M');
    // Lines of 76 characters joined by CR LF, no line break at the end.
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        EXPECT_EQ(at - start, 76u);
    EXPECT_LE(text.size() - start, 76u);
    EXPECT_NE(text.back(), '\n');

    std::string joined;
    for (char ch : text)
        if (ch != '\r' && ch != '\n')
            joined += ch;
    qvtest::WriteFile(env / "joined.b64", joined + "\n");
    const auto r = qvtest::Run({"openssl", "base64", "-d", "-A", "-in", (env / "joined.b64").string(), "-out",
                                (env / "decoded.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvtest::ReadFile(env / "decoded.der"), qvtest::ReadFile(env / "r.der"));
}

TEST(ToolRequest, Errors)
{
    ToolEnvironment env;
    const std::string out = (env / "r.der").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        const char* err;  // regex over standard error
    };
    const Case cases[] = {
        {"no CRL distribution points", {"request", Pki("leaf-ec.pem"), "--issuer", Pki("intermediate-ca.pem"),
                                        "--crl-locator", "-o", out},
         3, "^quorvex: 0x80070002: The system cannot find the file specified\\.?\n$"},
        {"issuer not found", {"request", Pki("leaf-lone.pem"), "-o", out}, 3, "^quorvex: 0x8009100E: .+\n$"},
        {"missing certificate file", {"request", (env / "nothing.pem").string(), "-o", out}, 3,
         "^quorvex: 0x80070002: .+\n$"},
        {"no output", {"request", Pki("leaf-rsa.pem")}, 64, "-o FILE"},
        {"no certificate", {"request", "-o", out}, 64, "CERT"},
        {"nonce both ways", {"request", Pki("leaf-rsa.pem"), "--nonce", "--no-nonce", "-o", out}, 64, "exclude"},
        {"unknown hash", {"request", Pki("leaf-rsa.pem"), "--hash", "md17", "-o", out}, 64, "--hash"},
        {"unknown option", {"request", Pki("leaf-rsa.pem"), "--sign", "x", "-o", out}, 64, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        const auto r = Quorvex(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(ToolRequest, Help)
{
    const auto r = Quorvex({"request", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: quorvex request CERT... -o FILE"), std::string::npos) << r.out;
    const auto overview = Quorvex({"--help"});
    EXPECT_NE(overview.out.find("request"), std::string::npos);
}

}  // namespace
