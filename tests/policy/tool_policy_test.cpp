// "quorvex policy": the program run on a user hive of the test's own.
#include "platform/registry/hive.h"

#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Runs the tool with XDG_CONFIG_HOME pointing at a folder holding `userHive`.
class ToolPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::filesystem::exists(Velkaro::Registry::MachineHivePath()))
            GTEST_SKIP() << "this machine has a machine policy hive; the expected sources would differ";
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old)
            m_saved = old;
        ::setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
        std::filesystem::create_directories(m_dir / "quorvex");
    }
    void TearDown() override
    {
        if (m_saved)
            ::setenv("XDG_CONFIG_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    qvtest::RunResult Policy(const std::string& userBody, std::vector<std::string> args = {})
    {
        qvtest::WriteFile(m_dir / "quorvex" / "user.reg",
                          "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n" +
                              userBody);
        args.insert(args.begin(), {(qvtest::BinaryDir() / "bin" / "quorvex").string(), "policy"});
        return qvtest::Run(args, 30);
    }

    qvtest::TempDir m_dir;
    std::optional<std::string> m_saved;
};

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST_F(ToolPolicy, ShowsEachValueWithItsSource)
{
    const auto r = Policy("\"NonceLength\"=dword:10\r\n\"DisableNonce\"=dword:1\r\n"
                          "\"DefaultOCSPURL\"=\"http://alice:s3cret@ocsp.example/\"\r\n"
                          "\"AllowedOCSPsSetted\"=dword:1\r\n\"AuthorizedOCSPsSetted\"=dword:1\r\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\AllowedOCSPs]\r\n"
                          "\"1\"=\"http://b/\"\r\n\"2\"=\"http://a/\"\r\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\AuthorizedOCSPs]\r\n"
                          "\"1\"=\"ab cd\"\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(HasLine(r.out, "machine hive: " + Velkaro::Registry::MachineHivePath() + " (absent)")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  NonceLength                user     16")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  DisableNonce               user     true")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  UseNonceByDefault          default  true")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  CertsToInclude             default  -1 (not set: a request signed by policy carries no certificates)")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  DefaultOCSPURL             user     \"http://ocsp.example/\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  AllowedOCSPs               user     in force: \"http://a/\" \"http://b/\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  DeniedOCSPs                default  not in force")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  AuthorizedOCSPs            user     in force: \"ABCD\"")) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

    // The trace and the listing show a value not set in one form.
    const auto traced = Policy("", {"--trace"});
    ASSERT_EQ(traced.exitCode, 0) << traced.err;
    EXPECT_NE(traced.err.find("Loading policy \"CertsToInclude\" succeeded (-1)."), std::string::npos) << traced.err;
    EXPECT_TRUE(HasLine(traced.out, "  CertsToInclude             default  -1 (not set: a request signed by policy "
                                    "carries no certificates)"))
        << traced.out;

    const auto json = Policy("\"NonceLength\"=dword:10\r\n", {"--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("{\"name\":\"NonceLength\",\"source\":\"user\",\"value\":16}"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"name\":\"AllowedProxies\",\"source\":\"default\",\"value\":{\"inForce\":false,"
                            "\"entries\":[]}}"),
              std::string::npos)
        << json.out;
}

TEST_F(ToolPolicy, UnreadablePolicyFailsWithTheReason)
{
    struct Case {
        std::string body;
        std::string err;
    };
    const Case cases[] = {
        {"\"NonceLength\"=hex:01,02\r\n", "quorvex: 0x8007000D: "},
        {"\"NonceLength\"=dword:10\r\n\"X\"=hex:1g\r\n",
         "quorvex: user hive " + (m_dir / "quorvex" / "user.reg").string() + ": line 5: bad hex byte \"g\""},
    };
    for (const auto& c : cases) {
        const auto r = Policy(c.body);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Policy("", {"extra"}).exitCode, 64);
}

// Hive texts reach the terminal escaped, and --json stays valid JSON
// whatever bytes the hive's path or values hold (read back with Python's
// strict parser).
TEST_F(ToolPolicy, OutputIsEscapedAndJsonAlwaysValid)
{
    const std::string body = "\"DefaultProxy\"=\"a\\\"b\\\\c\x1b[31m\"\r\n\"CertsToInclude\"=dword:3\r\n";
    auto r = Policy(body);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(HasLine(r.out, "  DefaultProxy               user     \"a\\\"b\\\\c\\x1b[31m\"")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  CertsToInclude             user     3 (the signer's certificate and its chain "
                               "without the root)"))
        << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    // A configuration folder whose name is not UTF-8.
    const auto odd = m_dir / "odd\xff\xfe";
    std::filesystem::create_directories(odd / "quorvex");
    ::setenv("XDG_CONFIG_HOME", odd.c_str(), 1);
    qvtest::WriteFile(odd / "quorvex" / "user.reg",
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n" + body);
    r = qvtest::Run({(qvtest::BinaryDir() / "bin" / "quorvex").string(), "policy", "--json"}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto parsed = qvtest::Run(
        {"python3", "-c",
         "import json,sys; d=json.loads(sys.stdin.buffer.read().decode('utf-8'));"
         "v={x['name']:x for x in d['client']};"
         "print(d['hives']['user']['path'].endswith('odd\\ufffd\\ufffd/quorvex/user.reg'));"
         "print(repr(v['DefaultProxy']['value'])); print(v['CertsToInclude']['meaning'])"},
        30, r.out);
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << r.out;
    EXPECT_EQ(parsed.out, "True\n'a\"b\\\\c\\x1b[31m'\nthe signer's certificate and its chain without the root\n");
}

TEST_F(ToolPolicy, DefaultsSayWhatTheyMean)
{
    const auto r = Policy("");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // What a request of a sha256WithRSAEncryption certificate really gets.
    EXPECT_TRUE(HasLine(r.out, "  CertIDHashAlg              default  \"\" (SHA-1, but GOST R 34.11-94 for a GOST R "
                               "34.10-2001 certificate and MD2, MD4 or MD5 for one signed with that hash and RSA)"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "  AuthTypeDefault            default  0 (anonymous)")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "  DefaultOCSPURL             default  \"\" (none)")) << r.out;

    struct Case {
        const char* value;
        const char* shown;
    };
    const Case hashes[] = {
        {"2.16.840.1.101.3.4.2.2", "\"2.16.840.1.101.3.4.2.2\" (sha384)"},
        {"2.16.840.1.101.3.4.2.1 SHA-256", "\"2.16.840.1.101.3.4.2.1 SHA-256\" (sha256)"},
        {"1.2.3.4", "\"1.2.3.4\" (not a hash algorithm this library knows: requests from certificates fail)"},
    };
    for (const Case& c : hashes) {
        const auto h = Policy(std::string("\"CertIDHashAlg\"=\"") + c.value + "\"\r\n");
        EXPECT_TRUE(HasLine(h.out, std::string("  CertIDHashAlg              user     ") + c.shown)) << h.out;
    }
}
