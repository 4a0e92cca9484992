// quorvex verify over the answers of a real openssl responder: verdicts,
// text and JSON output, exit codes.
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string Tool() { return (qvtest::BinaryDir() / "bin" / "quorvex").string(); }

// The revocation PKI and the responder corpus, made once. The CRL URLs go
// nowhere: only answers of the root itself (whose chain needs no
// revocation check) and refusals are judged here.
class VerifyCorpus {
public:
    // The first caller builds the corpus, and later ones get the same object, which lives until
    // the program ends, so the reference stays valid in every test. If the build throws, call_once
    // does not count it as done, and the next caller tries again.
    static const VerifyCorpus& Get()
    {
        static std::once_flag once;
        static std::unique_ptr<VerifyCorpus> corpus;
        std::call_once(once, [] { corpus = std::make_unique<VerifyCorpus>(); });
        return *corpus;
    }
    // Failure is reported by throwing, because a constructor cannot use the ASSERT macros, which
    // return from the function. The PKI script must run first: the corpus script works in the
    // folder that it has filled.
    VerifyCorpus()
    {
        const std::string scripts = (qvtest::SourceDir() / "tests" / "pki").string();
        const std::string dead = "http://127.0.0.1:9/none";
        auto r = qvtest::Run({"bash", scripts + "/make-revocation-pki.sh", m_dir.path().string(), dead, dead}, 300);
        if (r.exitCode != 0)
            throw std::runtime_error(r.err);
        r = qvtest::Run({"bash", scripts + "/make-ocsp-corpus.sh", m_dir.path().string(), dead}, 300);
        if (r.exitCode != 0)
            throw std::runtime_error(r.err);
    }
    // The name may include a subfolder, as in "ocsp/resp-root-good.der". The file is not checked
    // for, and one test asks for a name that does not exist.
    std::string operator()(const std::string& name) const { return (m_dir.path() / name).string(); }

private:
    qvtest::TempDir m_dir;
};

// Puts the subcommand in front and the root as trust anchor at the end, so the tests give only
// what differs between them. The first call may also build the corpus.
qvtest::RunResult Verify(std::vector<std::string> args)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    args.insert(args.begin(), {Tool(), "verify"});
    args.insert(args.end(), {"--trust", c("root-ca.pem")});
    return qvtest::Run(args, 60);
}

// Empty user stores and hives, English texts.
class Environment : public ::testing::Test {
protected:
    // Runs before each test, and as each test has its own fixture object, the folder is new every
    // time. The two subfolders are not created, so the tool finds no user settings or stores
    // there.
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("LANGUAGE", "en", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    qvtest::TempDir m_dir;
};

using ToolVerify = Environment;

TEST_F(ToolVerify, VerdictsAndExitCodes)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    struct Case {
        const char* response;
        std::vector<std::string> options;
        // 0 is good, 1 revoked, 2 unknown or no answer for the certificate, and 3 a response that
        // was rejected.
        int exit;
        const char* out;  // standard output, exactly
        const char* err;  // part of standard error
    };
    // How a result is named depends on the input: a request knows only serial numbers, so "10" is
    // shown, while --cert gives the subject's name. The same root-unknown response yields
    // "unknown" for the serial it covers and "none" for a certificate it does not mention.
    const Case cases[] = {
        {"root-good", {"--request", c("ocsp/req-root-good.der")}, 0, "10: good\n", ""},
        {"root-good", {"--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")}, 0,
         "Quorvex Revocation Intermediate: good\n", ""},
        {"root-revoked", {"--request", c("ocsp/req-root-revoked.der")}, 1,
         "12: revoked (2024-01-02 03:04:05 UTC, reason 2)\n", "quorvex: 0xC2110126: Certificate is revoked"},
        {"root-unknown", {"--request", c("ocsp/req-root-unknown.der")}, 2, "11: unknown\n",
         "quorvex: 0xC2110127: "},
        // The response answers another certificate than asked.
        {"root-unknown", {"--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")}, 2,
         "Quorvex Revocation Intermediate: none\n", "quorvex: 0xC2110125: "},
        // The nonces differ: rejected, no status shown.
        {"root-good", {"--request", c("ocsp/req-root-revoked.der")}, 3, "", "quorvex: 0xC2110120: "},
        // A delegated responder without id-kp-OCSPSigning.
        {"noeku", {"--request", c("ocsp/req-plain.der"), "--store", c("inter-ca.pem")}, 3, "",
         "quorvex: 0x800B0110: "},
        // The responder's certificate is not in the response and not given.
        {"nocerts", {"--request", c("ocsp/req-plain.der")}, 3, "", "quorvex: 0x80092004: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.response);
        // "root-good" becomes ocsp/resp-root-good.der.
        std::vector<std::string> args = {c("ocsp/resp-" + std::string(k.response) + ".der")};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const auto r = Verify(args);
        EXPECT_EQ(r.exitCode, k.exit) << r.err;
        // An exact comparison, so a rejected response must print nothing at all and cannot leave a
        // status that looks valid.
        EXPECT_EQ(r.out, k.out);
        // An empty string is found in any text, so the cases with an empty err say nothing about
        // standard error.
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

TEST_F(ToolVerify, JsonAndBase64Input)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    qvtest::TempDir tmp;
    // Without -A openssl breaks the lines after 64 characters with a bare LF, so this input also
    // shows that the reader does not insist on the 76 characters and CR LF which the tool itself
    // writes.
    const auto b64 = qvtest::Run({"openssl", "base64", "-in", c("ocsp/resp-root-revoked.der"), "-out",
                                  (tmp / "resp.b64").string()});
    ASSERT_EQ(b64.exitCode, 0);
    const auto r = Verify({(tmp / "resp.b64").string(), "--request", c("ocsp/req-root-revoked.der"), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The whole line is compared, so the order of the keys, the null values and the line break at
    // the end are fixed too. The exit code is the same as for text output.
    EXPECT_EQ(r.out,
              "{\"results\":[{\"name\":\"12\",\"serial\":\"12\",\"status\":\"revoked\","
              "\"revocationTime\":\"2024-01-02T03:04:05Z\",\"reason\":2}],\"verdict\":\"0xC2110126\","
              "\"verdictText\":\"Certificate is revoked\",\"httpStatus\":null,\"responder\":null}\n");

    // The other text forms of a message file: armoured, and UTF-8 or UTF-16
    // (either byte order) with a byte-order mark.
    std::ifstream in(tmp / "resp.b64", std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string base64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // openssl ends its text with a line break, so the END line starts on a line of its own. The
    // armour lines end in CR LF and the body in LF, so the reader meets both.
    const std::string armoured = "-----BEGIN OCSP RESPONSE-----\r\n" + base64 + "-----END OCSP RESPONSE-----\r\n";
    // Enough for ASCII only, where the high byte of each unit is zero: M is 4D 00 in little-endian
    // order and 00 4D in big-endian. The mark in front is FF FE or FE FF accordingly.
    const auto utf16 = [](const std::string& text, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char ch : text) {
            out += little ? ch : '\0';
            out += little ? '\0' : ch;
        }
        return out;
    };
    // The last form holds the bare Base64 without armour, so a byte-order mark is tried before
    // both kinds of text.
    const struct {
        const char* form;
        std::string bytes;
    } forms[] = {{"armoured", armoured},
                 {"UTF-8 with its mark", "\xEF\xBB\xBF" + armoured},
                 {"UTF-16LE", utf16(armoured, true)},
                 {"UTF-16BE", utf16(base64, false)}};
    for (const auto& f : forms) {
        const auto file = tmp / "resp.txt";
        // The stream is a temporary that closes at the end of this statement, so all bytes are in
        // the file before the tool reads it. The file is reused, and trunc keeps the end of a
        // longer form from staying behind a shorter one.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << f.bytes;
        const auto v = Verify({file.string(), "--request", c("ocsp/req-root-revoked.der")});
        EXPECT_EQ(v.exitCode, 1) << f.form << ": " << v.err;
        EXPECT_NE(v.out.find("12: revoked"), std::string::npos) << f.form << ": " << v.out;
    }
}

TEST_F(ToolVerify, UsageAndUnreadableInput)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    // The tool must be told which certificates the response is to answer for, either by --request
    // or by --cert; neither and both are equally usage errors.
    EXPECT_EQ(Verify({c("ocsp/resp-root-good.der")}).exitCode, 64);  // neither --request nor --cert
    EXPECT_EQ(Verify({c("ocsp/resp-root-good.der"), "--request", c("ocsp/req-root-good.der"), "--cert",
                      c("inter-ca.pem")})
                  .exitCode,
              64);
    const auto missing = Verify({c("no-such-file.der"), "--cert", c("inter-ca.pem")});
    EXPECT_EQ(missing.exitCode, 3);
    // The message has to name the file, since several are given on the command line.
    EXPECT_NE(missing.err.find("no-such-file.der"), std::string::npos) << missing.err;
    // Not a response at all.
    const auto r = Verify({c("inter-ca.der"), "--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("quorvex: 0x8009"), std::string::npos) << r.err;
}

}  // namespace
