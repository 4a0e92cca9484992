// The verdicts on the response itself: signature, critical extensions,
// single responses (authorization, expiry), nonce.
#include "response_support.h"
#include <quorvex/ResultCodes.h>

#include "support/trace_capture.h"

#include <quorvex/base/error.h>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

const Corpus& C() { return Corpus::Get(); }

TEST(ResponseChecks, SignatureWithTheResponderOrAGivenCertificate)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    // With no certificate given, Verify searches for the responder itself and leaves the one it
    // found in the object.
    EXPECT_NE(ImplOf(r).ocspCertificate, nullptr);
    // A given certificate is taken as it is, with no fallback to the search: the delegated
    // responder signed this response, so the key of inter-ca does not fit.
    const auto inter = C().Cert("inter-ca");
    EXPECT_EQ(r.Verify(inter.get(), nullptr), NTE_BAD_SIGNATURE);

    ResponseSpec spec = DelegatedSigned({"leaf-good"});
    spec.badSignature = true;
    CResponse bad;
    ImportInto(bad, BuildResponse(spec));
    // With the named signer given, the broken signature comes back as a return value; without one
    // the search comes first and its failure is thrown, so the two calls report different codes.
    const auto signer = C().Cert("resp-delegated");
    EXPECT_EQ(bad.Verify(signer.get(), nullptr), NTE_BAD_SIGNATURE);
    // Nobody signed it, so no responder certificate is found.
    EXPECT_EQ(bad.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_HRESULT(CRYPT_E_NOT_FOUND, bad.Verify(nullptr, nullptr));
}

// inter-ca's RSA key signs for its own certificates; resp-rsa512 is a
// delegated responder with a 512-bit RSA key.
ResponseSpec SignedBy(const std::string& signer, const std::string& key, const std::string& hash)
{
    // The single response is for a certificate issued by inter-ca, so inter-ca as signer answers
    // as the issuer itself, and any other signer as a delegate.
    ResponseSpec spec;
    spec.signerCert = C().path(signer + ".pem");
    spec.signerKey = C().path(key + ".key");
    spec.signatureHash = hash;
    spec.singles.push_back(Single(C().path("leaf-good.pem"), C().path("inter-ca.pem")));
    return spec;
}

// A weak signature is refused as one of an algorithm that cannot be
// verified here, whether the responder is searched for or given.
TEST(ResponseChecks, WeakSignaturesAreRefused)
{
    struct Case {
        const char* signer;
        const char* key;
        const char* hash;
        HRESULT verdict;
    };
    // The first two rows show that this key passes with sha256 and sha1, so the md5 row fails by
    // its hash alone; the resp-rsa512 rows use those same two hashes and so fail by the key.
    const Case cases[] = {
        {"inter-ca", "inter-ca", "sha256", S_OK},
        {"inter-ca", "inter-ca", "sha1", S_OK},
        {"inter-ca", "inter-ca", "md5", NTE_BAD_ALGID},
        {"resp-rsa512", "resp-rsa512", "sha256", NTE_BAD_ALGID},
        {"resp-rsa512", "resp-rsa512", "sha1", NTE_BAD_ALGID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " with " + c.hash);
        const Bytes der = BuildResponse(SignedBy(c.signer, c.key, c.hash));
        const auto signer = C().Cert(c.signer);
        // Two objects, so that nothing the search keeps in one can decide the verdict of the
        // other.
        CResponse searched, given;
        ImportInto(searched, der);
        ImportInto(given, der);
        // Returned or thrown, whichever comes.
        const auto verdict = [](auto&& call) {
            // If the call throws, returned stays 0 and the thrown code is the verdict; a thrown
            // code of 0 means that nothing was thrown.
            int returned = 0;
            const auto thrown = qvtest::ThrownHResult([&] { returned = call(); });
            return thrown != 0 ? static_cast<HRESULT>(thrown) : returned;
        };
        TraceCapture trace;
        EXPECT_EQ(verdict([&] { return searched.Verify(nullptr, nullptr); }), c.verdict);
        EXPECT_EQ(verdict([&] { return given.Verify(signer.get(), nullptr); }), c.verdict);
        // One capture spans both calls, so this proves that the reason was traced at least once
        // for a refusal and not at all for a pass.
        const bool traced = trace.text().find("or the responder's key is too weak to trust") != std::string::npos;
        EXPECT_EQ(traced, c.verdict != S_OK);
    }
}

// The signatureAlgorithm's parameters are outside what the responder
// signed: only the forms the algorithm defines verify.
TEST(ResponseChecks, SignatureParametersAsTheAlgorithmAllows)
{
    struct Case {
        const char* what;
        ResponseSpec spec;
        Bytes params;
        HRESULT verdict;
    };
    // NULL and absent parameters are both good for RSA, while for ECDSA they must be absent, so
    // the same two bytes pass in one row and fail in another.
    const Case cases[] = {
        {"RSA, absent", SignedBy("inter-ca", "inter-ca", "sha256"), {}, S_OK},
        {"RSA, NULL", SignedBy("inter-ca", "inter-ca", "sha256"), {0x05, 0x00}, S_OK},
        {"RSA, an empty OID", SignedBy("inter-ca", "inter-ca", "sha256"), {0x06, 0x00}, NTE_BAD_SIGNATURE},
        {"RSA, [26]", SignedBy("inter-ca", "inter-ca", "sha256"), {0xFA, 0x00}, NTE_BAD_SIGNATURE},
        {"ECDSA, absent", DelegatedSigned({"leaf-good"}), {}, S_OK},
        {"ECDSA, NULL", DelegatedSigned({"leaf-good"}), {0x05, 0x00}, NTE_BAD_SIGNATURE},
        {"ECDSA, [26]", DelegatedSigned({"leaf-good"}), {0xFA, 0x00}, NTE_BAD_SIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseSpec spec = c.spec;
        spec.signatureParams = c.params;
        CResponse r;
        ImportInto(r, BuildResponse(spec));
        // The stem turns a path ending in inter-ca.pem back into the name that Cert takes. The
        // signer is given because a search that finds no responder would throw CRYPT_E_NOT_FOUND
        // and hide the signature verdict.
        const auto signer = C().Cert(spec.signerCert.stem().string());
        EXPECT_EQ(r.Verify(signer.get(), nullptr), c.verdict);
    }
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
        // The copy provides a writable buffer. Null is still passed on as null below, so that case
        // stays apart from the empty list.
        std::string accepted = c.accepted ? c.accepted : "";
        EXPECT_EQ(r.Verify(nullptr, c.accepted ? accepted.data() : nullptr), c.verdict);

        // The same rule for single extensions, with the caller vouching for
        // the responder.
        ResponseSpec single = RootSigned({"inter-ca"});
        // The extensions now sit on the single response, where VerifySR judges them rather than
        // Verify.
        single.singles[0].extensions = c.exts;
        CResponse s;
        ImportInto(s, BuildResponse(single));
        bool authorized = true;
        EXPECT_EQ(s.VerifySR(0, c.accepted ? accepted.data() : nullptr, &authorized), c.verdict);
    }
}

TEST(ResponseChecks, AuthorizationOfTheResponderForASingleResponse)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    EXPECT_HRESULT(XACT_E_WRONGSTATE, r.VerifySR(0, nullptr, nullptr));  // VerifyCertificate has not run
    // The third argument carries the caller's own answer on authorization; null means relying on
    // an earlier VerifyCertificate, which is why the call above throws.
    bool yes = true, no = false;
    EXPECT_EQ(r.VerifySR(0, nullptr, &yes), 0);
    EXPECT_EQ(r.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);

    // The policy may vouch for a responder certificate by its thumbprint,
    // written with blanks and in lower case as administrators type it.
    const auto signer = C().Cert("resp-delegated");
    // Each character is lowered and followed by a blank, so "AB1" becomes "a b 1 ". The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    std::string spaced;
    for (char ch : Thumbprint(signer.get()))
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(ch))), spaced += ' ';
    PolicyHives hives;
    // The hive must be set before the response object is made, since an object keeps the policy
    // values it was made with.
    hives.SetMachine({"\"AuthorizedOCSPsSetted\"=dword:00000001", "[AuthorizedOCSPs]", "\"1\"=\"" + spaced + "\""});
    CResponse listed;
    ImportInto(listed, C().Response("good"));
    EXPECT_EQ(listed.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);  // responder not found yet
    // The search puts the responder certificate into the object, and only then is there a
    // thumbprint to compare with the list; the same call to VerifySR now passes although the
    // caller says no.
    ASSERT_NE(listed.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(listed.VerifySR(0, nullptr, &no), 0);

    // A list that is switched off counts for nothing.
    hives.SetMachine({"\"AuthorizedOCSPsSetted\"=dword:00000000", "[AuthorizedOCSPs]", "\"1\"=\"" + spaced + "\""});
    // A new object is needed to pick up the changed hive; listed would go on using the old values.
    CResponse off;
    ImportInto(off, C().Response("good"));
    // The responder is looked up here as well, so that the refusal comes from the switched-off
    // list and not from a responder not yet found.
    off.get_OCSPCertificate(nullptr, 0);
    EXPECT_EQ(off.VerifySR(0, nullptr, &no), CERT_E_WRONG_USAGE);
}

TEST(ResponseChecks, ExpiryOnlyForResponsesFetchedOnline)
{
    ResponseSpec spec = RootSigned({"inter-ca"});
    spec.singles[0].thisUpdate = -7200;
    // The offset counts in seconds from thisUpdate, not from now: -7200 + 3600 = -3600.
    spec.singles[0].nextUpdate = 3600;  // an hour ago
    const Bytes stale = BuildResponse(spec);
    bool yes = true;

    CResponse imported;
    ImportInto(imported, stale);
    // The same stale bytes pass here, because an imported response may be an archived one and its
    // nextUpdate is not held against it.
    EXPECT_EQ(imported.VerifySR(0, nullptr, &yes), 0);

    CResponse fetched;
    ImportInto(fetched, stale);
    // Setting the mark directly stands for a fetch, so the test needs no network.
    ImplOf(fetched).receivedOnline = true;
    EXPECT_EQ(fetched.VerifySR(0, nullptr, &yes), PKI::OCSP::kResponseExpired);

    // A historical single response is not expired by its nextUpdate.
    spec.singles[0].extensions = {{"1.2.643.2.2.47.5", false, Der(0x30, {})}};
    CResponse historical;
    ImportInto(historical, BuildResponse(spec));
    // The online mark is set here too, so the extension is the one difference from the expired
    // case above.
    ImplOf(historical).receivedOnline = true;
    EXPECT_EQ(historical.VerifySR(0, nullptr, &yes), 0);

    // A copy keeps the online mark.
    CResponse copy(fetched);
    EXPECT_EQ(copy.VerifySR(0, nullptr, &yes), PKI::OCSP::kResponseExpired);
}

TEST(ResponseChecks, SignatureOfOneResponseIsVerifiedOnce)
{
    CResponse r;
    ImportInto(r, C().Response("good"));
    // Finding the responder already means checking the signature against its key, so a verdict
    // exists before the first Verify.
    ASSERT_NE(r.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    EXPECT_EQ(r.Verify(nullptr, nullptr), 0);
    // A single entry after one search and two Verify calls shows that they share the verdict kept
    // for this certificate instead of adding their own.
    EXPECT_EQ(ImplOf(r).signatureVerdicts.size(), 1u);
}

}  // namespace
}  // namespace qvtest::response
