// quorvex request CERT... -o FILE [options]: builds an OCSP request for the
// certificates and writes it.
#include "cli.h"

#include <quorvex/CRequest.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/base/error.h>

#include "platform/crypt/owners.h"
#include "base/utf.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

using CertPtr = Crypt::UniqueCertContext;
using StorePtr = Crypt::UniqueCertStore;
using EnginePtr = Crypt::UniqueChainEngine;

CertPtr ReadCertificate(const std::string& path)
{
    CertPtr cert(CertCreateCertificateContextFromFile(path.c_str()));
    if (!cert)
        ThrowLastWin32Error();
    return cert;
}

// A read-only store of a certificate file or of a folder of them.
StorePtr OpenFileStore(const std::string& path)
{
    const std::wstring wide = ToWide(path);
    StorePtr store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                 CERT_STORE_READONLY_FLAG, wide.c_str()));
    if (!store)
        ThrowLastWin32Error();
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

std::string HashOid(const std::string& name)
{
    if (name == "sha1")
        return "1.3.14.3.2.26";
    if (name == "sha256")
        return "2.16.840.1.101.3.4.2.1";
    if (name == "sha384")
        return "2.16.840.1.101.3.4.2.2";
    if (name == "sha512")
        return "2.16.840.1.101.3.4.2.3";
    if (LooksLikeOid(name))
        return name;
    throw UsageError("--hash takes sha1, sha256, sha384, sha512 or a dotted OID, not " + name);
}

// The Base64 text of a message file: lines of 76 characters separated by
// CR LF, without a final line break.
std::string MessageFileBase64(const CBlob& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const BYTE* p = bytes.pbData();
    const DWORD n = bytes.cbData();
    const DWORD groups = n / 3;
    const DWORD lines = (4 * groups) / 76;
    std::string text;
    text.reserve(n / 3 * 4 + n / 57 * 2 + 8);
    DWORD g = 0;
    auto putGroup = [&](DWORD i) {
        const unsigned v = (unsigned{p[3 * i]} << 16) | (unsigned{p[3 * i + 1]} << 8) | p[3 * i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    };
    for (DWORD line = 0; line <= lines; ++line) {
        const DWORD count = line < lines ? 19 : ((4 * groups) % 76) / 4;
        for (DWORD k = 0; k < count; ++k)
            putGroup(g++);
        text += "\r\n";
    }
    text.resize(text.size() - 2);
    const DWORD rest = n % 3;
    if (rest != 0) {
        const unsigned v = (unsigned{p[3 * groups]} << 16) | (rest == 2 ? unsigned{p[3 * groups + 1]} << 8 : 0u);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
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
    if (args.Has("--base64")) {
        const std::string text = MessageFileBase64(der);
        CBlob(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()))
            .writeToFile(output->c_str());
    } else {
        der.writeToFile(output->c_str());
    }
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
