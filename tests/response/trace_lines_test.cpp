// The trace lines of a judgement: which checks say what, in which function
// and in which order, over a real responder's answers.
#include "response_support.h"
#include "support/trace_capture.h"

#include <quorvex/CVerifyingResponseHandler.h>

#include <optional>

namespace qvtest::response {
namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

// Trace lines are compared exactly, so these names must equal the qualified names the trace
// reports, character for character. A TraceLine below is written as function, file, text.
const std::string kImport = "Velkaro::PKI::OCSP::Client::CResponse::Import";
const std::string kVerifyCertificate = "Velkaro::PKI::OCSP::Client::CResponse::VerifyCertificate";
const std::string kVerifyRevocation = "Velkaro::PKI::OCSP::Client::CResponse::Impl::VerifyRevocation";
const std::string kVerifySR = "Velkaro::PKI::OCSP::Client::CResponse::VerifySR";
const std::string kResponseFile = "OCSPResponse.cpp", kCertificateFile = "ResponderCertificate.cpp",
                  kChecksFile = "ResponseChecks.cpp";

// An import that fails leaves this line without the next one; FailedImportSaysNoOk relies on that.
const TraceLine kImporting{kImport, kResponseFile, "Importing response..."};
const TraceLine kImported{kImport, kResponseFile, "Importing response... OK."};
const TraceLine kBuilding{kVerifyCertificate, kCertificateFile, "Building a chain..."};

// The number is passed as the text the trace prints: here without leading zeros, as in "0x0" or
// "0x30", and with no full stop after it. Revocation below takes eight digits and adds the full
// stop.
TraceLine PolicyError(const char* hex)
{
    return {kVerifyCertificate, kCertificateFile,
            std::string("CertVerifyCertificateChainPolicy returned ocspStatus.dwError = ") + hex};
}
// One such line is expected for each certificate whose revocation is asked for, so a row with two
// of them covers the responder and then its CA.
TraceLine Revocation(const char* hex)
{
    return {kVerifyRevocation, kCertificateFile, std::string("Revocation Provider returned ") + hex + "."};
}
// This line comes last in a row that passes the revocation checks, whatever the verdict: the
// responder of another CA gets it with CERT_E_WRONG_USAGE too.
TraceLine AuthorizedByPolicy(bool yes)
{
    return {kVerifySR, kChecksFile,
            std::string("Certificate of OCSP service is ") + (yes ? "" : "not ") +
                "authorized to sign status of any certificate by GP."};
}

// The lines of one judgement of the answer for leaf-good, without the policy
// loads' (their own test reads those).
std::vector<TraceLine> JudgementLines(const std::string& answer, const std::vector<std::string>& policy,
                                      int& verdict)
{
    const Corpus& c = Corpus::Get();
    TrustCorpusRoot trust;
    UniqueCertStore cas = c.CaStore();
    // The array borrows the handle that `cas` owns; `cas` is declared before the handler and so
    // outlives it.
    HCERTSTORE stores[1] = {cas.get()};
    std::optional<PolicyHives> hives;
    if (!policy.empty()) {
        hives.emplace();
        hives->SetMachine(policy);
    }
    const auto request = RequestFor({"leaf-good"});
    // Capturing starts after the trust, the policy and the request are set up, so what these steps
    // may trace stays out of the result, and before the import, whose lines are expected.
    TraceCapture capture;
    CResponse r;
    ImportInto(r, c.Response(answer));
    CVerifyingResponseHandler handler(*request, stores, 1);
    verdict = handler.OnResponse(r);
    std::vector<TraceLine> out;
    for (auto& l : capture.Finish())
        if (l.file != "GroupPolicies.cpp")
            out.push_back(std::move(l));
    return out;
}

// Equality of the whole vectors makes a missing, additional or swapped line fail the row, so a
// change to the checks' order or wording must be carried over here.
TEST(ResponseTrace, EachCheckSaysWhatItFound)
{
    const Corpus& c = Corpus::Get();
    const std::string other = "\"1\"=\"" + Thumbprint(c.Cert("resp-other").get()) + "\"";
    // An ordinary responder: neither id-pkix-ocsp-nocheck nor a CRL
    // distribution point, so its revocation cannot be checked; the line says
    // which certificate, what was missing and how to accept it.
    const TraceLine unchecked{
        kVerifyCertificate, kCertificateFile,
        "Certificate of OCSP service \"O=Quorvex Test, CN=Ordinary Responder\" (thumbprint " +
            Thumbprint(c.Cert("resp-ordinary").get()) +
            ") has no id-pkix-ocsp-nocheck extension and its revocation could not be checked (0x80092012): it "
            "names no CRL distribution point. To accept it without that check, list its thumbprint in the policy "
            "value \"NocheckOCSPs\"."};
    // The provider's code for this one is 0x80092013, and the trace keeps it, yet the expected
    // verdict is still CRYPT_E_NO_REVOCATION_CHECK (0x80092012), the same as for the ordinary
    // responder.
    const TraceLine offline{
        kVerifyCertificate, kCertificateFile,
        "Certificate of OCSP service \"O=Quorvex Test, CN=Offline Responder\" (thumbprint " +
            Thumbprint(c.Cert("resp-offline").get()) +
            ") has no id-pkix-ocsp-nocheck extension and its revocation could not be checked (0x80092013): no CRL "
            "could be had from its CRL distribution points. To accept it without that check, list its thumbprint "
            "in the policy value \"NocheckOCSPs\"."};
    const std::string ordinary = "\"1\"=\"" + Thumbprint(c.Cert("resp-ordinary").get()) + "\"";
    // A policy error does not always end a judgement. Rows with 0x30 and 0x2 stop right after that
    // line, while rows with 0x10 go on to revocation: under the revoked CA the second answer,
    // 0x80092010, gives CRYPT_E_REVOKED, and for another CA's responder the wrong usage stands
    // unless AuthorizedOCSPs lists it, which turns the verdict into 0. Nocheck by policy skips the
    // responder's own revocation only, so one Revocation line, the CA's, remains.
    const struct {
        const char* what;
        const char* answer;
        std::vector<std::string> policy;
        int verdict;
        std::vector<TraceLine> lines;
    } cases[] = {
        // The delegated responder's revocation, then its CA's.
        {"delegated responder", "good", {}, 0,
         {kImporting, kImported, kBuilding, PolicyError("0x0"), Revocation("0x00000000"), Revocation("0x00000000"),
          AuthorizedByPolicy(false)}},
        // id-pkix-ocsp-nocheck: only its CA's revocation.
        {"nocheck extension", "nocheck", {}, 0,
         {kImporting, kImported, kBuilding, PolicyError("0x0"), Revocation("0x00000000"), AuthorizedByPolicy(false)}},
        {"ordinary responder", "ordinary", {}, static_cast<int>(CRYPT_E_NO_REVOCATION_CHECK),
         {kImporting, kImported, kBuilding, PolicyError("0x0"), Revocation("0x80092012"), unchecked}},
        {"ordinary responder, nocheck by policy", "ordinary",
         {"\"NocheckOCSPs\"=dword:00000001", "[NocheckOCSPs]", ordinary}, 0,
         {kImporting, kImported, kBuilding, PolicyError("0x0"),
          {kVerifyCertificate, kCertificateFile, "Certificate of OCSP service is \"Nocheck\" by GP."},
          Revocation("0x00000000"), AuthorizedByPolicy(false)}},
        {"responder whose CRL cannot be fetched", "offline", {}, static_cast<int>(CRYPT_E_NO_REVOCATION_CHECK),
         {kImporting, kImported, kBuilding, PolicyError("0x0"), Revocation("0x80092013"), offline}},
        {"no id-kp-OCSPSigning", "noeku", {}, static_cast<int>(CERT_E_WRONG_USAGE),
         {kImporting, kImported, kBuilding, PolicyError("0x30")}},
        {"expired responder", "expired", {}, static_cast<int>(CERT_E_EXPIRED),
         {kImporting, kImported, kBuilding, PolicyError("0x2")}},
        {"responder under a revoked CA", "underrevoked", {}, static_cast<int>(CRYPT_E_REVOKED),
         {kImporting, kImported, kBuilding, PolicyError("0x10"), Revocation("0x00000000"),
          Revocation("0x80092010")}},
        {"another CA's responder, nocheck by policy", "other",
         {"\"NocheckOCSPs\"=dword:00000001", "[NocheckOCSPs]", other}, static_cast<int>(CERT_E_WRONG_USAGE),
         {kImporting, kImported, kBuilding, PolicyError("0x10"),
          {kVerifyCertificate, kCertificateFile, "Certificate of OCSP service is \"Nocheck\" by GP."},
          Revocation("0x00000000"), AuthorizedByPolicy(false)}},
        {"another CA's responder, nocheck and authorized by policy", "other",
         {"\"NocheckOCSPs\"=dword:00000001", "\"AuthorizedOCSPsSetted\"=dword:00000001", "[NocheckOCSPs]", other,
          "[AuthorizedOCSPs]", other},
         0,
         {kImporting, kImported, kBuilding, PolicyError("0x10"),
          {kVerifyCertificate, kCertificateFile, "Certificate of OCSP service is \"Nocheck\" by GP."},
          Revocation("0x00000000"), AuthorizedByPolicy(true)}},
    };
    for (const auto& k : cases) {
        // The rows share the assertions below, so without this name a failure would not tell which
        // row it belongs to.
        SCOPED_TRACE(k.what);
        int verdict = 0;
        // The call also fills `verdict`, so the verdict is compared in a statement of its own
        // after it.
        EXPECT_EQ(JudgementLines(k.answer, k.policy, verdict), k.lines);
        EXPECT_EQ(verdict, k.verdict);
    }
}

TEST(ResponseTrace, FailedImportSaysNoOk)
{
    TraceCapture capture;
    CResponse r;
    // The second byte announces three bytes of content, but two follow, so decoding has to fail.
    const Bytes garbage = {0x30, 0x03, 0x0A, 0x01};
    EXPECT_ANY_THROW(ImportInto(r, garbage));
    std::vector<TraceLine> lines;
    for (auto& l : capture.Finish())
        if (l.file != "GroupPolicies.cpp")
            lines.push_back(std::move(l));
    // The refusal says where the message ends too soon.
    const TraceLine refused{"Velkaro::TraceRefusal", "trace.cpp",
                            "Decoding refused at OCSPResponse, offset 0 (0x80093102)."};
    EXPECT_EQ(lines, (std::vector<TraceLine>{kImporting, refused}));
}

}  // namespace
}  // namespace qvtest::response
