// The chain engine against the test PKI and a few hierarchies made here
// with openssl to show particular faults.
#include "crypt_helpers.h"

#include "platform/crypt/context.h"

#include <openssl/x509.h>

#include <filesystem>

#include <thread>

namespace {

using namespace crypttest;

struct Chain {
    UniqueChainContext ctx;

    const CERT_SIMPLE_CHAIN& simple() const { return *ctx->rgpChain[0]; }
    DWORD size() const { return simple().cElement; }
    DWORD error() const { return ctx->TrustStatus.dwErrorStatus; }
    DWORD err(DWORD i) const { return simple().rgpElement[i]->TrustStatus.dwErrorStatus; }
    DWORD info(DWORD i) const { return simple().rgpElement[i]->TrustStatus.dwInfoStatus; }
    std::vector<std::wstring> names() const
    {
        std::vector<std::wstring> out;
        for (DWORD i = 0; i < size(); ++i) {
            wchar_t cn[128];
            CertGetNameStringW(simple().rgpElement[i]->pCertContext, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", cn, 128);
            out.push_back(cn);
        }
        return out;
    }
};

Chain Build(PCCERT_CONTEXT cert, HCERTCHAINENGINE engine, HCERTSTORE extra, const FILETIME* when = nullptr,
            DWORD flags = CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, const CERT_CHAIN_PARA* para = nullptr)
{
    CERT_CHAIN_PARA none{};
    none.cbSize = sizeof none;
    PCCERT_CHAIN_CONTEXT ctx = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(engine, cert, when, extra, para ? para : &none, flags, nullptr, &ctx));
    Chain c{UniqueChainContext(ctx)};
    if (ctx) {
        EXPECT_EQ(ctx->cChain, 1u);
        // The chain's error bits are its simple chain's, which include every
        // element's.
        EXPECT_EQ(ctx->TrustStatus.dwErrorStatus, c.simple().TrustStatus.dwErrorStatus);
        for (DWORD i = 0; i < c.size(); ++i)
            EXPECT_EQ(c.err(i) & ~c.error(), 0u);
    }
    return c;
}

UniqueChainEngine Engine(HCERTSTORE additionalRoot, HCERTSTORE exclusiveRoot = nullptr)
{
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hAdditionalRoot = additionalRoot;
    config.hExclusiveRoot = exclusiveRoot;
    HCERTCHAINENGINE engine = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
    return UniqueChainEngine(engine);
}

FILETIME Year(int year)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mday = 1;
    auto ticks = static_cast<std::uint64_t>((timegm(&tm) + 11644473600LL) * 10000000LL);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

const std::wstring kRoot = L"Quorvex Test Root CA";
const std::wstring kInter = L"Quorvex Test Intermediate CA";

class Chains : public ::testing::Test {
protected:
    IsolatedStores isolated;  // nothing of the user's or the system's counts
    UniqueCertStore roots = StoreOf({"root-ca"});
    UniqueCertStore intermediates = StoreOf({"intermediate-ca"});
    UniqueChainEngine trusting = Engine(roots.get());
};

TEST_F(Chains, FullChainToATrustedRoot)
{
    auto c = Build(PkiCert("leaf-rsa").get(), trusting.get(), intermediates.get());
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.names(), (std::vector<std::wstring>{L"leaf-rsa.test", kInter, kRoot}));
    EXPECT_EQ(c.error(), 0u);
    EXPECT_EQ(c.info(0), CERT_TRUST_HAS_KEY_MATCH_ISSUER | CERT_TRUST_HAS_PREFERRED_ISSUER);
    EXPECT_EQ(c.info(1), CERT_TRUST_HAS_KEY_MATCH_ISSUER | CERT_TRUST_HAS_PREFERRED_ISSUER);
    EXPECT_EQ(c.info(2) & CERT_TRUST_IS_SELF_SIGNED, CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_EQ(c.ctx->TrustStatus.dwInfoStatus, CERT_TRUST_HAS_PREFERRED_ISSUER);
    // The elements hold the certificates: the last one is the root's DER.
    auto root = PkiCert("root-ca");
    PCCERT_CONTEXT last = c.simple().rgpElement[2]->pCertContext;
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, last->pCertInfo, root->pCertInfo));
}

TEST_F(Chains, OutcomesByCertificate)
{
    struct Case {
        const char* cert;
        DWORD elements;
        DWORD chainError;
        DWORD firstError;
        DWORD lastInfoHas;
    } cases[] = {
        {"leaf-ec", 3, 0, 0, CERT_TRUST_IS_SELF_SIGNED},
        {"ocsp-responder", 3, 0, 0, CERT_TRUST_IS_SELF_SIGNED},
        {"ocsp-responder-root", 2, 0, 0, CERT_TRUST_IS_SELF_SIGNED},
        {"leaf-badsig", 3, CERT_TRUST_IS_NOT_SIGNATURE_VALID, CERT_TRUST_IS_NOT_SIGNATURE_VALID,
         CERT_TRUST_IS_SELF_SIGNED},
        {"leaf-expired", 3, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_SELF_SIGNED},
        // Issued by a CA we do not have: the certificate alone.
        {"leaf-lone", 1, CERT_TRUST_IS_PARTIAL_CHAIN, 0, 0},
        // Self-signed and no anchor: its own root, untrusted.
        {"leaf-selfsigned", 1, CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_TRUST_IS_SELF_SIGNED},
        {"root-ca", 1, 0, 0, CERT_TRUST_IS_SELF_SIGNED},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cert);
        auto c = Build(PkiCert(k.cert).get(), trusting.get(), intermediates.get());
        ASSERT_EQ(c.size(), k.elements);
        EXPECT_EQ(c.error(), k.chainError);
        EXPECT_EQ(c.err(0), k.firstError);
        EXPECT_EQ(c.info(k.elements - 1) & CERT_TRUST_IS_SELF_SIGNED, k.lastInfoHas);
    }
}

TEST_F(Chains, UntrustedRootStillYieldsTheIssuers)
{
    auto everything = StoreOf({"intermediate-ca", "root-ca"});
    auto c = Build(PkiCert("leaf-rsa").get(), nullptr, everything.get());
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.names()[1], kInter);
    EXPECT_EQ(c.error(), CERT_TRUST_IS_UNTRUSTED_ROOT);
    EXPECT_EQ(c.err(0), 0u);
    EXPECT_EQ(c.err(2), CERT_TRUST_IS_UNTRUSTED_ROOT);

    // Without the root: as far as the issuers go.
    auto partial = Build(PkiCert("leaf-rsa").get(), nullptr, intermediates.get());
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial.error(), CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(partial.info(1) & CERT_TRUST_IS_SELF_SIGNED, 0u);
}

TEST_F(Chains, TimeOfTheCheck)
{
    FILETIME future = Year(2100), past = Year(2000);
    auto later = Build(PkiCert("leaf-rsa").get(), trusting.get(), intermediates.get(), &future);
    ASSERT_EQ(later.size(), 3u);
    for (DWORD i = 0; i < 3; ++i)
        EXPECT_EQ(later.err(i), CERT_TRUST_IS_NOT_TIME_VALID) << i;
    auto expiredThen = Build(PkiCert("leaf-expired").get(), trusting.get(), intermediates.get(), &past);
    // In 2000 the expired leaf was valid, but its CA did not exist yet.
    EXPECT_EQ(expiredThen.err(0), 0u);
    EXPECT_EQ(expiredThen.err(1), CERT_TRUST_IS_NOT_TIME_VALID);
}

TEST_F(Chains, ExclusiveRootReplacesTheRootStore)
{
    isolated.Put("ROOT", {"root-ca.der"});
    auto other = StoreOf({"leaf-selfsigned"});
    auto exclusive = Engine(nullptr, other.get());
    auto c = Build(PkiCert("leaf-rsa").get(), exclusive.get(), intermediates.get());
    EXPECT_EQ(c.error(),
              CERT_TRUST_IS_PARTIAL_CHAIN);  // the root is neither trusted nor known
    auto self = Build(PkiCert("leaf-selfsigned").get(), exclusive.get(), nullptr);
    EXPECT_EQ(self.error(), 0u);
}

TEST_F(Chains, SystemStoresOfTheUser)
{
    // Nothing set up: a lone certificate.
    EXPECT_EQ(Build(PkiCert("leaf-rsa").get(), nullptr, nullptr).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
    isolated.Put("CA", {"intermediate-ca.pem"});
    isolated.Put("ROOT", {"root-ca.der"});
    auto c = Build(PkiCert("leaf-rsa").get(), nullptr, nullptr);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.error(), 0u);
}

TEST_F(Chains, SystemAnchorsAreTrusted)
{
    // A folder laid out by OpenSSL's rehash tool is read by subject hash: a
    // hash-named file of another subject (here at the root's hash, index 0)
    // is passed over, the root under the next index is found.
    const auto& pki = qvtest::TestPki();
    const auto decoy = isolated.PutAnchor(pki.path("root-ca.pem"), 0);
    std::filesystem::copy_file(pki.path("leaf-selfsigned.pem"), decoy,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Build(PkiCert("leaf-ec").get(), nullptr, intermediates.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
    isolated.PutAnchor(pki.path("root-ca.pem"), 1);
    isolated.TouchAnchors();
    auto c = Build(PkiCert("leaf-ec").get(), nullptr, intermediates.get());
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.error(), 0u);

    // Removed, it no longer counts; in a folder without hash names every
    // file counts.
    std::filesystem::remove(isolated.anchors() / std::filesystem::path(decoy).replace_extension(".1").filename());
    isolated.TouchAnchors();
    EXPECT_EQ(Build(PkiCert("leaf-ec").get(), nullptr, intermediates.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
    std::filesystem::remove(decoy);
    std::filesystem::copy_file(pki.path("root-ca.pem"), isolated.anchors() / "root.pem");
    isolated.TouchAnchors();
    EXPECT_EQ(Build(PkiCert("leaf-ec").get(), nullptr, intermediates.get()).error(), 0u);
}

// The system's own anchors folder (OpenSSL's default, here through
// whatever link names it) is read by hash names one at a time, as the
// system's tools keep it: one of its anchors is a trusted root, a
// certificate of a name it does not hold finds nothing there.
TEST_F(Chains, SystemAnchorsFolderReadByName)
{
    const std::filesystem::path system = X509_get_default_cert_dir();
    std::filesystem::path anchor;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(system, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 10 && name[8] == '.' && name[9] == '0' && e.is_regular_file(ec)) {
            anchor = e.path();
            break;
        }
    }
    if (anchor.empty())
        GTEST_SKIP() << "no hashed anchors in " << system;
    EnvVar ssl("SSL_CERT_DIR", system.string());
    const auto bytes = qvtest::ReadFile(anchor);
    const auto certs = Crypt::ReadCertificates(bytes, false);
    ASSERT_FALSE(certs.empty());
    auto c = Build(certs.front().context(), nullptr, nullptr);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.error() & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN), 0u);
    EXPECT_NE(c.info(0) & CERT_TRUST_IS_SELF_SIGNED, 0u);
    EXPECT_EQ(Build(PkiCert("leaf-ec").get(), nullptr, intermediates.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
}

// The user's stores are read by the build after they changed, the folders
// themselves included: made after a build, removed, made again.
TEST_F(Chains, UserStoresAsTheyAreNow)
{
    const auto leaf = PkiCert("leaf-ec");
    EXPECT_EQ(Build(leaf.get(), trusting.get(), nullptr).size(), 1u);
    isolated.Put("CA", {"intermediate-ca.der"});
    EXPECT_EQ(Build(leaf.get(), trusting.get(), nullptr).error(), 0u);
    std::filesystem::remove(isolated.Folder("CA") / "intermediate-ca.der");
    EXPECT_EQ(Build(leaf.get(), trusting.get(), nullptr).size(), 1u);
    std::filesystem::remove_all(isolated.Folder("CA").parent_path().parent_path());
    EXPECT_EQ(Build(leaf.get(), trusting.get(), nullptr).size(), 1u);
    isolated.Put("MY", {"intermediate-ca.der"});
    EXPECT_EQ(Build(leaf.get(), trusting.get(), nullptr).error(), 0u);
}

TEST_F(Chains, DefaultEngineHook)
{
    ASSERT_TRUE(CertSetDefaultChainEngine(trusting.get()));
    trusting.reset();  // the hook keeps its own reference
    auto c = Build(PkiCert("leaf-rsa").get(), nullptr, intermediates.get());
    EXPECT_EQ(c.error(), 0u);
    ASSERT_TRUE(CertSetDefaultChainEngine(nullptr));
    EXPECT_EQ(Build(PkiCert("leaf-rsa").get(), nullptr, intermediates.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
}

// An engine keeps the chains it built; asked again, it answers as a new
// build would: in the caller's contexts, for the stores as they are now, at
// the time asked.
TEST_F(Chains, KeptChainsAnswerAsANewBuildWould)
{
    const auto leaf = PkiCert("leaf-rsa");
    ASSERT_EQ(Build(leaf.get(), trusting.get(), intermediates.get()).error(), 0u);

    // Another context of the same certificate, another store holding the
    // same intermediate: the chain is made of these contexts, not of the
    // first build's (properties are per context).
    const auto again = PkiCert("leaf-rsa");
    const auto sameIntermediate = StoreOf({"intermediate-ca"});
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(sameIntermediate.get(), nullptr);
    ASSERT_NE(stored, nullptr);
    const UniqueCertContext storedOwner(stored);
    auto second = Build(again.get(), trusting.get(), sameIntermediate.get());
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second.error(), 0u);
    EXPECT_EQ(second.simple().rgpElement[0]->pCertContext, again.get());
    EXPECT_EQ(second.simple().rgpElement[1]->pCertContext, stored);

    // Outside a validity period the first build looked at, and back.
    const FILETIME future = Year(2100), past = Year(2000);
    EXPECT_EQ(Build(leaf.get(), trusting.get(), intermediates.get(), &future).err(0), CERT_TRUST_IS_NOT_TIME_VALID);
    EXPECT_EQ(Build(leaf.get(), trusting.get(), intermediates.get(), &past).err(1), CERT_TRUST_IS_NOT_TIME_VALID);
    EXPECT_EQ(Build(leaf.get(), trusting.get(), intermediates.get()).error(), 0u);

    // A store that gains the intermediate after a build.
    const auto growing = StoreOf({"leaf-ec"});
    EXPECT_EQ(Build(again.get(), trusting.get(), growing.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
    ASSERT_TRUE(CertAddCertificateContextToStore(growing.get(), PkiCert("intermediate-ca").get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(Build(again.get(), trusting.get(), growing.get()).error(), 0u);

    // Another engine trusts nothing: its own answer.
    const auto untrusting = Engine(nullptr);
    EXPECT_EQ(Build(leaf.get(), untrusting.get(), intermediates.get()).error(), CERT_TRUST_IS_PARTIAL_CHAIN);
}

TEST_F(Chains, RequestedUsage)
{
    const char* ocspSigning[] = {"1.3.6.1.5.5.7.3.9"};
    const char* serverAndOcsp[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.9"};
    auto para = [](DWORD type, DWORD n, const char* const* oids) {
        CERT_CHAIN_PARA p{};
        p.cbSize = sizeof p;
        p.RequestedUsage.dwType = type;
        p.RequestedUsage.Usage = {n, oids};
        return p;
    };
    auto responderOnly = para(USAGE_MATCH_TYPE_AND, 1, ocspSigning);
    auto both = para(USAGE_MATCH_TYPE_AND, 2, serverAndOcsp);
    auto either = para(USAGE_MATCH_TYPE_OR, 2, serverAndOcsp);
    auto leaf = PkiCert("leaf-rsa");            // serverAuth, clientAuth
    auto responder = PkiCert("ocsp-responder");  // OCSPSigning
    const DWORD f = CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    EXPECT_EQ(Build(leaf.get(), trusting.get(), intermediates.get(), nullptr, f, &responderOnly).err(0),
              CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    EXPECT_EQ(Build(responder.get(), trusting.get(), intermediates.get(), nullptr, f, &responderOnly).error(), 0u);
    EXPECT_EQ(Build(responder.get(), trusting.get(), intermediates.get(), nullptr, f, &both).err(0),
              CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    EXPECT_EQ(Build(leaf.get(), trusting.get(), intermediates.get(), nullptr, f, &either).error(), 0u);
}

TEST_F(Chains, RevocationIsAskedOfTheProviderForTheElementsTheFlagsName)
{
    // The intermediate's CRL beside it (it lists leaf-revoked); nothing is
    // fetched, so the root's issued certificates cannot be checked and the
    // root, which has no issuer, never can.
    auto withCrl = StoreOf({"intermediate-ca"});
    const auto crl = qvtest::TestPki().bytes("intermediate-ca.crl.der");
    ASSERT_TRUE(CertAddEncodedCRLToStore(withCrl.get(), X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr));
    const DWORD unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    const DWORD noIssuer = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    struct Case {
        const char* leaf;
        DWORD flags;
        DWORD expected[3];
    } cases[] = {
        {"leaf-rsa", 0, {0, 0, 0}},
        {"leaf-rsa", CERT_CHAIN_REVOCATION_CHECK_END_CERT, {0, 0, 0}},
        {"leaf-revoked", CERT_CHAIN_REVOCATION_CHECK_END_CERT, {CERT_TRUST_IS_REVOKED, 0, 0}},
        {"leaf-rsa", CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, {0, unknown, 0}},
        {"leaf-rsa", CERT_CHAIN_REVOCATION_CHECK_CHAIN, {0, unknown, noIssuer}},
    };
    for (const auto& k : cases) {
        auto c = Build(PkiCert(k.leaf).get(), trusting.get(), withCrl.get(), nullptr,
                       k.flags | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
        ASSERT_EQ(c.size(), 3u);
        for (DWORD i = 0; i < 3; ++i)
            EXPECT_EQ(c.err(i), k.expected[i]) << k.leaf << " " << std::hex << k.flags << " element " << i;
    }
}

TEST_F(Chains, OldAndNationalAlgorithms)
{
    const auto& pki = qvtest::TestPki();
    if (pki.hasMd5()) {
        // MD5 still chains, so the caller sees where it sits, but is
        // marked for the policies to refuse.
        auto c = Build(PkiCert("leaf-md5").get(), trusting.get(), intermediates.get());
        EXPECT_EQ(c.size(), 3u);
        EXPECT_EQ(c.error(), CERT_TRUST_HAS_WEAK_SIGNATURE);
        EXPECT_EQ(c.err(0), CERT_TRUST_HAS_WEAK_SIGNATURE);
    }
    if (!pki.hasGost())
        GTEST_SKIP() << "the gost engine is not installed";
    auto gostRoots = StoreOf({"gost-ca"});
    auto engine = Engine(gostRoots.get());
    auto c = Build(PkiCert("gost-leaf").get(), engine.get(), nullptr);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.error(), 0u);
}

TEST_F(Chains, EngineAndArgumentErrors)
{
    PCCERT_CHAIN_CONTEXT ctx = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
    EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &ctx));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(LastHr()), static_cast<std::uint32_t>(E_INVALIDARG));
    auto leaf = PkiCert("leaf-rsa");
    int reserved = 0;
    EXPECT_FALSE(CertGetCertificateChain(nullptr, leaf.get(), nullptr, nullptr, nullptr, 0, &reserved, &ctx));
    // No chain parameters at all: no usage requirement.
    ASSERT_TRUE(CertGetCertificateChain(trusting.get(), leaf.get(), nullptr, intermediates.get(), nullptr, 0, nullptr,
                                        &ctx));
    PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(ctx);
    EXPECT_EQ(dup, ctx);
    CertFreeCertificateChain(ctx);
    EXPECT_EQ(dup->rgpChain[0]->cElement, 3u);  // still alive
    CertFreeCertificateChain(dup);
    CertFreeCertificateChain(nullptr);

    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hRestrictedRoot = roots.get();
    HCERTCHAINENGINE engine = nullptr;
    EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine));
    EXPECT_EQ(engine, nullptr);
    config = {};
    config.cbSize = 4;
    EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &engine));
}

TEST_F(Chains, ConcurrentBuildsShareStores)
{
    auto leaf = PkiCert("leaf-rsa");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                PCCERT_CHAIN_CONTEXT ctx = nullptr;
                if (CertGetCertificateChain(trusting.get(), leaf.get(), nullptr, intermediates.get(), nullptr, 0,
                                            nullptr, &ctx) &&
                    ctx->TrustStatus.dwErrorStatus == 0 && ctx->rgpChain[0]->cElement == 3)
                    ++good;
                CertFreeCertificateChain(ctx);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 80);
}

// Hierarchies with faults the test PKI does not have, made once.
class OddHierarchies : public Chains {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new qvtest::TempDir();
        const auto& pki = qvtest::TestPki();
        auto f = [](const std::string& n) { return (*s_dir / n).string(); };
        auto p = [&](const std::string& n) { return pki.path(n).string(); };
        // A leaf that signs another certificate as if it were a CA.
        OpenSsl({"req", "-new", "-x509", "-key", p("ec-leaf.key"), "-CA", p("leaf-rsa.pem"), "-CAkey",
                 p("rsa-leaf.key"), "-subj", "/CN=under-a-leaf", "-days", "30", "-out", f("under-leaf.pem")});
        // An impostor with the intermediate's name and another key, itself
        // properly issued by the root.
        OpenSsl({"req", "-new", "-x509", "-key", p("ocsp-responder.key"), "-CA", p("root-ca.pem"), "-CAkey",
                 p("root-ca.key"), "-subj", "/C=US/O=Quorvex Test/CN=Quorvex Test Intermediate CA", "-days", "30",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-out", f("impostor.pem")});
        // Two CAs that issued each other, and a leaf under one of them.
        for (const char* k : {"a.key", "b.key"})
            OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f(k)});
        OpenSsl({"req", "-new", "-x509", "-key", f("a.key"), "-subj", "/CN=Cycle A", "-days", "30", "-out",
                 f("a0.pem")});
        OpenSsl({"req", "-new", "-x509", "-key", f("b.key"), "-subj", "/CN=Cycle B", "-days", "30", "-out",
                 f("b0.pem")});
        OpenSsl({"req", "-new", "-x509", "-key", f("a.key"), "-CA", f("b0.pem"), "-CAkey", f("b.key"), "-subj",
                 "/CN=Cycle A", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-out", f("a.pem")});
        OpenSsl({"req", "-new", "-x509", "-key", f("b.key"), "-CA", f("a0.pem"), "-CAkey", f("a.key"), "-subj",
                 "/CN=Cycle B", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-out", f("b.pem")});
        OpenSsl({"req", "-new", "-x509", "-key", p("ec-leaf.key"), "-CA", f("a.pem"), "-CAkey", f("a.key"), "-subj",
                 "/CN=under-cycle", "-days", "30", "-out", f("cycle-leaf.pem")});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static UniqueCertContext Made(const std::string& name)
    {
        return UniqueCertContext(CertCreateCertificateContextFromFile((*s_dir / name).c_str()));
    }
    static qvtest::TempDir* s_dir;
};
qvtest::TempDir* OddHierarchies::s_dir = nullptr;

TEST_F(OddHierarchies, ALeafCannotIssue)
{
    auto below = Made("under-leaf.pem");
    ASSERT_TRUE(below);
    auto leafAndInter = StoreOf({"leaf-rsa", "intermediate-ca"});
    auto c = Build(below.get(), trusting.get(), leafAndInter.get());
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c.err(0), 0u);
    // No CA flag, and a key usage without certificate signing.
    EXPECT_EQ(c.err(1), CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    EXPECT_EQ(c.err(2), 0u);
}

TEST_F(OddHierarchies, TheIssuerWhoseSignatureVerifiesWins)
{
    auto impostor = Made("impostor.pem");
    ASSERT_TRUE(impostor);
    auto store = MemoryStore();  // the impostor first
    CertAddCertificateContextToStore(store.get(), impostor.get(), CERT_STORE_ADD_ALWAYS, nullptr);
    CertAddCertificateContextToStore(store.get(), PkiCert("intermediate-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr);
    auto c = Build(PkiCert("leaf-rsa").get(), trusting.get(), store.get());
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.error(), 0u);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, c.simple().rgpElement[1]->pCertContext->pCertInfo,
                                       PkiCert("intermediate-ca")->pCertInfo));

    // With only the impostor there, its name matches but nothing else does.
    auto onlyImpostor = MemoryStore();
    CertAddCertificateContextToStore(onlyImpostor.get(), impostor.get(), CERT_STORE_ADD_ALWAYS, nullptr);
    auto bad = Build(PkiCert("leaf-rsa").get(), trusting.get(), onlyImpostor.get());
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ(bad.err(0), CERT_TRUST_IS_NOT_SIGNATURE_VALID);
    EXPECT_EQ(bad.info(0) & CERT_TRUST_HAS_KEY_MATCH_ISSUER, 0u);
}

TEST_F(OddHierarchies, IssuersInACircle)
{
    auto store = MemoryStore();
    for (const char* n : {"a.pem", "b.pem"})
        CertAddCertificateContextToStore(store.get(), Made(n).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    auto leaf = Made("cycle-leaf.pem");
    ASSERT_TRUE(leaf);
    auto c = Build(leaf.get(), nullptr, store.get());
    EXPECT_EQ(c.names(), (std::vector<std::wstring>{L"under-cycle", L"Cycle A", L"Cycle B"}));
    EXPECT_EQ(c.error(), CERT_TRUST_IS_CYCLIC);
}

}  // namespace

namespace {

using namespace crypttest;

// Two names that issued each other under many keys, every link verifying:
// without bounds the paths multiply with every level. The build must end
// with an untrusted chain that goes no further than the names allow.
TEST(HostileSets, LookAlikeIssuersGiveABoundedUntrustedChain)
{
    IsolatedStores isolated;
    qvtest::TempDir dir;
    auto r = qvtest::Run({"bash", (qvtest::SourceDir() / "tests/pki/make-hostile-set.sh").string(),
                          dir.path().string(), "20"},
                         120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto store = MemoryStore();
    for (const auto& c : Crypt::ReadCertificates(qvtest::ReadFile(dir / "hostile.pem"), false))
        CertAddCertificateContextToStore(store.get(), c.context(), CERT_STORE_ADD_ALWAYS, nullptr);
    auto leafs = Crypt::ReadCertificates(qvtest::ReadFile(dir / "leaf.pem"), false);
    ASSERT_EQ(leafs.size(), 1u);
    auto noRoots = MemoryStore();
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = noRoots.get();
    HCERTCHAINENGINE h = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &h));
    UniqueChainEngine engine(h);
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(engine.get(), leafs[0].context(), nullptr, store.get(), nullptr, 0, nullptr,
                                        &raw));
    UniqueChainContext chain(raw);
    const DWORD e = chain->TrustStatus.dwErrorStatus;
    EXPECT_NE(e & (CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_PARTIAL_CHAIN), 0u) << std::hex << e;
    // The leaf, then each of the two names at most twice.
    EXPECT_LE(chain->rgpChain[0]->cElement, 5u);
    EXPECT_GE(chain->rgpChain[0]->cElement, 2u);
    // The path found is made of links that verify.
    EXPECT_EQ(e & CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0u);
}

}  // namespace
