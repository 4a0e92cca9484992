// The tool's check that `--issuer` names the certificate's issuer: its
// signature check is the one the chain build of the same certificate would
// make, so it is remembered where chain builds look first.
#include "ToolSupport.h"

#include "platform/crypt/context.h"
#include "platform/crypt/keys.h"
#include "platform/crypt/owners.h"
#include "support/pki.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace Velkaro;

Crypt::UniqueCertContext Cert(const std::string& name)
{
    const auto der = qvtest::ReadFile(qvtest::TestPki().path(name + ".der"));
    return Crypt::UniqueCertContext(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// What the proved-signature memory knows of `subject` signed by `issuer`,
// asked through contexts of their own, as a chain build would have them.
bool ProofKnown(const std::string& subject, const std::string& issuer)
{
    const auto s = Cert(subject), i = Cert(issuer);
    const auto& f = Crypt::CertObject::From(s.get())->fields();
    return Crypt::SignatureKnownGood(Crypt::SignedItem{f.signatureAlgorithm, f.tbs, f.signatureValue,
                                                       Crypt::CertObject::From(i.get())->fields().subjectPublicKeyInfo});
}

TEST(IssuerCheck, ItsProofIsRememberedForTheChainBuild)
{
    struct Case {
        const char* subject;
        const char* issuer;
        bool issues;
    };
    const Case cases[] = {
        {"leaf-rsa", "intermediate-ca", true},
        {"intermediate-ca", "root-ca", true},
        // A broken signature proves nothing and is not remembered.
        {"leaf-badsig", "intermediate-ca", false},
        // Another CA altogether.
        {"leaf-rsa", "root-ca", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " by " + c.issuer);
        Crypt::ForgetKeysAndSignatures();
        ASSERT_FALSE(ProofKnown(c.subject, c.issuer));
        const auto subject = Cert(c.subject), issuer = Cert(c.issuer);
        EXPECT_EQ(quorvex::tool::IsIssuerOf(subject.get(), issuer.get()), c.issues);
        EXPECT_EQ(ProofKnown(c.subject, c.issuer), c.issues);
    }
}

}  // namespace
