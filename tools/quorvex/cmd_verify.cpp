// quorvex verify RESPONSE-FILE [--request REQUEST-FILE] [--cert CERT
// [--issuer CERT]] [--store PATH]... [--trust PATH]... [--at TIME] [--json]
// [--trace]
//
// Offline verification of a saved response: the verifying handler's
// verdict against the request (read from its file, or made for --cert),
// judged at the current time or at --at, and the status of each
// certificate asked about.
#include "ToolSupport.h"
#include "cli.h"
#include "run_stores.h"
#include "send_options.h"

#include <quorvex/CRequest.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/CResponse.h>
#include <quorvex/CVerifyingResponseHandler.h>
#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/platform/crypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;
using namespace Velkaro::PKI::OCSP::Client;



// A message file's bytes as the other subcommands read them (DER, Base64
// text with or without an armour, UTF-8 or UTF-16); anything else is left
// as it is, for the decoder to judge.
std::vector<BYTE> MessageBytes(std::vector<BYTE> raw)
{
    if (auto message = DecodeMessageBytes(raw))
        return std::vector<BYTE>(message->pbData(), message->pbData() + message->cbData());
    return raw;
}

std::string Hex(ASN1::CBytes bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const BYTE b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string Time(const CDateTime& t, bool iso)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, iso ? "%04d-%02d-%02dT%02d:%02d:%02dZ" : "%04d-%02d-%02d %02d:%02d:%02d UTC",
                  t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
    return buf;
}

struct Result {
    std::string name, serial, status = "none", revocationTime;
    int reason = -1;
};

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

    const std::vector<BYTE> responseBytes = MessageBytes(ReadInput(args.Positional()[0]));
    std::vector<BYTE> requestBytes;
    if (requestPath)
        requestBytes = MessageBytes(ReadInput(*requestPath));

    HRESULT verdict = S_OK;
    std::vector<Result> results;
    try {
        std::vector<CertPtr> certs;
        for (const std::string& path : certPaths)
            certs.push_back(ReadCertificate(path));
        CertPtr issuer;
        if (const auto path = args.Value("--issuer"))
            issuer = ReadCertificate(*path);
        std::vector<UniqueCertStore> stores;
        std::vector<HCERTSTORE> storeHandles;
        // The certificates named on the command line are candidates for the
        // responder as the --store ones are: the issuer most of all, since
        // most CAs answer for their certificates themselves and their
        // responses seldom carry the CA's certificate.
        if (!certs.empty()) {
            UniqueCertStore named(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
            if (!named)
                ThrowLastWin32Error();
            const auto add = [&named](PCCERT_CONTEXT cert) {
                if (!CertAddCertificateContextToStore(named.get(), cert, CERT_STORE_ADD_USE_EXISTING, nullptr))
                    ThrowLastWin32Error();
            };
            if (issuer)
                add(issuer.get());
            for (const CertPtr& cert : certs)
                add(cert.get());
            storeHandles.push_back(named.get());
            stores.push_back(std::move(named));
        }
        for (const std::string& path : args.Values("--store")) {
            stores.push_back(OpenFileStore(path));
            storeHandles.push_back(stores.back().get());
        }
        const TrustForRun trust(args.Values("--trust"));

        // The request: read back from its file (single requests, nonce), or
        // one single request per certificate.
        CRequest request;
        request.put_UseNonce(false);
        if (requestPath) {
            request.Import(requestBytes.data(), static_cast<DWORD>(requestBytes.size()));
        } else {
            for (DWORD i = 0; i < certs.size(); ++i) {
                if (i > 0)
                    request.AddSingleRequest();
                request.put_SRCertIDFromCert(certs[i].get(), issuer.get(), i, nullptr);
            }
        }

        CResponse response;
        // Only a request read from its file knows the nonce it was sent with.
        response.Import(responseBytes.data(), static_cast<DWORD>(responseBytes.size()),
                        requestPath ? &request : nullptr);

        CVerifyingResponseHandler handler(request, storeHandles.empty() ? nullptr : storeHandles.data(),
                                          static_cast<DWORD>(storeHandles.size()));
        handler.put_VerificationTime(&at);
        try {
            verdict = handler.OnResponse(response);
        } catch (const CAtlException& e) {
            verdict = e.m_hr;
        }

        const bool successful = response.get_Status() == ResponseStatus::successful;
        for (DWORD i = 0; i < request.get_SRNumber(); ++i) {
            Result r;
            const CCertID id = request.get_SRCertID(i);
            r.serial = Hex(id.get_serialNumber());
            r.name = r.serial;
            if (i < certs.size()) {
                wchar_t cn[256] = {};
                if (CertGetNameStringW(certs[i].get(), CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", cn, 256) > 1)
                    r.name = EscapeControls(tool::ToUtf8(cn));
            }
            const DWORD index = successful ? response.get_SRIndexByCertID(id) : kNoSingleResponse;
            if (index != kNoSingleResponse) {
                switch (response.get_SRStatus(index)) {
                case CCertStatus::good:
                    r.status = "good";
                    break;
                case CCertStatus::revoked:
                    r.status = "revoked";
                    if (const CDateTime* t = response.get_SRRevTime(index))
                        r.revocationTime = Time(*t, json);
                    if (const ASN1::CrlReason* reason = response.get_SRRevReason(index))
                        r.reason = static_cast<int>(*reason);
                    break;
                default:
                    r.status = "unknown";
                    break;
                }
            }
            results.push_back(r);
        }
    } catch (const CAtlException& e) {
        verdict = e.m_hr;
    }

    // A status is only reported from a response that passed every check
    // but the status itself.
    const bool statusVerdict = verdict == S_OK || verdict == kCertificateRevoked || verdict == kCertificateUnknown ||
                               verdict == kNoRequestedStatus;
    if (json) {
        std::string out = "{\"results\":[";
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            out += i ? "," : "";
            out += "{\"name\":" + QuoteJson(r.name) + ",\"serial\":" + QuoteJson(r.serial) +
                   ",\"status\":" + QuoteJson(statusVerdict ? r.status : "none") + ",\"revocationTime\":" +
                   (statusVerdict && !r.revocationTime.empty() ? QuoteJson(r.revocationTime) : "null") +
                   ",\"reason\":" + (statusVerdict && r.reason >= 0 ? std::to_string(r.reason) : "null") + "}";
        }
        out += "],\"verdict\":" + QuoteJson(FormatResultCode(verdict)) + ",\"verdictText\":" +
               QuoteJson(tool::ToUtf8(GetErrorText(verdict))) + ",\"httpStatus\":null,\"responder\":null}\n";
        std::fputs(out.c_str(), stdout);
    } else if (statusVerdict) {
        for (const Result& r : results) {
            std::string line = r.name + ": " + r.status;
            if (r.status == "revoked") {
                line += " (" + (r.revocationTime.empty() ? std::string("time unknown") : r.revocationTime);
                if (r.reason >= 0)
                    line += ", reason " + std::to_string(r.reason);
                line += ")";
            }
            std::printf("%s\n", line.c_str());
        }
    }
    if (verdict != S_OK && !(json && statusVerdict))
        ReportError(verdict);

    if (verdict == S_OK)
        return kExitOk;
    if (verdict == kCertificateRevoked)
        return kExitRevoked;
    if (verdict == kCertificateUnknown || verdict == kNoRequestedStatus)
        return kExitUnknown;
    return kExitFailed;
}

}  // namespace

extern const Command kVerifyCommand = {
    "verify",
    "offline verification of a saved response against a request or certificates",
    "usage: quorvex verify RESPONSE-FILE (--request REQUEST-FILE | --cert CERT... [--issuer CERT])\n"
    "                      [--store PATH]... [--trust PATH]... [--at TIME] [--json] [--trace]\n"
    "\n"
    "Judges a saved response as the library's verifying handler does: its\n"
    "signature, the responder's certificate (chain, authority, revocation) and,\n"
    "for every certificate asked about, a matching single response that is\n"
    "authorized and good. The request is read from REQUEST-FILE (its nonce must\n"
    "match the response's), or made for each --cert (issuer from --issuer, else\n"
    "found by chain building). The responder's certificate is looked for in the\n"
    "response, the --issuer and --cert certificates and the --store ones. Files\n"
    "are DER or Base64 text; - reads standard input.\n"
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
    "  --trace        trace lines to standard error\n"
    "\n"
    "Output: one line per certificate, \"NAME: good\", \"NAME: revoked (TIME, reason\n"
    "N)\", \"NAME: unknown\" or \"NAME: none\" (no status in the response).\n"
    "Exit status: 0 every certificate good and the response accepted, 1 revoked,\n"
    "2 unknown or no status, 3 the response rejected or unreadable, 64 wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
