// quorvex send REQUEST-FILE [--url URL] [-o RESPONSE-FILE] [options]: posts a
// saved request as it is and writes the response that came back.
#include "cli.h"
#include "online.h"
#include "build_options.h"
#include "send_options.h"
#include "sign_options.h"
#include "ToolSupport.h"

#include <quorvex/CRequest.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/MessageFiles.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;
using Velkaro::ASN1::CBytes;
using Velkaro::PKI::OCSP::CCertID;
using Velkaro::PKI::OCSP::CCertStatus;
using Velkaro::PKI::OCSP::ResponseStatus;


// The verdict of each single request of a verified exchange. The exchange's
// own verdict is the first status that is not good (the handler stops
// there), or a rejection of the whole response; past the response's own
// checks, every single response was judged for itself as it came.
class SingleVerdicts {
public:
    // Keeps the pointer without taking ownership, so the response must outlive this object. A null
    // response is allowed and makes For give the exchange's verdict.
    SingleVerdicts(const SeenResponse* response, HRESULT exchange, bool verified)
        : m_response(response), m_exchange(exchange)
    {
        // These four results are the ones that still leave room for a verdict per certificate.
        // With singles good, revoked, good the exchange as a whole is kCertificateRevoked, yet For
        // gives S_OK, kCertificateRevoked, S_OK. With another result, or with verification off,
        // the exchange's verdict stands for each of them.
        m_perSingle = verified && response != nullptr &&
                      (exchange == S_OK || exchange == kCertificateRevoked || exchange == kCertificateUnknown ||
                       exchange == kNoRequestedStatus);
    }

    // Gives the verdict for one requested certificate, looked up by its CertID rather than by its
    // position in the response.
    HRESULT For(const CCertID& certID) const
    {
        if (!m_perSingle)
            return m_exchange;
        // No match means that the responder left this certificate out, which is reported as a
        // missing status and not as the exchange's result.
        const SeenResponse::Single* single = m_response->Of(certID);
        return single ? single->ownVerdict : kNoRequestedStatus;
    }

private:
    const SeenResponse* m_response;
    HRESULT m_exchange;
    bool m_perSingle = false;
};

// Run checks the command line before it reads the request, then imports, optionally signs and
// sends it. The response is written before the verdicts are reported, so a rejected one is still
// saved. The exit status comes from the outcomes, one for each single request.
int Run(std::span<char* const> words)
{
    const Args args(words, {{"-o", true},
                            QUORVEX_TRANSPORT_OPTIONS,
                            QUORVEX_SIGN_OPTIONS,
                            {"--store", true, true},
                            {"--trust", true, true},
                            {"--no-verify"},
                            {"--base64"},
                            {"--json"}});
    args.ExpectPositional(1, 1, "REQUEST-FILE");
    // With "-" filled in for a missing -o, the later tests need only one comparison to recognise
    // standard output.
    const std::string output = args.Value("-o").value_or("-");
    const bool json = args.Has("--json");
    // The JSON object and the response would otherwise be mixed in one stream.
    if (json && output == "-")
        throw UsageError("--json writes standard output: give -o RESPONSE-FILE");
    // The flag goes to the handler, to SingleVerdicts and to Describe, which have to agree on
    // whether the response was verified.
    const bool verify = !args.Has("--no-verify");

    const auto pinFile = args.Value("--pin-file");
    // Standard input can be read through only once, so the second reader would find nothing left.
    if (pinFile && *pinFile == "-" && args.Positional().front() == "-")
        throw UsageError("the request and --pin-file cannot both read standard input");
    CRequest request;
    // A saved request names no responder: the address is --url's, else the
    // policy's "DefaultOCSPURL", which a request starts with.
    const wchar_t* address = request.get_OCSPAddress();
    // A null address and an empty one both count as not set. The test comes before the request
    // file is read, so a missing address is reported as wrong usage.
    if (!args.Has("--url") && (address == nullptr || *address == L'\0'))
        throw UsageError("--url URL is required: a saved request names no responder, and the policy's"
                         " \"DefaultOCSPURL\" is not set");
    CBlob der = ReadMessage(args.Positional().front());
    const TransportOptions transport(args);
    const SignOptions signing(args);
    RunChainEngine engine(args.Values("--store"), args.Values("--trust"));

    ImportNamed(args.Positional().front(), [&] { request.Import(der.pbData(), der.cbData()); });
    // This can be asked only after the import, since the algorithm is part of the saved request;
    // an empty OID means unsigned. A request that is already signed is refused only when --sign
    // was given and is otherwise sent with the signature it has.
    if (signing.Signs() && *request.get_SignatureAlgorithmOID() != '\0')
        throw ToolError(args.Positional().front() + ": is signed already; --sign signs an unsigned request");
    // The saved request is encoded again, signed, with its own content.
    signing.ApplyTo(request);
    transport.ApplyTo(request);
    CheckHandler handler(request, engine.ExtraStores(), verify);
    // Has to be set before sending: the verdicts of the single responses, which SingleVerdicts
    // reads afterwards, are made while the response is being handled.
    handler.JudgeEachSingle();
    request.put_ResponseHandler(&handler);
    const HRESULT verdict = SendAndJudge(request, handler);
    // The request holds a bare pointer to the handler, a local that is declared later and
    // therefore destroyed first. Detaching it keeps the request from pointing at a dead object.
    request.put_ResponseHandler(nullptr);

    // The response is written whenever one came, accepted or not: the exit
    // status says which.
    if (const auto* response = handler.Last()) {
        // The first Export, with a null buffer, gives the length, and the second fills the buffer.
        DWORD size = 0;
        response->Export(nullptr, &size);
        CBlob bytes(size);
        response->Export(bytes.pbData(), &size);
        // A terminal gets text even without --base64. The extra newline is for standard output
        // only, so a file holds just the Base64 form.
        if (args.Has("--base64") || (output == "-" && isatty(STDOUT_FILENO))) {
            const std::string text = UI::MessageFileBase64(bytes) + (output == "-" ? "\n" : "");
            WriteOutput(output, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), false);
        } else {
            // With "-" this branch is reached only when standard output is not a terminal, so DER
            // goes to a file or a pipe.
            WriteOutput(output, bytes.span(), true);
        }
    }
    std::vector<Outcome> outcomes;
    // Borrows the response from the handler, which lives until Run returns.
    const SingleVerdicts verdicts(handler.Last(), verdict, verify);
    // The loop runs over what was asked, not over what was answered, so a certificate the
    // responder skipped still gets an outcome.
    for (DWORD i = 0; i < request.get_SRNumber(); ++i) {
        Outcome outcome;
        const CCertID certID = request.get_SRCertID(i);
        outcome.serial = SerialHex(certID.get_serialNumber());
        // A saved request carries CertIDs and no certificates, so the serial number in hexadecimal
        // has to serve as the name.
        outcome.name = tool::ToWide(outcome.serial);
        Describe(outcome, handler.Last(), certID, verdicts.For(certID), verify, request);
        outcomes.push_back(std::move(outcome));
    }
    // A request without single requests still needs one outcome to carry the exchange's verdict:
    // front() and DecidingOutcome below rely on the list not being empty.
    if (outcomes.empty()) {
        Outcome outcome;
        outcome.status = "none";
        Describe(outcome, nullptr, CCertID(), verdict, verify, request);
        outcomes.push_back(std::move(outcome));
    }
    if (json)
        return Report(outcomes, true);
    // The response went to standard output or a file; only errors are told.
    if (verdict != S_OK)
        ReportError(verdict, {}, WhereTo(outcomes.front()));
    // The dereference is valid because at least one outcome was added above.
    return DecidingOutcome(outcomes)->exitCode;
}

}  // namespace

// The transport and signing help comes from macros that pair with the option macros in Run's list;
// the other options are listed by hand in both places and have to be changed together.
extern const Command kSendCommand = {
    "send",
    "post a saved OCSP request and write the response",
    "usage: quorvex send REQUEST-FILE [--url URL] [-o RESPONSE-FILE]\n"
    "                   [--auth TYPE --user NAME [--password-file FILE]]\n"
"                   [--timeout SECONDS]\n"
    "                   [--proxy URL|--no-proxy] [--proxy-auth TYPE --proxy-user NAME\n"
    "                   [--proxy-password-file FILE]] [--client-cert CERT --client-key KEY]\n"
    "                   [--sign CERT --key FILE|pkcs11:URI [--pin-file FILE]\n"
    "                    [--include none|signer|chain|chain-no-root|policy]]\n"
    "                   [--store PATH]... [--trust PATH]... [--no-verify]\n"
    "                   [--base64] [--json] [--trace]\n"
    "\n"
    "Posts the request of REQUEST-FILE (DER or Base64 text, '-' for standard\n"
    "input) unchanged (or, with --sign, signed) to URL, verifies the response\n"
    "against it and writes the response to RESPONSE-FILE, or to standard\n"
    "output (Base64 text on a terminal, else DER). A response that came is\n"
    "written even when it was rejected; the exit status tells. A saved request\n"
    "has no certificate whose AIA could name a responder: without --url it goes\n"
    "to the policy's \"DefaultOCSPURL\", and with neither the command is\n"
    "refused (64).\n"
    "\n"
    "  -o RESPONSE-FILE         where the response is written ('-': standard output)\n"
    QUORVEX_TRANSPORT_HELP
    QUORVEX_SIGN_HELP
    "  --store PATH             extra certificates for the responder's certificate\n"
    "                           and the signer's chain\n"
    "  --trust PATH             trust anchors for this run; may be repeated\n"
    "  --no-verify              take the response as it comes, unverified\n"
    "  --base64                 write the Base64 text form instead of DER\n"
    "  --json                   the verdict as a JSON object on standard output\n"
    "                           (needs -o)\n"
    "  --trace                  the library's trace lines to standard error, marked\n"
    "                           by their category; twice: with the policy loading\n"
    "\n"
    "Exit status as for 'quorvex check': 0 every status good, 1 revoked, 2 unknown\n"
    "or missing, 3 rejected or failed, 64 wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
