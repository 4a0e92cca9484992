// The test PKI is what every other test leans on: check with openssl itself
// that each file is what the script's header says it is.
#include "support/pki.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using qvtest::TestPki;

// Joins stdout and stderr because openssl reports success on one and failures on the other, so
// callers search the text and the exit code is not consulted. Only the root is given as a trust
// anchor; the intermediate goes in as untrusted and must itself chain to it.
std::string Verify(const std::string& name)
{
    const auto& pki = TestPki();
    auto r = qvtest::Run({"openssl", "verify", "-CAfile", pki.path("root-ca.pem").string(), "-untrusted",
                  pki.path("intermediate-ca.pem").string(), pki.path(name + ".pem").string()});
    return r.out + r.err;
}

TEST(TestPki, ChainsVerifyWithOpenssl)
{
    for (const char* name : {"intermediate-ca", "leaf-rsa", "leaf-revoked", "leaf-ec", "leaf-noaia",
                             "ocsp-responder", "ocsp-responder-root"})
        EXPECT_NE(Verify(name).find(": OK"), std::string::npos) << name << ": " << Verify(name);
    // Each bad leaf is pinned to its own failure text, so one that fails for some other reason
    // does not pass.
    EXPECT_NE(Verify("leaf-badsig").find("signature failure"), std::string::npos);
    EXPECT_NE(Verify("leaf-expired").find("expired"), std::string::npos);
    EXPECT_NE(Verify("leaf-lone").find("unable to get local issuer"), std::string::npos);
}

TEST(TestPki, EveryCertificateHasItsDerTwin)
{
    const auto& pki = TestPki();
    for (const auto& entry : std::filesystem::directory_iterator(pki.dir())) {
        auto name = entry.path().filename().string();
        // leaf-rsa.pem, for example, must have leaf-rsa.der beside it; CRLs and the chain bundle
        // are exempt.
        if (entry.path().extension() == ".pem" && name.find(".crl") == std::string::npos && name != "chain.pem") {
            EXPECT_TRUE(pki.has(entry.path().stem().string() + ".der")) << name;
        }
    }
    EXPECT_THROW(pki.path("no-such-file.der"), std::runtime_error);
}

TEST(TestPki, IndexListsOneGoodAndOneRevokedLeaf)
{
    auto text = qvtest::ReadFile(TestPki().path("index.txt"));
    std::string index(text.begin(), text.end());
    EXPECT_NE(index.find("V\t"), std::string::npos);
    EXPECT_NE(index.find("\t1001\t"), std::string::npos);
    // A revoked row holds date,reason and then the serial, so the surrounding tabs tie 1002 to
    // keyCompromise in one row.
    EXPECT_NE(index.find(",keyCompromise\t1002\t"), std::string::npos);
}

TEST(TestPki, GostLeafVerifiesWhereTheEngineIs)
{
    const auto& pki = TestPki();
    if (!pki.hasGost())
        GTEST_SKIP() << "the gost engine is not installed";
    auto r = qvtest::Run({"openssl", "verify", "-engine", "gost", "-CAfile", pki.path("gost-ca.pem").string(),
                  pki.path("gost-leaf.pem").string()});
    EXPECT_NE(r.out.find(": OK"), std::string::npos) << r.out << r.err;
}

}  // namespace
