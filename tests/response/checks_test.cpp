// The verdicts on the response itself: signature, critical extensions,
// single responses (authorization, expiry), nonce.
#include "response_support.h"

#include <quorvex/base/error.h>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

// With a null certificate, Verify looks for the responder itself and leaves it in ocspCertificate;
// a given certificate is used as it is. A broken signature therefore ends differently on the two
// routes: NTE_BAD_SIGNATURE for a given signer, CRYPT_E_NOT_FOUND when the search has nobody to
// find.
TEST(ResponseChecks, SignatureWithTheResponderOrAGivenCertificate)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    EXPECT_NE(ImplOf(r).ocspCertificate, nullptr);
    const auto inter = C().Cert("inter-ca");
    // The responder found by the call above must not stand in for the wrong certificate given
    // here.
    EXPECT_EQ(r.Verify(inter.get(), nullptr), NTE_BAD_SIGNATURE);

    ResponseSpec spec = DelegatedSigned({"leaf-good"});
    spec.badSignature = true;
    CResponse bad;
    ImportInto(bad, BuildResponse(spec));
    const auto signer = C().Cert("resp-delegated");
    EXPECT_EQ(bad.Verify(signer.get(), nullptr), NTE_BAD_SIGNATURE);
    // Nobody signed it, so no responder certificate is found.
    EXPECT_EQ(bad.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, bad.Verify(nullptr, nullptr));
}

TEST(ResponseChecks, CriticalExtensionsAgainstTheAcceptedList)
{
    const Bytes null{0x05, 0x00};
    const Bytes nonce = DerOctetString({7, 7, 7});
    struct Case {
        const char* name;
        std::vector<ExtensionSpec> exts;
        const char* accepted;
        HRESULT verdict;
    };
    const std::vector<Case> cases = {
        {"critical, all accepted", {{"1.2.3.4", true, null}}, "*", S_OK},
        {"critical, none accepted", {{"1.2.3.4", true, null}}, nullptr, CERT_E_CRITICAL},
        {"critical nonce, none accepted", {{"1.3.6.1.5.5.7.48.1.2", true, nonce}}, nullptr, CERT_E_CRITICAL},
        {"critical nonce, nonce accepted", {{"1.3.6.1.5.5.7.48.1.2", true, nonce}}, "1.3.6.1.5.5.7.48.1.2", S_OK},
        {"whole OIDs only", {{"1.2.3.4", true, null}}, "1.2.3", CERT_E_CRITICAL},
        {"one of a list", {{"1.2.3.4", true, null}}, "1.2.3;1.2.3.4;1.5", S_OK},
        {"last of a list", {{"1.2.3.4", true, null}}, "1.2.3;1.2.3.4", S_OK},
        {"not critical", {{"1.2.3.4", false, null}}, nullptr, S_OK},
        {"empty list", {{"1.2.3.4", true, null}}, "", CERT_E_CRITICAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseSpec top = RootSigned({"inter-ca"});
        top.extensions = c.exts;
        CResponse r;
        ImportInto(r, BuildResponse(top));
        // The string gives the calls a writable buffer. It cannot stand for a null list, so both
        // calls test c.accepted again.
        std::string accepted = c.accepted ? c.accepted : "";
        EXPECT_EQ(r.Verify(nullptr, c.accepted ? accepted.data() : nullptr), c.verdict);

        // The same rule for single extensions, with the caller vouching for
        // the responder.
        ResponseSpec single = RootSigned({"inter-ca"});
        single.singles[0].extensions = c.exts;
        CResponse s;
        ImportInto(s, BuildResponse(single));
        bool authorized = true;
        EXPECT_EQ(s.VerifySR(0, c.accepted ? accepted.data() : nullptr, &authorized), c.verdict);
    }
}

// The last argument of VerifySR is the caller's own verdict on the responder; null means that an
// earlier VerifyCertificate must have supplied it.
TEST(ResponseChecks, AuthorizationOfTheResponderForASingleResponse)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    EXPECT_HRESULT(XACT_E_WRONGSTATE, r.VerifySR(0, nullptr, nullptr));  // VerifyCertificate has not run
    bool yes = true, no = false;
    EXPECT_EQ(r.VerifySR(0, nullptr, &yes), 0);
    EXPECT_EQ(r.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);

    // The policy may vouch for a responder certificate by its thumbprint,
    // written with blanks and in lower case as administrators type it.
    const auto signer = C().Cert("resp-delegated");
    // Each character is followed by a blank, so "AB" becomes "a b ", with a blank at the end too.
    std::string spaced;
    for (char ch : Thumbprint(signer.get()))
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(ch))), spaced += ' ';
    PolicyHives hives;
    hives.SetMachine({"\"AuthorizedOCSPsSetted\"=dword:00000001", "[AuthorizedOCSPs]", "\"1\"=\"" + spaced + "\""});
    CResponse listed;
    ImportInto(listed, C().Response("good"));
    // VerifySR does not search for the responder, so the list has no certificate to match yet.
    // Once get_OCSPCertificate has found it, the same call succeeds, and the list outweighs the
    // caller's refusal.
    EXPECT_EQ(listed.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);  // responder not found yet
    ASSERT_NE(listed.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(listed.VerifySR(0, nullptr, &no), 0);

    // A list that is switched off counts for nothing.
    hives.SetMachine({"\"AuthorizedOCSPsSetted\"=dword:00000000", "[AuthorizedOCSPs]", "\"1\"=\"" + spaced + "\""});
    CResponse off;
    ImportInto(off, C().Response("good"));
    // The responder is looked up here too, so that the refusal below comes from the switch and not
    // from a responder still unknown.
    off.get_OCSPCertificate(nullptr, 0);
    EXPECT_EQ(off.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);
}

TEST(ResponseChecks, ExpiryOnlyForResponsesFetchedOnline)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    // Both are in seconds, and nextUpdate counts from thisUpdate: -7200 + 3600 = -3600, which is
    // an hour before now.
    spec.singles[0].thisUpdate = -7200;
    spec.singles[0].nextUpdate = 3600;  // an hour ago
    const Bytes stale = BuildResponse(spec);
    bool yes = true;

    CResponse imported;
    ImportInto(imported, stale);
    EXPECT_EQ(imported.VerifySR(0, nullptr, &yes), 0);

    CResponse fetched;
    ImportInto(fetched, stale);
    // Importing leaves the mark unset, so the test sets it by hand. The bytes are those that
    // passed above, so only the mark can change the verdict.
    ImplOf(fetched).receivedOnline = true;
    EXPECT_EQ(fetched.VerifySR(0, nullptr, &yes), MakeHResult(0xC2110122));

    // A historical single response is not expired by its nextUpdate.
    spec.singles[0].extensions = {{"1.2.643.2.2.47.5", false, Der(0x30, {})}};
    // The spec still has the stale times; the added extension, which is not critical, is the only
    // difference from the response that expired.
    CResponse historical;
    ImportInto(historical, BuildResponse(spec));
    ImplOf(historical).receivedOnline = true;
    EXPECT_EQ(historical.VerifySR(0, nullptr, &yes), 0);

    // A copy keeps the online mark.
    CResponse copy(fetched);
    EXPECT_EQ(copy.VerifySR(0, nullptr, &yes), MakeHResult(0xC2110122));
}

TEST(ResponseChecks, SignatureOfOneResponseIsVerifiedOnce)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    ASSERT_NE(r.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    // The search for the responder depends on the signature too, as the first test shows with a
    // broken one. The search and both Verify calls must share one recorded verdict; a second entry
    // would mean that the same check was recorded again.
    EXPECT_EQ(ImplOf(r).signatureVerdicts.size(), 1u);
}

}  // namespace
}  // namespace qvtest::response
