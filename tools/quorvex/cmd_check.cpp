// quorvex check CERT... [options]: the online status check of each
// certificate, one request each, with the verdict per certificate.
#include "cli.h"
#include "connect.h"
#include "online.h"
#include "build_options.h"
#include "sign_options.h"
#include "send_options.h"
#include "ToolSupport.h"

#include <quorvex/CRequest.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/MessageFiles.h>

#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::ASN1::CBytes;
using Velkaro::PKI::OCSP::CCertID;
using Velkaro::PKI::OCSP::CCertStatus;
using Velkaro::PKI::OCSP::ResponseStatus;
using Velkaro::PKI::OCSP::Client::CRequest;

// Each certificate takes the same path: its own CRequest is built and given the signing options,
// gets a CheckHandler, is saved if asked, is sent by SendAndJudge and is turned into an Outcome by
// Describe. A failure to read a certificate or to build its request becomes an Outcome with
// kExitFailed instead of ending the run, so the remaining certificates still get their turn. The
// usage checks written here all come before the first request. Outcomes stay in input order and go
// together to Report, whose return value is the exit code.
int Run(std::span<char* const> words)
{
    // A spec with true takes a value, the others are plain flags. Args refuses an option that is
    // not in the combined list, so a new one needs an entry here as well as a line in the usage
    // text below. "--trace" has no entry because Args accepts it for every subcommand.
    const Args args(words, WithBuildOptions({QUORVEX_TRANSPORT_OPTIONS,
                                             QUORVEX_SIGN_OPTIONS,
                                             {"--no-verify"},
                                             {"--save-request", true},
                                             {"--save-response", true},
                                             {"--base64"},
                                             {"--json"},
                                             {"--connect", true},
                                             {"--servername", true},
                                             {"--stapled-only"}}));
    // This test must stay ahead of ExpectPositional: with --connect the certificate comes from the
    // server, and a command line without a CERT word would otherwise be refused.
    if (AsksToConnect(args))
        return RunConnect(args);
    // At least one CERT is required; the upper bound of 65535 leaves the number practically open.
    args.ExpectPositional(1, 0xFFFF, "CERT...");
    const auto saveRequest = args.Value("--save-request");
    const auto saveResponse = args.Value("--save-response");
    // This counts words before a file is opened, and the test after ReadBuildInputs counts
    // certificates. "a.pem b.pem" stops here with 2 words, while one file that yields three
    // certificates to check passes here with 1 word and stops there with 3. Both are needed
    // because a single path cannot keep the messages of several requests.
    if ((saveRequest || saveResponse) && args.Positional().size() > 1)
        throw UsageError("--save-request and --save-response keep the messages of one certificate");
    const bool json = args.Has("--json");
    // The verdict lines or the JSON object go to standard output: a message
    // there would run into them, and neither could be read back.
    if ((saveRequest && *saveRequest == "-") || (saveResponse && *saveResponse == "-"))
        throw UsageError(json ? "--json writes standard output: save the messages to files"
                              : "the verdict lines go to standard output: save the messages to files");
    // The same flag goes to CheckHandler and to Describe, so that the judging and the wording of
    // the result agree on whether verification took place.
    const bool verify = !args.Has("--no-verify");
    const bool base64 = args.Has("--base64");

    // The vectors in inputs run in parallel: certs[k], issuers[k], paths[k], errors[k] and
    // errorCodes[k] belong together. A null certs[k] stands for an input that could not be read,
    // with the reason in errors[k] and errorCodes[k]; a null issuers[k] means that no issuer is at
    // hand for that certificate.
    const BuildInputs inputs = ReadBuildInputs(args, true);
    // Only one CERT word can have got this far with a save option, so paths.front() names the file
    // that all these certificates came from.
    if ((saveRequest || saveResponse) && inputs.certs.size() > 1)
        throw UsageError("--save-request and --save-response keep the messages of one certificate: " +
                         inputs.paths.front() + " holds " + std::to_string(inputs.certs.size()));
    // These objects are made once and reused for every certificate. The engine has to stay alive
    // for the whole loop, since each handler is given its extra stores.
    const TransportOptions transport(args);
    const SignOptions signing(args);
    RunChainEngine engine(args.Values("--store"), args.Values("--trust"), inputs.chains);

    // Base64 output is passed as text and DER as binary, which decides whether WriteOutput would
    // refuse a terminal. The span only borrows the bytes of text, so text must live until
    // WriteOutput returns.
    const auto save = [&](const std::string& path, const CBlob& der) {
        if (base64) {
            const std::string text = Velkaro::PKI::OCSP::UI::MessageFileBase64(der);
            WriteOutput(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), false);
        } else {
            WriteOutput(path, der.span(), true);
        }
    };
    // A pass that runs to its end or to a continue adds exactly one Outcome, so the report has one
    // entry per input, in input order. A new early exit from the loop body has to push one too.
    std::vector<Outcome> outcomes;
    for (std::size_t k = 0; k < inputs.certs.size(); ++k) {
        if (!inputs.certs[k]) {
            // Counts as a failed check; the others are still made.
            Outcome outcome;
            // Without a certificate there is no subject or serial number to show, so the path
            // serves as the name. Control characters are escaped to keep a strange file name from
            // breaking up the output line.
            outcome.name = tool::ToWide(EscapeControls(inputs.paths[k]));
            outcome.status = "none";
            outcome.verdict = inputs.errorCodes[k];
            outcome.error = inputs.errors[k];
            outcome.exitCode = kExitFailed;
            outcomes.push_back(std::move(outcome));
            continue;
        }
        // One request per certificate, so that each goes to the responders
        // its own AIA names.
        BuildInputs one;
        // The copy holds a single element at index 0 in paths, certs and issuers.
        // CertDuplicateCertificateContext adds a reference to the same context, so that one and
        // inputs can each release their own.
        one.paths = {inputs.paths[k]};
        one.certs.emplace_back(CertDuplicateCertificateContext(inputs.certs[k].get()));
        // A missing issuer still gets an entry, a null one, which keeps issuers the same length as
        // certs.
        one.issuers.emplace_back(inputs.issuers[k] ? CertDuplicateCertificateContext(inputs.issuers[k].get())
                                                   : nullptr);
        one.hashOid = inputs.hashOid;
        // This is a borrowed pointer; inputs owns the context and outlives the loop.
        PCCERT_CONTEXT cert = inputs.certs[k].get();

        CRequest request;
        // Only building the request and applying the signing options are covered. An exception
        // from a later step, such as saving a message, is not caught here and ends the command.
        try {
            ApplyBuildOptions(args, one, request);
            signing.ApplyTo(request);
        } catch (const ToolError& e) {
            // A ToolError brings both a full message and a result code, so both are kept. No
            // status is set, since nothing was asked of a responder.
            Outcome outcome;
            outcome.name = DisplayName(cert);
            const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
            outcome.serial = SerialHex(CBytes(serial.pbData, serial.cbData));
            outcome.verdict = e.code();
            outcome.error = e.what();
            outcome.exitCode = kExitFailed;
            outcomes.push_back(std::move(outcome));
            continue;
        } catch (const CAtlException& e) {
            // The request cannot be made (a policy value the library refuses,
            // most often): a failed check of this certificate, said as the
            // exchange's failures are.
            Outcome outcome;
            // This exception brings only a result code, so error stays unset and the verdict alone
            // tells what went wrong.
            outcome.name = DisplayName(cert);
            const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
            outcome.serial = SerialHex(CBytes(serial.pbData, serial.cbData));
            outcome.verdict = e.m_hr;
            outcome.exitCode = kExitFailed;
            outcomes.push_back(std::move(outcome));
            continue;
        }
        transport.ApplyTo(request);
        CheckHandler handler(request, engine.ExtraStores(), verify);
        // The request is handed the address of a local object, so the handler has to exist until
        // SendAndJudge and Describe are done with it.
        request.put_ResponseHandler(&handler);

        if (saveRequest) {
            // The encoding made here (nonce included) is the one sent.
            DWORD size = 0;
            // Called without a buffer, Export reports the length needed; the second call fills a
            // blob of that length. Saving comes before sending, so the file is kept even when the
            // exchange fails.
            request.Export(nullptr, &size);
            CBlob der(size);
            request.Export(der.pbData(), &size);
            save(*saveRequest, der);
        }
        const HRESULT verdict = SendAndJudge(request, handler);
        // The verdict is not looked at, so a response that was rejected is saved as well, which is
        // when it is most useful to inspect. When the handler holds no response, no file is
        // written.
        if (saveResponse && handler.Last() != nullptr) {
            DWORD size = 0;
            handler.Last()->Export(nullptr, &size);
            CBlob der(size);
            handler.Last()->Export(der.pbData(), &size);
            save(*saveResponse, der);
        }
        Outcome outcome;
        outcome.name = DisplayName(cert);
        const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
        outcome.serial = SerialHex(CBytes(serial.pbData, serial.cbData));
        // Index 0 is right for every certificate because each request carries just one. The
        // handler must still be alive here, as its last response is read.
        Describe(outcome, handler.Last(), request.get_SRCertID(0), verdict, verify, request);
        // The handler is declared after the request and is therefore destroyed first; clearing the
        // pointer keeps the request from holding the address of a dead object.
        request.put_ResponseHandler(nullptr);
        outcomes.push_back(std::move(outcome));
    }
    // The exit code is not the highest number among the outcomes. By the usage text, good (0),
    // failed (3) and revoked (1) together give 1, since a revocation outranks a failure.
    return Report(outcomes, json);
}

}  // namespace

// A const object at namespace scope is local to its source file by default; extern makes it
// visible to the command table. The help macros are joined with the neighbouring literals, so they
// have to expand to string literals themselves.
extern const Command kCheckCommand = {
    "check",
    "check certificates online with their OCSP responder",
    "usage: quorvex check CERT... [--issuer FILE] [--url URL]\n"
    "       quorvex check --connect HOST[:PORT] [--servername NAME] [--stapled-only]\n"
    "                    [--hash OID|sha1|sha256|sha384|sha512|streebog256|streebog512]\n"
    "                    [--nonce|--no-nonce]\n"
    "                    [--acceptable-responses|--no-acceptable-responses]\n"
    "                    [--service-locator] [--crl-locator]\n"
    "                    [--auth TYPE --user NAME [--password-file FILE]]\n"
"                    [--auth-any-responder] [--timeout SECONDS]\n"
    "                    [--proxy URL|--no-proxy] [--proxy-auth TYPE --proxy-user NAME\n"
    "                    [--proxy-password-file FILE]] [--client-cert CERT --client-key KEY]\n"
    "                    [--sign CERT --key FILE|pkcs11:URI [--pin-file FILE]\n"
    "                     [--include none|signer|chain|chain-no-root|policy]]\n"
    "                    [--store PATH]... [--trust PATH]... [--no-verify]\n"
    "                    [--save-request FILE] [--save-response FILE] [--base64]\n"
    "                    [--json] [--trace]\n"
    "\n"
    "Asks the OCSP responder about each certificate (one request each) and\n"
    "prints one line per certificate: 'NAME: good', 'NAME: revoked (TIME,\n"
    "REASON)' or 'NAME: unknown', NAME being the subject's common name, else\n"
    "the serial number, REASON the revocation reason's name (keyCompromise, ...;\n"
    "its number is in the JSON); an indented line under it gives the answer's\n"
    "thisUpdate, nextUpdate, producedAt and responder. Every certificate of a\n"
    "CERT file is checked, except that a file whose every later certificate\n"
    "issued the one before it (a leaf and its chain, as servers keep them) is a\n"
    "chain: its first certificate is checked and the others serve as --store\n"
    "ones. A CERT that cannot be read is a failed check; the others are still\n"
    "checked.\n"
    "Without --url the responders of the certificate's AIA are\n"
    "tried in turn, then the policy's \"DefaultOCSPURL\". The response is accepted\n"
    "only when its signature, its responder's certificate and authority, and the\n"
    "certificate's entry all check out. Defaults come from group policy.\n"
    "\n"
    "  --connect HOST[:PORT]    check the leaf of the chain the TLS server at\n"
    "                           HOST presents (port 443 unless given; an IPv6\n"
    "                           address in brackets): the response it staples is\n"
    "                           judged as `verify` judges a file, and the leaf is\n"
    "                           checked online too, the presented chain helping\n"
    "                           to find its issuer. The server's trust and name\n"
    "                           are not judged. Lines 'NAME (online): ...' and\n"
    "                           'NAME (stapled): ...'; a missing staple counts\n"
    "                           only with --stapled-only (exit 2). Connect and\n"
    "                           handshake take at most 10 s each, and --timeout\n"
    "                           bounds them too\n"
    "  --servername NAME        the name sent in the handshake (SNI); default HOST\n"
    "                           when it is a name; --servername= sends none\n"
    "  --stapled-only           judge the stapled response alone, no online check\n"
    "  --issuer FILE            the issuer of every CERT (of a file of several, the\n"
    "                           one that issued each); without it each issuer is\n"
    "                           found by building the certificate's chain\n"
    "  --hash ALG               the CertID hash algorithm, by name or dotted OID\n"
    "  --nonce, --no-nonce      with or without a nonce\n"
    "  --acceptable-responses, --no-acceptable-responses\n"
    "                           with or without the acceptable-responses extension\n"
    "  --service-locator        add a service locator (from the certificate's AIA)\n"
    "  --crl-locator            add a CRL locator (from the certificate's CRL\n"
    "                           distribution points)\n"
    QUORVEX_TRANSPORT_HELP
    QUORVEX_SIGN_HELP
    "  --store PATH             extra certificates (a file or a folder) for issuers,\n"
    "                           the signer's chain and the responder's certificate;\n"
    "                           may be repeated\n"
    "  --trust PATH             trust anchors for this run; may be repeated\n"
    "  --no-verify              take the response as it comes, unverified\n"
    "  --save-request FILE      keep the request sent (one CERT only; a file, since\n"
    "                           the verdicts go to standard output)\n"
    "  --save-response FILE     keep the response received (one CERT only)\n"
    "  --base64                 save the messages as Base64 text instead of DER\n"
    "  --json                   one JSON object on standard output instead of lines\n"
    "  --trace                  the library's trace lines to standard error, marked\n"
    "                           by their category; twice: with the policy loading\n"
    "\n"
    "Exit status: 0 every certificate good, 1 a certificate revoked, 2 a status\n"
    "unknown or missing, 3 the response was rejected or the exchange failed\n"
    "(reported as 'quorvex: 0xXXXXXXXX: TEXT'), 64 wrong usage. With several\n"
    "certificates a revocation outranks a failure, and a failure an unknown status.\n",
    &Run,
};

}  // namespace quorvex::cli
