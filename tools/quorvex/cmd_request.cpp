// quorvex request CERT... -o FILE [options]: builds an OCSP request for the
// certificates and writes it.
#include "cli.h"
#include "tool_support.h"

#include <quorvex/CRequest.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/base/error.h>

#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

int Run(std::span<char* const> words)
{
    const Args args(words, {{"-o", true},
                            {"--issuer", true},
                            {"--hash", true},
                            {"--nonce"},
                            {"--no-nonce"},
                            {"--acceptable-responses"},
                            {"--no-acceptable-responses"},
                            {"--service-locator"},
                            {"--crl-locator"},
                            {"--store", true, true},
                            {"--trust", true, true},
                            {"--base64"}});
    args.ExpectPositional(1, 0xFFFF, "CERT...");
    const auto output = args.Value("-o");
    if (!output)
        throw UsageError("-o FILE is required");
    if (args.Has("--nonce") && args.Has("--no-nonce"))
        throw UsageError("--nonce and --no-nonce exclude each other");
    if (args.Has("--acceptable-responses") && args.Has("--no-acceptable-responses"))
        throw UsageError("--acceptable-responses and --no-acceptable-responses exclude each other");
    std::string hash;
    if (const auto name = args.Value("--hash"))
        hash = HashOid(*name);

    std::vector<CertPtr> certs;
    for (const std::string& path : args.Positional())
        certs.push_back(ReadCertificate(path));
    CertPtr issuer;
    if (const auto path = args.Value("--issuer"))
        issuer = ReadCertificate(*path);
    const RunChainEngine engine(args.Values("--store"), args.Values("--trust"));

    CRequest request;
    if (args.Has("--nonce") || args.Has("--no-nonce"))
        request.put_UseNonce(args.Has("--nonce"));
    if (args.Has("--acceptable-responses") || args.Has("--no-acceptable-responses"))
        request.put_UseAcceptableResponses(args.Has("--acceptable-responses"));
    for (DWORD i = 0; i < certs.size(); ++i) {
        if (i > 0)
            request.AddSingleRequest();
        request.put_SRCertIDFromCert(certs[i].get(), issuer.get(), i, hash.empty() ? nullptr : hash.c_str());
        if (args.Has("--service-locator"))
            request.put_SRServiceLocatorFromCertAIA(certs[i].get(), i);
        if (args.Has("--crl-locator"))
            request.put_SRCRLLocatorFromCertCDP(certs[i].get(), i);
    }

    DWORD size = 0;
    request.Export(nullptr, &size);
    CBlob der(size);
    request.Export(der.pbData(), &size);
    WriteMessage(der, *output, args.Has("--base64"));
    return kExitOk;
}

}  // namespace

extern const Command kRequestCommand = {
    "request",
    "build an OCSP request and write it",
    "usage: quorvex request CERT... -o FILE [--issuer FILE]\n"
    "                      [--hash OID|sha1|sha256|sha384|sha512]\n"
    "                      [--nonce|--no-nonce]\n"
    "                      [--acceptable-responses|--no-acceptable-responses]\n"
    "                      [--service-locator] [--crl-locator]\n"
    "                      [--store PATH]... [--trust PATH]... [--base64]\n"
    "\n"
    "Builds an OCSP request with one single request per certificate, in the\n"
    "order given, and writes it to FILE. Certificates are read as PEM or DER.\n"
    "Defaults (hash algorithm, nonce, acceptable responses) come from group\n"
    "policy (see 'quorvex policy').\n"
    "\n"
    "  -o FILE                  where the request is written (DER unless --base64)\n"
    "  --issuer FILE            the issuer of every CERT; without it each issuer is\n"
    "                           found by building the certificate's chain\n"
    "  --hash ALG               the CertID hash algorithm, by name or dotted OID\n"
    "  --nonce, --no-nonce      with or without a nonce\n"
    "  --acceptable-responses, --no-acceptable-responses\n"
    "                           with or without the acceptable-responses extension\n"
    "  --service-locator        add a service locator (from the certificate's AIA)\n"
    "  --crl-locator            add a CRL locator (from the certificate's CRL\n"
    "                           distribution points; an error when it has none)\n"
    "  --store PATH             extra certificates (a file or a folder) for finding\n"
    "                           issuers; may be repeated\n"
    "  --trust PATH             trust anchors for this run (a file or a folder);\n"
    "                           may be repeated\n"
    "  --base64                 write the Base64 text form instead of DER\n"
    "\n"
    "Exit status: 0 when the request was written, 3 on failure (reported as\n"
    "'quorvex: 0xXXXXXXXX: TEXT'), 64 for wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
