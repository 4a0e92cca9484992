// Every subcommand that reads a message file reads it as the viewer does and
// says the same of a file it cannot use: its name and the error's text, or
// that it holds no message; bytes that read but are no message go on to
// the import, which refuses them.
#include "support/pki.h"
#include "support/test_support.h"

#include <quorvex/ui/MessageFiles.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qvtest::RunResult;

class MessageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::UseToolEnvironment(m_dir.path());
        // A response that reads (and is refused by the import later), for
        // reading the request beside it.
        qvtest::WriteFile(m_dir / "some.ors", std::string("0\x03\x0a\x01\x01", 5));
    }
    // The subcommands that read a message file, each reading `path`.
    std::vector<std::vector<std::string>> Readers(const std::string& path) const
    {
        const std::string cert = qvtest::TestPki().path("leaf-rsa.pem").string();
        return {{"show", path},
                {"send", path, "--url", "http://127.0.0.1:1/", "-o", (m_dir / "out.ors").string()},
                {"verify", path, "--cert", cert},
                {"verify", (m_dir / "some.ors").string(), "--request", path},
                {"verify-request", path}};
    }
    RunResult Quorvex(std::vector<std::string> args) const
    {
        return qvtest::RunTool(std::move(args));
    }
    qvtest::TempDir m_dir;
};

TEST_F(MessageFileTest, EveryCommandSaysTheSameOfAFileItCannotUse)
{
    qvtest::WriteFile(m_dir / "empty.ors", std::string());
    qvtest::WriteFile(m_dir / "no-footer.ors", std::string("-----BEGIN OCSP RESPONSE-----\nMAMCAQA=\n"));
    qvtest::WriteFile(m_dir / "armour-only.ors",
                      std::string("-----BEGIN OCSP RESPONSE-----\n-----END OCSP RESPONSE-----\n"));
    qvtest::WriteFile(m_dir / "large.ors", std::string(Velkaro::PKI::OCSP::UI::kMaxMessageFileBytes + 1, 'M'));
    const struct {
        std::string file;
        std::string said;  // after "quorvex: PATH: "
    } cases[] = {
        {"missing.ors", "0x80070002: "},
        {"no-footer.ors", "0x80004005: "},
        {"large.ors", "0x800700DF: "},
        {"empty.ors", "holds no message (it is empty, or has no Base64 text)\n"},
        {"armour-only.ors", "holds no message (it is empty, or has no Base64 text)\n"},
    };
    for (const auto& c : cases) {
        const std::string path = (m_dir / c.file).string();
        for (const auto& args : Readers(path)) {
            SCOPED_TRACE(args[0] + " " + c.file);
            const RunResult r = Quorvex(args);
            EXPECT_EQ(r.exitCode, 3) << r.err;
            const std::string start = "quorvex: " + path + ": " + c.said;
            EXPECT_EQ(r.err.substr(0, start.size()), start);
            // A code comes with its text.
            if (c.said.back() == ' ') {
                EXPECT_GT(r.err.size(), start.size() + 4) << r.err;
            }
            // The file's size is named beside the bound.
            if (c.file == "large.ors") {
                EXPECT_NE(r.err.find("(4194305 bytes; a message file holds at most 4194304 bytes)"), std::string::npos)
                    << r.err;
            }
        }
    }
}

// Bytes that are neither a message's DER nor its text read as DER all the
// same: the import refuses them, with its own error.
TEST_F(MessageFileTest, WhatIsNoMessageIsRefusedByTheImport)
{
    for (const char* content : {"hello, world\n", "MIIBnot a message at all"}) {
        const std::string path = (m_dir / "junk.ors").string();
        qvtest::WriteFile(path, std::string(content));
        for (const auto& args : Readers(path)) {
            SCOPED_TRACE(args[0] + " " + std::string(content));
            const RunResult r = Quorvex(args);
            EXPECT_EQ(r.exitCode, 3) << r.err;
            EXPECT_NE(r.err.find(": 0x", 0), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("holds no message"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
