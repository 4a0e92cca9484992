// quorvex verify-request REQUEST-FILE [--accept OIDS] [--store PATH]...
// [--trust PATH]... [--trace]
//
// The responder's side of a request: read it, find its requestor's
// certificate, and print each verdict (signature, critical extensions of
// the request and of each single request, the requestor's chain).
#include "ToolSupport.h"
#include "cli.h"
#include "run_stores.h"
#include "send_options.h"

#include <quorvex/CRequest.h>
#include <quorvex/base/error.h>
#include <quorvex/platform/crypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

// Subject as an X.500 string, then UTF-8 with control characters escaped, because the name comes
// out of a certificate the request may itself have carried and is printed as is. A name too long
// for the buffer is cut short, not refused. The certificate must not be null.
std::string SubjectOf(PCCERT_CONTEXT cert)
{
    wchar_t name[1024] = {};
    CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, name,
                   static_cast<DWORD>(std::size(name)));
    return EscapeControls(tool::ToUtf8(name));
}

// A verdict line and whether it refuses.
bool PrintVerdict(const std::string& what, HRESULT hr)
{
    std::printf("%s: %s\n", what.c_str(), DescribeResultCode(hr).c_str());
    // Any code but S_OK refuses, so a success code such as S_FALSE counts as a refusal too, which
    // a FAILED test would let through.
    return hr != S_OK;
}

// Finding the requestor comes first, since it settles which later checks can run: signature and
// chain need a certificate, the extension checks do not. Each verdict is printed as it is reached
// and gathered in one flag that, with whether the request is signed, picks the exit status. An
// unreadable file or store is no verdict: its exception leaves this function.
int Run(std::span<char* const> words)
{
    const Args args(words, {{"--accept", true}, {"--store", true, true}, {"--trust", true, true}});
    args.ExpectPositional(1, 1, "REQUEST-FILE");
    const CBlob bytes = ReadMessage(args.Positional()[0]);
    const auto accepted = args.Value("--accept");
    // Points into accepted, which must therefore outlive every check below; null when the option
    // was not given.
    const char* acceptedOIDs = accepted ? accepted->c_str() : nullptr;

    // This vector owns the stores, while handles lists the same ones unowned in the array form the
    // request's methods take, so both must last until the chain is judged.
    std::vector<UniqueCertStore> stores;
    std::vector<HCERTSTORE> handles;
    for (const std::string& path : args.Values("--store")) {
        stores.push_back(OpenFileStore(path));
        handles.push_back(stores.back().get());
    }
    // Not named again, but kept as a local so that it lives until Run returns, past the chain
    // check; a temporary would be gone at the end of this line.
    const TrustForRun trust(args.Values("--trust"));
    HCERTSTORE* storeArray = handles.empty() ? nullptr : handles.data();
    const DWORD storeCount = static_cast<DWORD>(handles.size());

    CRequest request;
    ImportNamed(args.Positional()[0], [&] { request.Import(bytes.pbData(), bytes.cbData()); });

    // Each check is judged on its own: a verdict that cannot be had (a
    // requestor found nowhere) is printed as that check's refusal.
    const auto verdictOf = [](auto&& check) -> HRESULT {
        // Only CAtlException becomes a verdict; any other exception still ends the run.
        try {
            return check();
        } catch (const CAtlException& e) {
            return e.m_hr;
        }
    };

    bool refused = false;
    bool isSigned = true;
    PCCERT_CONTEXT requestor = nullptr;
    try {
        requestor = request.get_RequestorCertificate(storeArray, storeCount);
        std::printf("requestor: %s\n", requestor ? SubjectOf(requestor).c_str() : "not found");
    } catch (const CAtlException& e) {
        // This one code is read as unsigned. Any other is rethrown, or a failed lookup would pass
        // for an unsigned request and could end in kExitUnknown.
        if (e.m_hr != XACT_E_WRONGSTATE)
            throw;
        isSigned = false;
        std::printf("requestor: none (the request is not signed)\n");
    }

    // Stays S_OK for an unsigned request, which lets the extension check below run with a null
    // requestor.
    HRESULT signature = S_OK;
    if (isSigned) {
        // "*" accepts every critical extension, so one that is not understood cannot show up as a
        // bad signature; the second Verify call applies the user's list.
        signature = requestor ? verdictOf([&] { return request.Verify(requestor, "*", false); }) : CRYPT_E_NOT_FOUND;
        // The |= always evaluates its right side, so each verdict is printed even after an earlier
        // refusal; a short-circuiting || would skip it.
        refused |= PrintVerdict("signature", signature);
    } else {
        std::printf("signature: none\n");
    }
    // Verify judges the request's extensions only past a good signature.
    if (signature == S_OK)
        refused |= PrintVerdict("request extensions",
                                verdictOf([&] { return request.Verify(requestor, acceptedOIDs, false); }));
    else
        std::printf("request extensions: not judged (no good signature)\n");
    // Judged whatever the signature gave. Numbers start at 0: two single requests print as 0 and
    // 1.
    for (DWORD i = 0; i < request.get_SRNumber(); ++i)
        refused |= PrintVerdict("single request " + std::to_string(i) + " extensions",
                                verdictOf([&] { return request.VerifySR(i, acceptedOIDs); }));

    if (isSigned) {
        // Also judged after a bad signature, as it concerns the certificate and not the request's
        // bytes.
        const HRESULT chain = requestor ? verdictOf([&] { return request.VerifyCertificate(requestor, storeArray,
                                                                                           storeCount); })
                                        : CRYPT_E_NOT_FOUND;
        refused |= PrintVerdict("chain", chain);
    } else {
        std::printf("chain: none\n");
    }

    // Refusals are tested first: an unsigned request with a refused extension gives kExitFailed,
    // not kExitUnknown.
    if (refused)
        return kExitFailed;
    return isSigned ? kExitOk : kExitUnknown;
}

}  // namespace

// A const object at namespace scope is local to its file unless declared extern, and Run, in the
// unnamed namespace, is reached from elsewhere only through the pointer stored here.
extern const Command kVerifyRequestCommand = {
    "verify-request",
    "the responder's side: a received request's signature, extensions and requestor",
    "usage: quorvex verify-request REQUEST-FILE [--accept OIDS] [--store PATH]...\n"
    "                              [--trust PATH]... [--trace]\n"
    "\n"
    "Reads a request as a responder receives it and judges it: the requestor's\n"
    "certificate (the one whose subject is the request's requestorName, looked\n"
    "for in the certificates the request carries, then in the --store ones, then\n"
    "in the user's \"MY\" store), the signature over the bytes received, the\n"
    "critical extensions of the request and of each single request, and the\n"
    "requestor's chain: a trusted root, every certificate valid now, no weak\n"
    "signature, digitalSignature allowed by the requestor's key usage, and no\n"
    "certificate but the root revoked or unchecked (CRLs of the --store files,\n"
    "then the distribution points). The file is DER or Base64 text; - reads\n"
    "standard input.\n"
    "\n"
    "  --accept OIDS  the critical extensions understood, as dotted OIDs\n"
    "                 separated by \";\", or \"*\" for all; by default none (the\n"
    "                 nonce, acceptable responses, historical request, service\n"
    "                 locator and CRL locator are always understood)\n"
    "  --store PATH   extra certificates and CRLs (a file or folder) for finding\n"
    "                 and chaining the requestor's certificate (repeatable)\n"
    "  --trust PATH   trust anchors for this run (repeatable)\n"
    "  --trace        trace lines to standard error\n"
    "\n"
    "Output: \"requestor: NAME\" (\"not found\", or \"none\" for an unsigned request),\n"
    "then \"signature: \", \"request extensions: \", \"single request N\n"
    "extensions: \" and \"chain: \" each followed by a verdict, 0x00000000 when it\n"
    "passes; an unsigned request shows \"none\" for the signature and the chain.\n"
    "Exit status: 0 signed and every verdict 0, 2 unsigned and its extensions\n"
    "accepted, 3 a verdict refused or the file unreadable, 64 wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
