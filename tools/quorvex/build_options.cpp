/*
 * Turns the options of the request-building subcommands into checked certificates and issuers,
 * then into the single requests of a CRequest. ReadBuildInputs fills parallel vectors in which one
 * index means one certificate, and ApplyBuildOptions walks the same indexes. Certificates left
 * over from chain files are gathered in BuildInputs::chains, which RunChainEngine can take as an
 * additional store. The engine has to be in place before ApplyBuildOptions if a null issuer is to
 * be found among those certificates or the --store ones.
 */
#include "build_options.h"

#include "ToolSupport.h"

#include <quorvex/base/error.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace quorvex::cli {

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

namespace {

// The flags after a name are takesValue and repeatable: --store and --trust may be given several
// times, while Args refuses a second use of the others.
constexpr OptionSpec kBuildOptions[] = {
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
};

constexpr const char* kOidCrlDistributionPoints = "2.5.29.31";

// A read-only store of a certificate file or of a folder of them.
UniqueCertStore OpenFileStore(const std::string& path)
{
    const std::wstring wide = tool::ToWide(path);
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                        CERT_STORE_READONLY_FLAG, wide.c_str()));
    if (!store)
        throw ToolError(path + ": " + DescribeResultCode(HResultFromLastError()));
    return store;
}

// Checks the form only: digits and dots, at least one dot, none at either end and no two together.
// "1.2.643" passes, "123" and "1..2" do not; whether the OID means a hash is asked separately in
// HashOid.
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
    // The lambda takes unsigned char because tolower is undefined for a negative char, which a
    // byte above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// The shared options come first, and Args takes the first match, so an option of the subcommand
// with the same name would be shadowed.
std::vector<OptionSpec> WithBuildOptions(std::initializer_list<OptionSpec> own)
{
    std::vector<OptionSpec> all(std::begin(kBuildOptions), std::end(kBuildOptions));
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

std::string HashOid(const std::string& given, const std::string& option)
{
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"sha1", "1.3.14.3.2.26"},
        {"sha256", "2.16.840.1.101.3.4.2.1"},
        {"sha384", "2.16.840.1.101.3.4.2.2"},
        {"sha512", "2.16.840.1.101.3.4.2.3"},
        {"streebog256", "1.2.643.7.1.1.2.2"},  // GOST R 34.11-2012, 256 bits
        {"streebog512", "1.2.643.7.1.1.2.3"},  // GOST R 34.11-2012, 512 bits
    };
    // Only the names are compared in lower case, so "SHA256" gives 2.16.840.1.101.3.4.2.1; a
    // dotted OID is returned as given.
    const std::string name = Lower(given);
    for (const auto& [n, oid] : kNames)
        if (name == n)
            return oid;
    if (LooksLikeOid(given)) {
        // The lookup is limited to the hash group, so the OID of, say, a signature algorithm is
        // refused here rather than when the request is built.
        if (CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, given.c_str(), CRYPT_HASH_ALG_OID_GROUP_ID) == nullptr)
            throw UsageError(option + ": " + given + " is not the OID of a hash algorithm this library knows");
        return given;
    }
    throw UsageError(option + " takes sha1, sha256, sha384, sha512, streebog256, streebog512 or a dotted OID, not " +
                     given);
}

namespace {

// True when every later certificate issued the one before it.
bool IsChain(const std::vector<CertPtr>& certs)
{
    if (certs.size() < 2)
        return false;
    // One broken link is enough to make the file a plain list, in which all certificates are to be
    // checked.
    for (std::size_t i = 0; i + 1 < certs.size(); ++i)
        if (!tool::IsIssuerOf(certs[i].get(), certs[i + 1].get()))
            return false;
    return true;
}

// Takes a reference of its own, so the result stays valid after the vector it was found in is
// gone.
CertPtr Duplicate(PCCERT_CONTEXT cert) { return CertPtr(CertDuplicateCertificateContext(cert)); }

}  // namespace

std::vector<CertPtr> CertificatesToCheck(const std::string& path, std::vector<CertPtr>& chain)
{
    // A file of leaf, intermediate and root returns the leaf and adds two certificates to `chain`;
    // a file of two unrelated certificates returns both and leaves `chain` as it was.
    std::vector<CertPtr> certs = ReadCertificates(path);
    if (!IsChain(certs))
        return certs;
    for (std::size_t k = 1; k < certs.size(); ++k)
        chain.push_back(std::move(certs[k]));
    // Drops the entries that were just moved from.
    certs.resize(1);
    return certs;
}

CertPtr IssuerAmong(const std::vector<CertPtr>& candidates, PCCERT_CONTEXT cert)
{
    // The library hashes whatever issuer it is given; a request for the
    // wrong issuer would only ever come back "unknown".
    for (const CertPtr& candidate : candidates)
        if (tool::IsIssuerOf(cert, candidate.get()))
            return Duplicate(candidate.get());
    return nullptr;
}

BuildInputs ReadBuildInputs(const Args& args, bool keepGoing)
{
    if (args.Has("--nonce") && args.Has("--no-nonce"))
        throw UsageError("--nonce and --no-nonce exclude each other");
    if (args.Has("--acceptable-responses") && args.Has("--no-acceptable-responses"))
        throw UsageError("--acceptable-responses and --no-acceptable-responses exclude each other");
    BuildInputs in;
    if (const auto name = args.Value("--hash"))
        in.hashOid = HashOid(*name);

    const std::vector<std::string>& given = args.Positional();
    const auto issuerPath = args.Value("--issuer");
    // An absent --issuer compares unequal to "-" and adds 0. "-" as a certificate together with
    // --issuer - makes 2 and is refused, as the first reader would leave nothing for the second.
    if (std::count(given.begin(), given.end(), "-") + (issuerPath == "-") > 1)
        throw UsageError("standard input (-) can be read only once");
    std::vector<CertPtr> issuerCandidates;
    // Outside the try below: an unreadable issuer file ends the run even with keepGoing, since it
    // concerns all the certificates.
    if (issuerPath)
        issuerCandidates = ReadCertificates(*issuerPath);

    // Adds to the same five vectors as the success path below, which keeps their indexes aligned;
    // a vector added to one place must be added to both.
    const auto fail = [&](const std::string& path, const ToolError& e) {
        if (!keepGoing)
            throw e;
        in.paths.push_back(path);
        in.certs.emplace_back();
        in.issuers.emplace_back();
        in.errors.emplace_back(e.what());
        in.errorCodes.push_back(e.code());
    };
    for (const std::string& path : given) {
        std::vector<CertPtr> certs;
        try {
            // The file is read and judged before `chains` is touched, so a file that fails leaves
            // nothing there.
            certs = CertificatesToCheck(path, in.chains);
        } catch (const ToolError& e) {
            fail(path, e);
            continue;
        }
        // Failures from here on are per certificate: with keepGoing, a file of three certificates
        // with one unusable still gives three entries under the same path.
        for (std::size_t k = 0; k < certs.size(); ++k) {
            CertPtr issuer;
            if (issuerPath) {
                issuer = IssuerAmong(issuerCandidates, certs[k].get());
                if (!issuer) {
                    fail(path, ToolError(*issuerPath + ": not the issuer of " + path +
                                         " (no certificate there has the certificate's issuer name and a key"
                                         " that verifies its signature)", CRYPT_E_SIGNER_NOT_FOUND));
                    continue;
                }
            }
            if (args.Has("--crl-locator")) {
                const CERT_INFO* info = certs[k]->pCertInfo;
                if (CertFindExtension(kOidCrlDistributionPoints, info->cExtension, info->rgExtension) == nullptr) {
                    fail(path, ToolError(path + ": has no CRL distribution points, which --crl-locator needs"));
                    continue;
                }
            }
            in.paths.push_back(path);
            // The certificate is moved out, so the checks that use certs[k] have to stay above
            // this.
            in.certs.push_back(std::move(certs[k]));
            in.issuers.push_back(std::move(issuer));
            in.errors.emplace_back();
            in.errorCodes.push_back(S_OK);
        }
    }
    return in;
}

void ApplyBuildOptions(const Args& args, const BuildInputs& in, CRequest& request)
{
    // With neither option the request keeps its own setting, which is different from passing
    // false.
    if (args.Has("--nonce") || args.Has("--no-nonce"))
        request.put_UseNonce(args.Has("--nonce"));
    if (args.Has("--acceptable-responses") || args.Has("--no-acceptable-responses"))
        request.put_UseAcceptableResponses(args.Has("--acceptable-responses"));
    const char* hash = in.hashOid.empty() ? nullptr : in.hashOid.c_str();
    for (DWORD i = 0; i < in.certs.size(); ++i) {
        // Index 0 uses the single request that is there from the start: three certificates mean
        // two calls.
        if (i > 0)
            request.AddSingleRequest();
        try {
            request.put_SRCertIDFromCert(in.certs[i].get(), in.issuers[i].get(), i, hash);
        } catch (const CAtlException& e) {
            // Only the missing issuer gets the hint about --issuer and --store; other errors pass
            // on unchanged.
            if (e.m_hr != CRYPT_E_SIGNER_NOT_FOUND)
                throw;
            throw ToolError(in.paths[i] + ": its issuer's certificate was not found (give it with --issuer FILE,"
                            " or a file or folder holding it with --store PATH): " + DescribeResultCode(e.m_hr),
                            e.m_hr);
        }
        if (args.Has("--service-locator"))
            request.put_SRServiceLocatorFromCertAIA(in.certs[i].get(), i);
        if (args.Has("--crl-locator"))
            request.put_SRCRLLocatorFromCertCDP(in.certs[i].get(), i);
    }
}

RunChainEngine::RunChainEngine(const std::vector<std::string>& storePaths, const std::vector<std::string>& trustPaths,
                               const std::vector<CertPtr>& extra)
{
    // The default engine is left alone, and the null m_engine tells the destructor that there is
    // nothing to undo.
    if (storePaths.empty() && trustPaths.empty() && extra.empty())
        return;
    // Ownership goes to m_stores and the plain handle is returned. Growth of the vector moves the
    // owners but not the stores, so handles given out earlier stay valid.
    auto keep = [this](auto store) {
        m_stores.emplace_back(store.release());
        return m_stores.back().get();
    };
    std::vector<HCERTSTORE>& additional = m_additional;
    for (const std::string& path : storePaths)
        additional.push_back(keep(OpenFileStore(path)));
    if (!extra.empty()) {
        UniqueCertStore held(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        if (!held)
            ThrowLastWin32Error();
        // A certificate that occurs in several chain files is kept once instead of failing the
        // second addition.
        for (const CertPtr& cert : extra)
            if (!CertAddCertificateContextToStore(held.get(), cert.get(), CERT_STORE_ADD_USE_EXISTING, nullptr))
                ThrowLastWin32Error();
        additional.push_back(keep(std::move(held)));
    }
    HCERTSTORE roots = nullptr;
    if (!trustPaths.empty()) {
        // The configuration takes a single root store, so the --trust stores are joined in a
        // collection. They are not put into m_additional, hence ExtraStores does not return them.
        roots = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (roots == nullptr)
            ThrowLastWin32Error();
        // Owned before the next file is opened, so that an exception from there still closes the
        // collection.
        m_stores.emplace_back(roots);
        for (const std::string& path : trustPaths)
            if (!CertAddStoreToCollection(roots, keep(OpenFileStore(path)), 0, 0))
                ThrowLastWin32Error();
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.cAdditionalStore = static_cast<DWORD>(additional.size());
    config.rghAdditionalStore = additional.empty() ? nullptr : additional.data();
    config.hAdditionalRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine))
        ThrowLastWin32Error();
    // Owned before it is made the default, so a failure below frees it. The destructor does not
    // run when the constructor throws, but then the default was not changed either.
    m_engine.reset(engine);
    if (!CertSetDefaultChainEngine(m_engine.get()))
        ThrowLastWin32Error();
}

RunChainEngine::~RunChainEngine()
{
    // Runs before the members are destroyed, so the default no longer refers to the engine when it
    // is freed. The members then go in reverse order of declaration, the engine before the stores
    // it uses.
    if (m_engine)
        CertSetDefaultChainEngine(nullptr);
}

}  // namespace quorvex::cli
