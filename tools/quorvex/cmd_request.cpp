// quorvex request CERT... -o FILE [options]: builds an OCSP request for the
// certificates and writes it.
#include "cli.h"
#include "ToolSupport.h"

#include <quorvex/CRequest.h>
#include <quorvex/base/error.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

struct StoreDeleter {
    void operator()(HCERTSTORE h) const noexcept { CertCloseStore(h, 0); }
};
using StorePtr = std::unique_ptr<HCERTSTORE__, StoreDeleter>;
struct EngineDeleter {
    void operator()(HCERTCHAINENGINE h) const noexcept { CertFreeCertificateChainEngine(h); }
};
using EnginePtr = std::unique_ptr<HCERTCHAINENGINE__, EngineDeleter>;

// A read-only store of a certificate file or of a folder of them.
StorePtr OpenFileStore(const std::string& path)
{
    const std::wstring wide = tool::ToWide(path);
    StorePtr store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                 CERT_STORE_READONLY_FLAG, wide.c_str()));
    if (!store)
        throw ToolError(path + ": " + DescribeResultCode(HResultFromLastError()));
    return store;
}

// Makes the default chain engine see the extra certificates (--store) and
// trust anchors (--trust) of this run, so that the issuer search finds them.
class RunChainEngine {
public:
    RunChainEngine(const std::vector<std::string>& storePaths, const std::vector<std::string>& trustPaths)
    {
        if (storePaths.empty() && trustPaths.empty())
            return;
        std::vector<HCERTSTORE> additional;
        for (const std::string& path : storePaths) {
            m_stores.push_back(OpenFileStore(path));
            additional.push_back(m_stores.back().get());
        }
        StorePtr roots;
        if (!trustPaths.empty()) {
            roots.reset(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
            if (!roots)
                ThrowLastWin32Error();
            for (const std::string& path : trustPaths) {
                m_stores.push_back(OpenFileStore(path));
                if (!CertAddStoreToCollection(roots.get(), m_stores.back().get(), 0, 0))
                    ThrowLastWin32Error();
            }
        }
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.cAdditionalStore = static_cast<DWORD>(additional.size());
        config.rghAdditionalStore = additional.empty() ? nullptr : additional.data();
        config.hAdditionalRoot = roots.get();
        HCERTCHAINENGINE engine = nullptr;
        if (!CertCreateCertificateChainEngine(&config, &engine))
            ThrowLastWin32Error();
        m_engine.reset(engine);
        m_stores.push_back(std::move(roots));
        if (!CertSetDefaultChainEngine(m_engine.get()))
            ThrowLastWin32Error();
    }
    ~RunChainEngine()
    {
        if (m_engine)
            CertSetDefaultChainEngine(nullptr);
    }
    RunChainEngine(const RunChainEngine&) = delete;
    RunChainEngine& operator=(const RunChainEngine&) = delete;

private:
    std::vector<StorePtr> m_stores;
    EnginePtr m_engine;
};

bool LooksLikeOid(const std::string& text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (char c : text)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return text.find("..") == std::string::npos && text.find('.') != std::string::npos;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The CertID hash: a name (in any case) or the dotted OID of a hash
// algorithm the library knows; anything else is wrong usage.
std::string HashOid(const std::string& given)
{
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"sha1", "1.3.14.3.2.26"},
        {"sha256", "2.16.840.1.101.3.4.2.1"},
        {"sha384", "2.16.840.1.101.3.4.2.2"},
        {"sha512", "2.16.840.1.101.3.4.2.3"},
    };
    const std::string name = Lower(given);
    for (const auto& [n, oid] : kNames)
        if (name == n)
            return oid;
    if (LooksLikeOid(given)) {
        if (CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, given.c_str(), CRYPT_HASH_ALG_OID_GROUP_ID) == nullptr)
            throw UsageError("--hash: " + given + " is not the OID of a hash algorithm this library knows");
        return given;
    }
    throw UsageError("--hash takes sha1, sha256, sha384, sha512 or a dotted OID, not " + given);
}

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
    if (args.Has("--nonce") && args.Has("--no-nonce"))
        throw UsageError("--nonce and --no-nonce exclude each other");
    if (args.Has("--acceptable-responses") && args.Has("--no-acceptable-responses"))
        throw UsageError("--acceptable-responses and --no-acceptable-responses exclude each other");
    std::string hash;
    if (const auto name = args.Value("--hash"))
        hash = HashOid(*name);

    const auto& paths = args.Positional();
    if (std::count(paths.begin(), paths.end(), "-") + (args.Value("--issuer") == "-") > 1)
        throw UsageError("standard input (-) can be read only once");
    std::vector<CertPtr> certs;
    for (const std::string& path : paths)
        certs.push_back(ReadCertificate(path));
    CertPtr issuer;
    if (const auto path = args.Value("--issuer")) {
        issuer = ReadCertificate(*path);
        // The library hashes whatever issuer it is given; a request for
        // the wrong issuer would only ever come back "unknown".
        for (std::size_t i = 0; i < certs.size(); ++i)
            if (!tool::IsIssuerOf(certs[i].get(), issuer.get()))
                throw ToolError(*path + ": not the issuer of " + paths[i] +
                                " (its subject is not the certificate's issuer name, or its key does not verify"
                                " the certificate's signature)");
    }
    if (args.Has("--crl-locator"))
        for (std::size_t i = 0; i < certs.size(); ++i) {
            const CERT_INFO* info = certs[i]->pCertInfo;
            if (CertFindExtension("2.5.29.31", info->cExtension, info->rgExtension) == nullptr)
                throw ToolError(paths[i] + ": has no CRL distribution points, which --crl-locator needs");
        }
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
    const std::span<const unsigned char> bytes(der.pbData(), der.cbData());
    if (args.Has("--base64")) {
        const std::string text = MessageFileBase64(bytes);
        WriteOutput(output, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), false);
    } else {
        WriteOutput(output, bytes, true);
    }
    return kExitOk;
}

}  // namespace

extern const Command kRequestCommand = {
    "request",
    "build an OCSP request and write it",
    "usage: quorvex request CERT... [-o FILE] [--issuer FILE]\n"
    "                      [--hash OID|sha1|sha256|sha384|sha512]\n"
    "                      [--nonce|--no-nonce]\n"
    "                      [--acceptable-responses|--no-acceptable-responses]\n"
    "                      [--service-locator] [--crl-locator]\n"
    "                      [--store PATH]... [--trust PATH]... [--base64]\n"
    "                      [--trace]\n"
    "\n"
    "Builds an OCSP request with one single request per certificate, in the\n"
    "order given, and writes it to FILE. Certificates are read as PEM or DER;\n"
    "'-' reads one of them from standard input.\n"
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
    "                           sha512 (any case) or the dotted OID of a hash\n"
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
    "  --trace                  trace lines of level 4 and below to standard error\n"
    "\n"
    "Exit status: 0 when the request was written, 3 on failure (reported as\n"
    "'quorvex: 0xXXXXXXXX: TEXT'), 64 for wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
