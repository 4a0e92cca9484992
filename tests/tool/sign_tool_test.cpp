// quorvex request, check and send with --sign: the signed request as
// openssl reads it, the real openssl responder answering it, PINs from a
// file or standard input, keys on a SoftHSM2 token, and the usage errors.
#include "support/demo_responder.h"
#include "support/softhsm_token.h"
#include "support/test_support.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::DemoResponder;
using qvtest::RunResult;

class SignToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = std::make_unique<qvtest::TempDir>();
        qvtest::UseToolEnvironment(s_home->path());
        s_responder = std::make_unique<DemoResponder>();
        const RunResult r = qvtest::Run({"openssl", "pkcs8", "-topk8", "-in", Pki("good.key"), "-passout",
                                         "pass:t0ken-pin", "-out", Home("good-enc.key")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        s_responder.reset();
        s_home.reset();
    }
    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }
    static std::string Home(const std::string& name) { return (s_home->path() / name).string(); }
    static RunResult Quorvex(std::vector<std::string> args, const std::string& input = {})
    {
        return qvtest::RunTool(std::move(args), input);
    }
    static std::string RequestText(const std::string& file)
    {
        return qvtest::Run({"openssl", "ocsp", "-reqin", file, "-req_text"}).out;
    }

    static inline std::unique_ptr<qvtest::TempDir> s_home;
    static inline std::unique_ptr<DemoResponder> s_responder;
};

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(SignToolTest, RequestSignedWithEachInclude)
{
    struct Case {
        const char* include;
        std::size_t certs;
    };
    for (const Case c : {Case{"none", 0}, Case{"signer", 1}, Case{"chain", 2}, Case{"chain-no-root", 1},
                         Case{"policy", 0}}) {
        SCOPED_TRACE(c.include);
        const std::string out = Home(std::string("req-") + c.include + ".der");
        const RunResult r = Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                     "--key", Pki("good.key"), "--include", c.include, "--trust", Pki("ca.pem"),
                                     "-o", out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string text = RequestText(out);
        EXPECT_NE(text.find("Requestor Name: DirName:"), std::string::npos) << text;
        EXPECT_NE(text.find("CN = good.demo"), std::string::npos) << text;
        EXPECT_NE(text.find("Signature Algorithm"), std::string::npos) << text;
        EXPECT_EQ(Count(text, "-----BEGIN CERTIFICATE-----"), c.certs) << text;
    }
}

// The signature's hash as asked (SHA-1 only so); the EC key's SHA-256 without.
TEST_F(SignToolTest, TheSignaturesHashAsAsked)
{
    struct Case {
        const char* hash;  // null: no --sign-hash
        const char* algorithm;
    };
    for (const Case c : {Case{nullptr, "ecdsa-with-SHA256"}, Case{"sha1", "ecdsa-with-SHA1"},
                         Case{"sha512", "ecdsa-with-SHA512"}}) {
        SCOPED_TRACE(c.hash ? c.hash : "default");
        const std::string out = Home(std::string("req-hash-") + (c.hash ? c.hash : "default") + ".der");
        std::vector<std::string> args{"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign",
                                      Pki("good.pem"),  "--key",  Pki("good.key"), "-o", out};
        if (c.hash)
            args.insert(args.end(), {"--sign-hash", c.hash});
        const RunResult r = Quorvex(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(RequestText(out).find(std::string("Signature Algorithm: ") + c.algorithm), std::string::npos)
            << RequestText(out);
    }
}

TEST_F(SignToolTest, CheckAndSendSigned)
{
    {
        const RunResult r = Quorvex({"check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                     "--key", Home("good-enc.key"), "--pin-file", "-"},
                                    "t0ken-pin\n");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("good"), std::string::npos) << r.out;
    }
    // A saved unsigned request, signed on the way.
    const std::string saved = Home("unsigned.der");
    ASSERT_EQ(Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "-o", saved}).exitCode, 0);
    const std::string pinFile = Home("pin.txt");
    qvtest::WriteFile(pinFile, std::string("t0ken-pin\n"));
    const RunResult r = Quorvex({"send", saved, "--url", s_responder->url(), "--trust", Pki("ca.pem"), "--sign",
                                 Pki("good.pem"), "--key", Home("good-enc.key"), "--pin-file", pinFile, "-o",
                                 Home("response.der")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(SignToolTest, KeyFailuresAndUsage)
{
    const std::string wrongPin = Home("wrong.txt");
    qvtest::WriteFile(wrongPin, std::string("wr0ng-pin\n"));
    {
        const RunResult r = Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                     "--key", Home("good-enc.key"), "--pin-file", wrongPin, "-o", Home("x.der")});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("0x80070056"), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("wr0ng"), std::string::npos);
    }
    {
        // A key that is not the certificate's.
        const RunResult r = Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                     "--key", Pki("responder.key"), "-o", Home("x.der")});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("0x80090015"), std::string::npos) << r.err;
    }
    {
        const RunResult r = Quorvex({"request", Pki("good.pem"), "--sign", Pki("good.pem"), "--key",
                                     Home("absent.key")});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("absent.key"), std::string::npos) << r.err;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"request", Pki("good.pem"), "--sign", Pki("good.pem")},
          std::vector<std::string>{"request", Pki("good.pem"), "--include", "chain"},
          std::vector<std::string>{"request", Pki("good.pem"), "--sign-hash", "sha1"},
          std::vector<std::string>{"request", Pki("good.pem"), "--sign", Pki("good.pem"), "--key", Pki("good.key"),
                                   "--sign-hash", "md5"},
          std::vector<std::string>{"request", Pki("good.pem"), "--sign", Pki("good.pem"), "--key", Pki("good.key"),
                                   "--include", "everything"},
          std::vector<std::string>{"send", "-", "--url", s_responder->url(), "--sign", Pki("good.pem"), "--key",
                                   Pki("good.key"), "--pin-file", "-"}}) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        EXPECT_EQ(Quorvex(args).exitCode, 64);
    }
}

// OCSP_request_verify of a request file, its signer among the carried
// certificates, the chain checked against the PEM certificate `trusted`.
bool OpenSslVerifiesFile(const std::string& requestFile, const std::string& trusted)
{
    const std::vector<unsigned char> der = qvtest::ReadFile(requestFile);
    const unsigned char* p = der.data();
    std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(
        d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())), OCSP_REQUEST_free);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(trusted.c_str(), "r"), std::fclose);
    if (!req || !file)
        return false;
    std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!ca || !store || X509_STORE_add_cert(store.get(), ca.get()) != 1)
        return false;
    const int rc = OCSP_request_verify(req.get(), nullptr, store.get(), 0);
    ERR_clear_error();
    return rc == 1;
}

// --key takes a pkcs11: URI; the PIN file's PIN is the token's user PIN.
TEST_F(SignToolTest, KeyOnAToken)
{
    if (const std::string missing = qvtest::SoftHsmTokens::Missing(); !missing.empty())
        GTEST_SKIP() << missing;
    qvtest::SoftHsmTokens tokens;
    tokens.Make("tool", "t0k3n-7391", Pki("good.key"), "good", "01");
    const std::string uri = qvtest::SoftHsmTokens::Uri("token=tool;object=good");
    const std::string pinFile = Home("token-pin.txt"), wrongPin = Home("token-wrong.txt");
    qvtest::WriteFile(pinFile, std::string("t0k3n-7391\n"));
    qvtest::WriteFile(wrongPin, std::string("wr0ng-7391\n"));

    const std::string out = Home("req-token.der");
    const RunResult r = Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                 "--key", uri, "--pin-file", pinFile, "--include", "signer", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("7391"), std::string::npos) << r.out << r.err;
    const std::string text = RequestText(out);
    EXPECT_NE(text.find("CN = good.demo"), std::string::npos) << text;
    EXPECT_EQ(Count(text, "-----BEGIN CERTIFICATE-----"), 1u) << text;
    EXPECT_TRUE(OpenSslVerifiesFile(out, Pki("ca.pem")));
    std::vector<unsigned char> altered = qvtest::ReadFile(out);
    altered[altered.size() / 3] ^= 0x01;
    qvtest::WriteFile(Home("req-token-altered.der"), altered);
    EXPECT_FALSE(OpenSslVerifiesFile(Home("req-token-altered.der"), Pki("ca.pem")));

    // The token's failures: exit code 3, the code named, the PIN nowhere.
    struct Case {
        const char* what;
        std::string key;
        std::string pinFile;
        const char* code;
    } const cases[] = {
        {"wrong PIN", uri, wrongPin, "0x8010006B"},
        {"missing key", qvtest::SoftHsmTokens::Uri("token=tool;object=absent"), pinFile, "0x8009000D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult f = Quorvex({"request", Pki("good.pem"), "--issuer", Pki("ca.pem"), "--sign", Pki("good.pem"),
                                     "--key", c.key, "--pin-file", c.pinFile, "-o", Home("req-token-failed.der")});
        EXPECT_EQ(f.exitCode, 3) << f.out << f.err;
        EXPECT_NE(f.err.find(c.code), std::string::npos) << f.err;
        EXPECT_EQ((f.out + f.err).find("7391"), std::string::npos) << f.out << f.err;
    }
}

}  // namespace
