// quorvex request CERT... [-o FILE] [options]: builds an OCSP request for the
// certificates and writes it.
#include "build_options.h"
#include "cli.h"
#include "sign_options.h"

#include <quorvex/CRequest.h>
#include <quorvex/base/error.h>
#include <quorvex/msg/blob.h>
#include <quorvex/ui/MessageFiles.h>

#include <string>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

// Run works in stages: the words are parsed and the inputs read first, then the request is filled
// in, encoded to DER inside the try, and written last. Only a CAtlException from the building and
// encoding becomes kExitFailed here; an exception raised by the earlier steps or by the writing
// leaves Run for the caller.
int Run(std::span<char* const> words)
{
    const Args args(words, WithBuildOptions({{"-o", true}, {"--base64"}, QUORVEX_SIGN_OPTIONS}));
    // At least one certificate is needed and 65535 are the limit, checked before a file is opened.
    args.ExpectPositional(1, 0xFFFF, "CERT...");
    const BuildInputs inputs = ReadBuildInputs(args);
    const SignOptions signing(args);
    // The engine is not named again, but it has to be alive while the request is built: without
    // --issuer each issuer is found by chain building, which is what the --store and --trust paths
    // and the chains from the inputs are for. That is also why the inputs are read before it.
    const RunChainEngine engine(args.Values("--store"), args.Values("--trust"), inputs.chains);
    // Declared outside the try because the bytes are still needed after the request itself has
    // gone out of scope.
    CBlob der;
    try {
        CRequest request;
        ApplyBuildOptions(args, inputs, request);
        // Signing is applied once the build options have settled the content, and before Export
        // encodes it.
        signing.ApplyTo(request);
        DWORD size = 0;
        // Export is called twice: with a null buffer it only reports the length, and the second
        // call fills a buffer of that length.
        request.Export(nullptr, &size);
        der = CBlob(size);
        request.Export(der.pbData(), &size);
    } catch (const CAtlException& e) {
        // A value the policy holds is the usual reason a request that was
        // asked for correctly cannot be made: say which, as policy does.
        const std::string refused = RefusedPolicyValues();
        // The refused values are put in parentheses after the error; when there are none the
        // suffix stays empty, so that no bare "()" is printed.
        ReportError(e.m_hr, {}, refused.empty() ? std::string() : " (" + refused + ")");
        return kExitFailed;
    }
    // A view into der, which must stay alive and unchanged until it is written.
    const std::span<const unsigned char> bytes(der.pbData(), der.cbData());
    const auto output = args.Value("-o");
    if (args.Has("--base64")) {
        const std::string text = Velkaro::PKI::OCSP::UI::MessageFileBase64(der);
        // The last argument separates text (false) from DER (true), which the help promises to
        // keep off a terminal. The span only borrows from the local string, so the write has to
        // happen inside this block.
        WriteOutput(output, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), false);
    } else {
        WriteOutput(output, bytes, true);
    }
    return kExitOk;
}

}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes this
// one visible to others, while Run stays hidden and is reached through the pointer. The usage text
// is kept by hand, so an option added to Run's list needs its line here too.
extern const Command kRequestCommand = {
    "request",
    "build an OCSP request and write it",
    "usage: quorvex request CERT... [-o FILE] [--issuer FILE]\n"
    "                      [--hash OID|sha1|sha256|sha384|sha512|streebog256|streebog512]\n"
    "                      [--nonce|--no-nonce]\n"
    "                      [--acceptable-responses|--no-acceptable-responses]\n"
    "                      [--service-locator] [--crl-locator]\n"
    "                      [--sign CERT --key FILE|pkcs11:URI [--pin-file FILE]\n"
    "                       [--include none|signer|chain|chain-no-root|policy]]\n"
    "                      [--store PATH]... [--trust PATH]... [--base64]\n"
    "                      [--trace]\n"
    "\n"
    "Builds an OCSP request with one single request per certificate, in the\n"
    "order given, and writes it to FILE or standard output. Certificates are\n"
    "read as PEM or DER; '-' reads one of them from standard input.\n"
    "Defaults (hash algorithm, nonce, acceptable responses) come from group\n"
    "policy (see 'quorvex policy').\n"
    "\n"
    "  -o FILE                  where the request is written (DER unless --base64);\n"
    "                           '-' or no -o: standard output, where DER is\n"
    "                           written only when it is not a terminal\n"
    "  --issuer FILE            the issuer of every CERT (refused when it did not\n"
    "                           issue them); without it each issuer is found by\n"
    "                           building the certificate's chain\n"
    "  --hash ALG               the CertID hash algorithm: sha1, sha256, sha384,\n"
    "                           sha512, streebog256, streebog512 (GOST R 34.11-2012;\n"
    "                           they need the GOST engine) in any case, or the\n"
    "                           dotted OID of a hash\n"
    "  --nonce, --no-nonce      with or without a nonce\n"
    "  --acceptable-responses, --no-acceptable-responses\n"
    "                           with or without the acceptable-responses extension\n"
    "  --service-locator        add a service locator (from the certificate's AIA)\n"
    "  --crl-locator            add a CRL locator (from the certificate's CRL\n"
    "                           distribution points; an error when it has none)\n"
    QUORVEX_SIGN_HELP
    "  --store PATH             extra certificates (a file or a folder) for finding\n"
    "                           issuers and the signer's chain; may be repeated\n"
    "  --trust PATH             trust anchors for this run (a file or a folder);\n"
    "                           may be repeated\n"
    "  --base64                 write the Base64 text form instead of DER\n"
    "  --trace                  the library's trace lines to standard error, marked\n"
    "                           by their category; twice: with the policy loading\n"
    "\n"
    "Exit status: 0 when the request was written, 3 on failure (reported as\n"
    "'quorvex: 0xXXXXXXXX: TEXT', or 'quorvex: FILE: WHY' for a file), 64 for\n"
    "wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
