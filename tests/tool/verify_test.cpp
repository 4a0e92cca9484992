// quorvex verify over the answers of a real openssl responder: verdicts,
// text and JSON output, exit codes.
#include "support/response_builder.h"
#include "support/revocation_pki.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

// The revocation PKI and the responder corpus, made once. The CRL URLs go
// nowhere: only answers of the root itself (whose chain needs no
// revocation check) and refusals are judged here.
class VerifyCorpus {
public:
    static const VerifyCorpus& Get()
    {
        static std::once_flag once;
        static std::unique_ptr<VerifyCorpus> corpus;
        std::call_once(once, [] { corpus = std::make_unique<VerifyCorpus>(); });
        return *corpus;
    }
    VerifyCorpus()
    {
        const std::string scripts = (qvtest::SourceDir() / "tests" / "pki").string();
        const std::string dead = "http://127.0.0.1:9/none";
        qvtest::MakeRevocationPki(m_dir.path(), dead, dead);
        auto r = qvtest::Run({"bash", scripts + "/make-ocsp-corpus.sh", m_dir.path().string(), dead}, 300);
        if (r.exitCode != 0)
            throw std::runtime_error(r.err);
    }
    std::string operator()(const std::string& name) const { return (m_dir.path() / name).string(); }

private:
    qvtest::TempDir m_dir;
};

qvtest::RunResult Verify(std::vector<std::string> args)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    args.insert(args.begin(), {qvtest::ToolPath(), "verify"});
    args.insert(args.end(), {"--trust", c("root-ca.pem")});
    return qvtest::Run(args, 60);
}

// Empty user stores and hives, English texts.
class Environment : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::UseToolEnvironment(m_dir.path());
    }
    // Value lines of the user's policy key.
    void SetUserPolicy(const std::string& lines)
    {
        std::filesystem::create_directories(m_dir / "config" / "quorvex");
        qvtest::WriteFile(m_dir / "config" / "quorvex" / "user.reg",
                          "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n" +
                              lines);
    }
    qvtest::TempDir m_dir;
};

// A response of the root itself for inter-ca, signed now with thisUpdate
// `thisUpdate` seconds from now and nextUpdate `nextUpdate` seconds after
// it, written to a file of `dir`.
std::string RootAnswer(const qvtest::TempDir& dir, const std::string& name, long thisUpdate,
                       std::optional<long> nextUpdate, bool includeSigner = true)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    qvtest::ResponseSpec spec;
    spec.signerCert = c("root-ca.pem");
    spec.signerKey = c("root-ca.key");
    spec.includeSigner = includeSigner;
    qvtest::SingleSpec single = qvtest::Single(c("inter-ca.pem"), c("root-ca.pem"));
    single.thisUpdate = thisUpdate;
    single.nextUpdate = nextUpdate;
    spec.singles.push_back(single);
    const std::string path = (dir / (name + ".der")).string();
    qvtest::WriteFile(path, qvtest::BuildResponse(spec));
    return path;
}

// Now moved by `seconds`, as seconds since the epoch and as ISO 8601 text.
std::string EpochFromNow(long seconds) { return std::to_string(std::time(nullptr) + seconds); }
std::string IsoFromNow(long seconds)
{
    const std::time_t t = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

using ToolVerify = Environment;

using qvtest::VerdictLines;

TEST_F(ToolVerify, VerdictsAndExitCodes)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    struct Case {
        const char* response;
        std::vector<std::string> options;
        int exit;
        const char* out;  // standard output, exactly
        const char* err;  // part of standard error
    };
    const Case cases[] = {
        {"root-good", {"--request", c("ocsp/req-root-good.der")}, 0, "10: good\n", ""},
        {"root-good", {"--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")}, 0,
         "Quorvex Revocation Intermediate: good\n", ""},
        {"root-revoked", {"--request", c("ocsp/req-root-revoked.der")}, 1,
         "12: revoked (2024-01-02T03:04:05Z, cACompromise)\n", ""},
        {"root-unknown", {"--request", c("ocsp/req-root-unknown.der")}, 2, "11: unknown\n", ""},
        // The response answers another certificate than asked.
        {"root-unknown", {"--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")}, 2,
         "Quorvex Revocation Intermediate: unknown\n", "quorvex: 0xC2110125: "},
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
        std::vector<std::string> args = {c("ocsp/resp-" + std::string(k.response) + ".der")};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const auto r = Verify(args);
        EXPECT_EQ(r.exitCode, k.exit) << r.err;
        EXPECT_EQ(VerdictLines(r.out), k.out);
        if (*k.err == '\0') {
            EXPECT_EQ(r.err, "");  // as check: a status is no error
        }
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

// An ordinary responder (no id-pkix-ocsp-nocheck, no CRL distribution
// point) is refused, and the error says which certificate it is and how an
// administrator accepts it.
TEST_F(ToolVerify, ARefusedResponderIsNamedWithItsRemedy)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    const auto r = Verify({c("ocsp/resp-ordinary.der"), "--request", c("ocsp/req-plain.der"), "--store",
                           c("inter-ca.pem")});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const std::regex line("^quorvex: 0x80092012: [^\n]*\\(the responder's certificate O=Quorvex Test, "
                          "CN=Ordinary Responder, SHA-1 [0-9A-F]{40}, [^\n]*\"NocheckOCSPs\"\\)\n$");
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

TEST_F(ToolVerify, TheIssuerNamedIsTheRespondersCandidate)
{
    // The root answers for its intermediate and carries no certificate, as
    // many CAs answer; openssl finds the signer among the certificates it
    // was given, and so does verify.
    const VerifyCorpus& c = VerifyCorpus::Get();
    const std::string response = c("ocsp/resp-root-nocerts.der");
    const auto o = qvtest::Run({"openssl", "ocsp", "-respin", response, "-issuer", c("root-ca.pem"), "-CAfile",
                                c("root-ca.pem"), "-cert", c("inter-ca.pem"), "-no_nonce"});
    EXPECT_NE(o.err.find("Response verify OK"), std::string::npos) << o.err;
    qvtest::TempDir tmp;
    const std::string chain = (tmp / "chain.pem").string();
    const auto text = [](const std::string& path) {
        const auto bytes = qvtest::ReadFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    qvtest::WriteFile(chain, text(c("inter-ca.pem")) + text(c("root-ca.pem")));

    const struct {
        std::vector<std::string> options;
        int exit;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")}, 0, "Quorvex Revocation Intermediate: good\n",
         ""},
        {{"--request", c("ocsp/req-root-good.der"), "--store", c("root-ca.pem")}, 0, "10: good\n", ""},
        // Named nowhere: no responder.
        {{"--request", c("ocsp/req-root-good.der")}, 3, "", "quorvex: 0x80092004: "},
        // A file of the intermediate and its root is a chain: the
        // intermediate is asked about, the root found in the file.
        {{"--cert", chain}, 0, "Quorvex Revocation Intermediate: good\n", ""},
        // An --issuer file of several gives the one that issued the
        // certificate.
        {{"--cert", c("inter-ca.pem"), "--issuer", chain}, 0, "Quorvex Revocation Intermediate: good\n", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.options[0]);
        std::vector<std::string> args = {response};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const auto r = Verify(args);
        EXPECT_EQ(r.exitCode, k.exit) << r.err;
        EXPECT_EQ(VerdictLines(r.out), k.out);
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }
}

TEST_F(ToolVerify, TimesAreJudgedNowOrAtTheTimeGiven)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    qvtest::TempDir tmp;
    // nextUpdate 65 s ago; a thisUpdate 30 days ahead; one a minute ahead
    // (within the five minutes two clocks may differ) and one well beyond.
    const std::string stale = RootAnswer(tmp, "stale", -3665, 3600);
    const std::string future = RootAnswer(tmp, "future", 30 * 86400, 86400);
    const std::string skewed = RootAnswer(tmp, "skewed", 60, 86400);
    const std::string ahead = RootAnswer(tmp, "ahead", 400, 86400);
    const std::string tenMinutes = RootAnswer(tmp, "ten-minutes", 0, 600);
    // openssl's own answers: nextUpdate a day after it was made, and none.
    const std::string day = c("ocsp/resp-root-nocerts.der");
    const std::string open = c("ocsp/resp-root-good.der");
    constexpr long kDay = 86400;

    const struct {
        const char* what;
        std::string response;
        std::string at;  // empty: now
        int exit;
        const char* err;
    } cases[] = {
        {"stale now", stale, "", 3, "quorvex: 0xC2110122: "},
        // No allowance after nextUpdate: at it, the answer has expired.
        {"at nextUpdate", tenMinutes, EpochFromNow(600), 3, "quorvex: 0xC2110122: "},
        {"just before nextUpdate", tenMinutes, EpochFromNow(590), 0, ""},
        {"thisUpdate 30 days ahead", future, "", 3, "quorvex: 0xC2110123: "},
        {"thisUpdate a minute ahead", skewed, "", 0, ""},
        {"thisUpdate 400 s ahead", ahead, "", 3, "quorvex: 0xC2110123: "},
        {"thisUpdate 400 s ahead, at its time", ahead, EpochFromNow(400), 0, ""},
        {"a day's answer, a day and an hour on", day, EpochFromNow(kDay + 3600), 3, "quorvex: 0xC2110122: "},
        {"a day's answer, 23 hours on", day, IsoFromNow(kDay - 3600), 0, ""},
        // The responder is relied on at that time: an hour ago the root,
        // made with the corpus, did not exist yet.
        {"a day's answer, an hour before the root", day, IsoFromNow(-3600), 3, "quorvex: 0x800B0101: "},
        // No nextUpdate: only the policy's age limit (seven days) ends it.
        {"no nextUpdate, six days on", open, EpochFromNow(6 * kDay), 0, ""},
        {"no nextUpdate, eight days on", open, EpochFromNow(8 * kDay), 3, "quorvex: 0xC2110123: "},
        // Thirty years on, the root (twenty years) has expired, which is
        // said before any time of the answer.
        {"thirty years on", open, EpochFromNow(30 * 365 * kDay), 3, "quorvex: 0x800B0101: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> args = {k.response, "--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")};
        if (!k.at.empty())
            args.insert(args.end(), {"--at", k.at});
        const auto r = Verify(args);
        EXPECT_EQ(r.exitCode, k.exit) << r.err;
        EXPECT_EQ(VerdictLines(r.out), k.exit == 0 ? "Quorvex Revocation Intermediate: good\n" : "");
        EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    }

    // The chain of a responder below the root is built at that time too:
    // thirty years on its root has expired (now, its CRL is not there).
    const std::vector<std::string> byCa = {c("ocsp/resp-ca.der"), "--cert", c("leaf-good.pem"), "--issuer",
                                           c("inter-ca.pem"), "--store", c("inter-ca.pem")};
    auto later = byCa;
    later.insert(later.end(), {"--at", EpochFromNow(30 * 365 * kDay)});
    const auto chain = Verify(later);
    EXPECT_EQ(chain.exitCode, 3);
    EXPECT_NE(chain.err.find("quorvex: 0x800B0101: "), std::string::npos) << chain.err;
    const auto today = Verify(byCa);
    EXPECT_EQ(today.exitCode, 3);
    EXPECT_NE(today.err.find("quorvex: 0x80092012: "), std::string::npos) << today.err;

    // The trace says why a thisUpdate is refused.
    const auto traced = Verify({future, "--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem"), "--trace"});
    EXPECT_EQ(traced.exitCode, 3);
    EXPECT_NE(traced.err.find("lies in the future"), std::string::npos) << traced.err;

    // The age limit is the response policy's: two hours, then one.
    const auto at = [&](long seconds) {
        return Verify({open, "--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem"), "--at", IsoFromNow(seconds)});
    };
    SetUserPolicy("\"ThisUpdateAccuracy\"=\"h\"\n\"ThisUpdateAccuracyUnits\"=dword:00000002\n");
    EXPECT_EQ(at(3600).exitCode, 0);
    SetUserPolicy("\"ThisUpdateAccuracy\"=\"h\"\n\"ThisUpdateAccuracyUnits\"=dword:00000001\n");
    const auto aged = at(3600 + 600);
    EXPECT_EQ(aged.exitCode, 3);
    EXPECT_NE(aged.err.find("quorvex: 0xC2110123: "), std::string::npos) << aged.err;
}

TEST_F(ToolVerify, JsonAndBase64Input)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    qvtest::TempDir tmp;
    const auto b64 = qvtest::Run({"openssl", "base64", "-in", c("ocsp/resp-root-revoked.der"), "-out",
                                  (tmp / "resp.b64").string()});
    ASSERT_EQ(b64.exitCode, 0);
    const auto r = Verify({(tmp / "resp.b64").string(), "--request", c("ocsp/req-root-revoked.der"), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The shape check writes, without the exchange's status and address.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("\\{\"results\":\\[\\{\"name\":\"12\",\"serial\":\"12\",\"status\":\"revoked\","
                          "\"revocationTime\":\"2024-01-02T03:04:05Z\",\"reason\":2,\"reasonName\":\"cACompromise\","
                          "\"verdict\":\"0xC2110126\",\"verdictText\":\"Certificate is revoked\",\"httpStatus\":null,"
                          "\"responder\":null,\"thisUpdate\":\"[-0-9T:]+Z\",\"nextUpdate\":null,"
                          "\"producedAt\":\"[-0-9T:]+Z\",\"responderName\":\"O=Quorvex Test, CN=Quorvex Revocation Root\","
                          "\"responderSubject\":\"O=Quorvex Test, CN=Quorvex Revocation Root\"\\}\\],"
                          "\"verdict\":\"0xC2110126\",\"verdictText\":\"Certificate is revoked\",\"httpStatus\":null,"
                          "\"responder\":null\\}\n")))
        << r.out;

    // The other text forms of a message file: armoured, and UTF-8 or UTF-16
    // (either byte order) with a byte-order mark.
    std::ifstream in(tmp / "resp.b64", std::ios::binary);
    const std::string base64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string armoured = "-----BEGIN OCSP RESPONSE-----\r\n" + base64 + "-----END OCSP RESPONSE-----\r\n";
    const auto utf16 = [](const std::string& text, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char ch : text) {
            out += little ? ch : '\0';
            out += little ? '\0' : ch;
        }
        return out;
    };
    const struct {
        const char* form;
        std::string bytes;
    } forms[] = {{"armoured", armoured},
                 {"UTF-8 with its mark", "\xEF\xBB\xBF" + armoured},
                 {"UTF-16LE", utf16(armoured, true)},
                 {"UTF-16BE", utf16(base64, false)}};
    for (const auto& f : forms) {
        const auto file = tmp / "resp.txt";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << f.bytes;
        const auto v = Verify({file.string(), "--request", c("ocsp/req-root-revoked.der")});
        EXPECT_EQ(v.exitCode, 1) << f.form << ": " << v.err;
        EXPECT_NE(v.out.find("12: revoked"), std::string::npos) << f.form << ": " << v.out;
    }
}

TEST_F(ToolVerify, UsageAndUnreadableInput)
{
    const VerifyCorpus& c = VerifyCorpus::Get();
    EXPECT_EQ(Verify({c("ocsp/resp-root-good.der")}).exitCode, 64);  // neither --request nor --cert
    EXPECT_EQ(Verify({c("ocsp/resp-root-good.der"), "--request", c("ocsp/req-root-good.der"), "--cert",
                      c("inter-ca.pem")})
                  .exitCode,
              64);
    const auto missing = Verify({c("no-such-file.der"), "--cert", c("inter-ca.pem")});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("no-such-file.der"), std::string::npos) << missing.err;
    // --store and --trust files are read as check reads them: a missing one
    // is named.
    for (const char* option : {"--store", "--trust"}) {
        const auto store = Verify({c("ocsp/resp-root-good.der"), "--request", c("ocsp/req-root-good.der"), option,
                                   c("no-such-store.pem")});
        EXPECT_EQ(store.exitCode, 3) << option;
        EXPECT_TRUE(std::regex_match(store.err, std::regex("quorvex: .*no-such-store\\.pem: 0x80070002: .+\n")))
            << option << ": " << store.err;
    }
    // A time that is none.
    for (const char* at : {"yesterday", "2026-02-30", "2026-01-05T25:00", "-5", "1e9", ""}) {
        const auto bad = Verify({c("ocsp/resp-root-good.der"), "--cert", c("inter-ca.pem"), "--at", at});
        EXPECT_EQ(bad.exitCode, 64) << at;
        EXPECT_NE(bad.err.find("--at"), std::string::npos) << bad.err;
    }
    // Not a response at all.
    const auto r = Verify({c("inter-ca.der"), "--cert", c("inter-ca.pem"), "--issuer", c("root-ca.pem")});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("quorvex: 0x8009"), std::string::npos) << r.err;
}

}  // namespace
