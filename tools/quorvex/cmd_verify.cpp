// quorvex verify RESPONSE-FILE (--request REQUEST-FILE | --cert CERT...
// [--issuer CERT]) [--store PATH]... [--trust PATH]... [--at TIME] [--json]
// [--trace]
//
// Offline verification of a saved response: the verifying handler's
// verdict against the request (read from its file, or made for --cert),
// judged at the current time or at --at, and the status of each
// certificate asked about, written as check writes its verdicts. The chain
// engine of the run is check's, over --store, --trust and the certificates
// named.
#include "ToolSupport.h"
#include "build_options.h"
#include "cli.h"
#include "online.h"
#include "send_options.h"

#include <quorvex/CRequest.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/base/error.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/platform/crypt.h>

#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;

int Run(std::span<char* const> words)
{
    const Args args(words, {{"--request", true},
                            {"--cert", true, true},
                            {"--issuer", true},
                            {"--store", true, true},
                            {"--trust", true, true},
                            {"--at", true},
                            {"--json"}});
    args.ExpectPositional(1, 1, "RESPONSE-FILE");
    const bool json = args.Has("--json");
    const auto requestPath = args.Value("--request");
    const auto& certPaths = args.Values("--cert");
    if (requestPath.has_value() == !certPaths.empty())
        throw UsageError("give either --request REQUEST-FILE or --cert CERT");
    if (args.Has("--issuer") && certPaths.empty())
        throw UsageError("--issuer goes with --cert");
    // A saved response read as good long after its nextUpdate would mislead
    // whoever reads the verdict: it is judged at a time, now unless said.
    CDateTime at = CDateTime::Now();
    if (const auto text = args.Value("--at")) {
        const auto parsed = ParseTime(*text);
        if (!parsed)
            throw UsageError("--at: not a time: \"" + EscapeControls(*text) +
                             "\" (ISO 8601, as 2026-01-05T10:00:00Z, or seconds since the epoch)");
        at = *parsed;
    }

    const CBlob responseBytes = ReadMessage(args.Positional()[0]);
    CBlob requestBytes;
    if (requestPath)
        requestBytes = ReadMessage(*requestPath);

    // Every certificate of a --cert file counts as it does for check.
    std::vector<CertPtr> certs, named;
    for (const std::string& path : certPaths)
        for (CertPtr& cert : CertificatesToCheck(path, named))
            certs.push_back(std::move(cert));
    std::vector<CertPtr> issuerFile;
    std::vector<CertPtr> issuers(certs.size());
    if (const auto path = args.Value("--issuer")) {
        issuerFile = ReadCertificates(*path);
        // One certificate is taken as given, for the verifying handler to
        // judge; of several, the one that issued each.
        for (std::size_t i = 0; i < certs.size(); ++i) {
            issuers[i] = issuerFile.size() == 1 ? CertPtr(CertDuplicateCertificateContext(issuerFile[0].get()))
                                                : IssuerAmong(issuerFile, certs[i].get());
            if (!issuers[i])
                throw ToolError(*path + ": no certificate there issued " +
                                tool::ToUtf8(DisplayName(certs[i].get())));
        }
    }
    // The certificates named on the command line are candidates for the
    // responder as the --store ones are: the issuer most of all, since most
    // CAs answer for their certificates themselves and their responses
    // seldom carry the CA's certificate.
    for (const CertPtr& cert : issuerFile)
        named.emplace_back(CertDuplicateCertificateContext(cert.get()));
    for (const CertPtr& cert : certs)
        named.emplace_back(CertDuplicateCertificateContext(cert.get()));
    RunChainEngine engine(args.Values("--store"), args.Values("--trust"), named);

    HRESULT verdict = S_OK;
    std::vector<Outcome> outcomes;
    try {
        // The request: read back from its file (single requests, nonce), or
        // one single request per certificate.
        CRequest request;
        request.put_UseNonce(false);
        if (requestPath) {
            request.Import(requestBytes.pbData(), requestBytes.cbData());
        } else {
            for (DWORD i = 0; i < certs.size(); ++i) {
                if (i > 0)
                    request.AddSingleRequest();
                request.put_SRCertIDFromCert(certs[i].get(), issuers[i].get(), i, nullptr);
            }
        }

        CResponse response;
        // Only a request read from its file knows the nonce it was sent with.
        response.Import(responseBytes.pbData(), responseBytes.cbData(),
                        requestPath ? &request : nullptr);

        std::vector<HCERTSTORE>& stores = engine.ExtraStores();
        CVerifyingResponseHandler handler(request, stores.empty() ? nullptr : stores.data(),
                                          static_cast<DWORD>(stores.size()));
        handler.put_VerificationTime(&at);
        try {
            verdict = handler.OnResponse(response);
        } catch (const CAtlException& e) {
            verdict = e.m_hr;
        }

        const SeenResponse seen(response, request);
        for (DWORD i = 0; i < request.get_SRNumber(); ++i) {
            Outcome o;
            const CCertID id = request.get_SRCertID(i);
            o.serial = SerialHex(id.get_serialNumber());
            o.name = i < certs.size() ? DisplayName(certs[i].get()) : tool::ToWide(o.serial);
            Describe(o, &seen, id, verdict, true, request);
            // Nothing was exchanged: no HTTP status, no address.
            o.httpStatus.reset();
            o.responder.clear();
            outcomes.push_back(std::move(o));
        }
    } catch (const CAtlException& e) {
        verdict = e.m_hr;
    }
    if (outcomes.empty()) {
        // An unreadable response or request says nothing of any certificate.
        Outcome overall;
        overall.verdict = verdict;
        overall.exitCode = kExitFailed;
        if (!json)
            ReportError(verdict);
        else
            Report(outcomes, json, &overall);
        return kExitFailed;
    }
    return Report(outcomes, json);
}

}  // namespace

extern const Command kVerifyCommand = {
    "verify",
    "offline verification of a saved response against a request or certificates",
    "usage: quorvex verify RESPONSE-FILE (--request REQUEST-FILE |\n"
    "                      --cert CERT [--cert CERT]... [--issuer CERT])\n"
    "                      [--store PATH]... [--trust PATH]... [--at TIME] [--json] [--trace]\n"
    "\n"
    "Judges a saved response as the library's verifying handler does: its\n"
    "signature, the responder's certificate (chain, authority, revocation) and,\n"
    "for every certificate asked about, a matching single response that is\n"
    "authorized and good. The request is read from REQUEST-FILE (its nonce must\n"
    "match the response's), or made for each --cert (issuer from --issuer, else\n"
    "found by chain building). A --cert file counts as a CERT of check does (a\n"
    "leaf followed by its chain is the leaf), and of an --issuer file of several\n"
    "certificates the one that issued each is taken. The responder's certificate\n"
    "is looked for in the response, the --issuer and --cert certificates and the\n"
    "--store ones. Files are DER or Base64 text; - reads standard input.\n"
    "\n"
    "The response's times are judged at the current time, or at --at: a\n"
    "nextUpdate at or before it is expired (0xC2110122); a thisUpdate older than\n"
    "the policy's \"ThisUpdateAccuracy\" allows, or more than five minutes after\n"
    "it, is refused (0xC2110123). The responder's chain is built at that time too.\n"
    "\n"
    "  --store PATH   extra certificates (a file or folder) for finding and\n"
    "                 chaining the responder's certificate (repeatable)\n"
    "  --trust PATH   trust anchors for this run (repeatable)\n"
    "  --at TIME      judge at TIME: ISO 8601 (2026-01-05T10:00:00Z; no zone is\n"
    "                 UTC) or seconds since the epoch, as openssl's -attime\n"
    "  --json         one JSON object on standard output instead of text\n"
    "  --trace        the library's trace lines to standard error, marked by\n"
    "                 their category; twice: with the policy loading\n"
    "\n"
    "Output as check writes it: one line per certificate, \"NAME: good\",\n"
    "\"NAME: revoked (TIME, REASON)\" or \"NAME: unknown\" (unknown, or no\n"
    "status in the response), with the answer's times and responder on an\n"
    "indented line under it; --json writes check's object (httpStatus and\n"
    "responder null).\n"
    "Exit status: 0 every certificate good and the response accepted, 1 revoked,\n"
    "2 unknown or no status, 3 the response rejected or unreadable, 64 wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
