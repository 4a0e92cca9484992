// GOST R 34.10-2012 and GOST R 34.11-2012 (Streebog) over a PKI made by
// tests/pki/make-gost2012-pki.sh with the real openssl program and the GOST
// engine: chains held against OpenSSL's X509_verify_cert with the engine
// loaded, every parameter set the engine knows, a changed byte in each
// signature, CRLs signed with GOST 2012, CertIDs beside the ones openssl
// writes, and what a machine without the engine says.
#include "crypt_helpers.h"

#include "platform/crypt/context.h"
#include "platform/crypt/digest.h"

#include <quorvex/msg/ocsp.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <fstream>

namespace {

using namespace crypttest;

// Fixture shared by the tests below. One run of the shell script fills a directory that the whole
// suite reads, while GoogleTest builds a new fixture object, and so a new IsolatedStores, for each
// test. Tests must therefore not alter the generated certificates, since the next test reads the
// same files.
class Gost2012 : public ::testing::Test {
protected:
    // Exit code 0 of the script means the PKI was made and 3 means there is no engine. Any other
    // code leaves both flags false and fails here with the script's error output. The 120 is a
    // larger limit than the 30 given to the single openssl call further down.
    static void SetUpTestSuite()
    {
        s_dir = new qvtest::TempDir();
        // The distribution points name a loopback address nobody serves: the
        // CRLs are handed over in stores here.
        auto r = qvtest::Run({"bash", (qvtest::SourceDir() / "tests/pki/make-gost2012-pki.sh").string(),
                              s_dir->path().string(), "http://127.0.0.1:9"},
                             120);
        s_made = r.exitCode == 0;
        s_noEngine = r.exitCode == 3;
        if (!s_made && !s_noEngine)
            FAIL() << r.err;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    // Turns the suite's result into each test's outcome: skipped without the engine, failed
    // without a PKI. The skip comes first because a run that ended with code 3 also leaves s_made
    // false and would otherwise count as a failure.
    void SetUp() override
    {
        if (s_noEngine)
            GTEST_SKIP() << "the GOST engine is not installed (libengine-gost-openssl)";
        ASSERT_TRUE(s_made);
        // Once the script has shown that openssl can use the engine, a library that cannot load it
        // is a real failure and not a reason to skip.
        ASSERT_TRUE(Crypt::GostAvailable()) << "openssl's engine works, ours must load too";
    }

    static std::filesystem::path File(const std::string& name) { return s_dir->path() / name; }
    static std::vector<unsigned char> Bytes(const std::string& name) { return qvtest::ReadFile(File(name)); }
    // Takes the name without extension and throws rather than returning an empty context, so
    // callers can use the result of get() directly.
    static UniqueCertContext Cert(const std::string& name)
    {
        auto c = FromDer(Bytes(name + ".der"));
        if (!c)
            throw std::runtime_error("cannot make a context of " + name);
        return c;
    }
    // Counterpart of StoreOf for the certificates made by the script, read from the suite's
    // directory instead of the test PKI.
    static UniqueCertStore Store(std::initializer_list<std::string> names)
    {
        auto store = MemoryStore();
        for (const auto& n : names)
            CertAddCertificateContextToStore(store.get(), Cert(n).get(), CERT_STORE_ADD_ALWAYS, nullptr);
        return store;
    }

    // A pointer, so that the directory is created in SetUpTestSuite and deleted in
    // TearDownTestSuite instead of living as long as the program's statics.
    static qvtest::TempDir* s_dir;
    static bool s_made;
    static bool s_noEngine;
    // Declared as a member so that the environment variables already point at empty folders when a
    // test body starts. Chains then depend on the stores a test hands over.
    IsolatedStores isolated;
};
qvtest::TempDir* Gost2012::s_dir = nullptr;
bool Gost2012::s_made = false;
bool Gost2012::s_noEngine = false;

// The DER with one byte of the signature changed: the last byte of a
// certificate is the last byte of its signature value.
std::vector<unsigned char> WithSignatureChanged(std::vector<unsigned char> der)
{
    // XOR with a non-zero value always changes the byte, and the length stays the same, so the DER
    // still parses and only the signature check can tell the difference. The input must not be
    // empty. A CRL ends with its signature value too, so this also serves for CRLs.
    der.back() ^= 0x5A;
    return der;
}

// The two judgements are kept apart, so a test can require each to be right and not merely that
// they agree: two wrong answers could agree as well.
struct ChainVerdict {
    DWORD ours = 0;     // the chain's error bits
    bool openSsl = false;  // whether X509_verify_cert took it
    int openSslError = 0;
};

// The chain of `leaf` beside OpenSSL's judgement of it, both with the same
// anchors and other certificates.
ChainVerdict Judge(const std::vector<unsigned char>& leafDer, const std::vector<std::vector<unsigned char>>& anchors,
                   const std::vector<std::vector<unsigned char>>& others)
{
    ChainVerdict v;
    auto anchorStore = MemoryStore();
    auto otherStore = MemoryStore();
    for (const auto& a : anchors)
        CertAddCertificateContextToStore(anchorStore.get(), FromDer(a).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    for (const auto& o : others)
        CertAddCertificateContextToStore(otherStore.get(), FromDer(o).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    auto leaf = FromDer(leafDer);
    EXPECT_TRUE(leaf);
    // Without a leaf context there is nothing to build, so the verdict keeps its defaults, with
    // openSsl false.
    if (!leaf)
        return v;
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    // An exclusive root store makes these anchors the engine's only trusted roots, which matches
    // the X509_STORE built below for OpenSSL.
    config.hExclusiveRoot = anchorStore.get();
    HCERTCHAINENGINE h = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &h));
    UniqueChainEngine engine(h);
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(engine.get(), leaf.get(), nullptr, otherStore.get(), nullptr, 0, nullptr, &raw));
    UniqueChainContext chain(raw);
    // If no chain came back, all bits are set, so the result cannot be mistaken for the 0 of a
    // chain without errors.
    v.ours = chain ? chain->TrustStatus.dwErrorStatus : ~DWORD{0};

    auto x509 = [](const std::vector<unsigned char>& der) {
        // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable
        // instead of der.data().
        const unsigned char* p = der.data();
        return Crypt::UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    };
    X509_STORE* store = X509_STORE_new();
    // Owns the parsed certificates until the function returns. X509_STORE_add_cert takes its own
    // reference, but sk_X509_push stores the bare pointer, so the objects behind the untrusted
    // stack have to outlive the verification.
    std::vector<Crypt::UniqueX509> kept;
    for (const auto& a : anchors) {
        kept.push_back(x509(a));
        X509_STORE_add_cert(store, kept.back().get());
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (const auto& o : others) {
        kept.push_back(x509(o));
        sk_X509_push(untrusted, kept.back().get());
    }
    Crypt::UniqueX509 leafX = x509(leafDer);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leafX.get(), untrusted);
    // By default OpenSSL does not check the signature of a self-signed trust anchor. Without this
    // flag a self-signed certificate with a changed signature would still be accepted, and the
    // rows that use one as both leaf and anchor would fail.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_CHECK_SS_SIGNATURE);
    v.openSsl = X509_verify_cert(ctx) == 1;
    v.openSslError = X509_STORE_CTX_get_error(ctx);
    // The context refers to the store and the stack without owning them, so it is freed first.
    // sk_X509_free releases only the stack itself and leaves its certificates to `kept`.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    // Failed verifications are expected here and can leave entries in the thread's OpenSSL error
    // queue, which later code would otherwise find.
    ERR_clear_error();
    return v;
}

TEST_F(Gost2012, ChainsBesideOpenSsl)
{
    struct Row {
        const char* leaf;
        std::vector<std::string> anchors;
        std::vector<std::string> others;
    };
    std::vector<Row> rows = {
        {"g256-leaf", {"g256-root"}, {"g512-inter"}},    {"g512-leaf", {"g256-root"}, {"g512-inter"}},
        {"g256-revoked", {"g256-root"}, {"g512-inter"}}, {"g256-resp", {"g256-root"}, {"g512-inter"}},
        {"g512-resp", {"g256-root"}, {"g512-inter"}},    {"g512-inter", {"g256-root"}, {}},
        {"mixed-leaf", {"rsa-root"}, {"mixed-inter"}},
    };
    // A null leaf marks a self-signed certificate that is its own anchor, one for each parameter
    // set: nine with the g256 prefix and three with g512. With the seven rows above that makes 19.
    for (const char* set : {"TCA", "TCB", "TCC", "TCD", "A", "B", "C", "XA", "XB"})
        rows.push_back({nullptr, {std::string("g256-ca-") + set}, {}});
    for (const char* set : {"A", "B", "C"})
        rows.push_back({nullptr, {std::string("g512-ca-") + set}, {}});

    for (const Row& row : rows) {
        // For a row without a leaf, such as the one for g256-ca-TCA, the same file is read as both
        // the leaf and the anchor.
        const std::string leafName = row.leaf ? row.leaf : row.anchors.front();
        SCOPED_TRACE(leafName);
        std::vector<std::vector<unsigned char>> anchors, others;
        for (const auto& a : row.anchors)
            anchors.push_back(Bytes(a + ".der"));
        for (const auto& o : row.others)
            others.push_back(Bytes(o + ".der"));
        const std::vector<unsigned char> leaf = Bytes(leafName + ".der");

        const ChainVerdict good = Judge(leaf, anchors, others);
        EXPECT_EQ(good.ours, 0u) << std::hex << good.ours;
        EXPECT_TRUE(good.openSsl) << X509_verify_cert_error_string(good.openSslError);

        // One changed signature byte, in the end certificate and, where there
        // is one, in the certificate above it.
        std::vector<unsigned char> changedLeaf = WithSignatureChanged(leaf);
        std::vector<std::vector<unsigned char>> changedAnchors = anchors;
        // The altered self-signed certificate must also be the anchor. Otherwise it would differ
        // from the trusted one, and the chain could fail for lack of trust instead of for its
        // signature.
        if (!row.leaf)
            changedAnchors.front() = changedLeaf;
        const ChainVerdict bad = Judge(changedLeaf, changedAnchors, others);
        // Tests the single bit, because a broken chain may carry other errors as well.
        EXPECT_TRUE(bad.ours & CERT_TRUST_IS_NOT_SIGNATURE_VALID) << std::hex << bad.ours;
        EXPECT_FALSE(bad.openSsl);
        if (!others.empty()) {
            std::vector<std::vector<unsigned char>> changedOthers = others;
            // Here the leaf is intact and only its issuer is altered, which shows that signatures
            // above the end certificate are checked too.
            changedOthers.front() = WithSignatureChanged(changedOthers.front());
            const ChainVerdict badAbove = Judge(leaf, anchors, changedOthers);
            EXPECT_TRUE(badAbove.ours & CERT_TRUST_IS_NOT_SIGNATURE_VALID) << std::hex << badAbove.ours;
            EXPECT_FALSE(badAbove.openSsl);
        }
    }
}

// The revocation provider's verdict on `cert` from the CRLs of `crlFiles`
// alone (no fetch).
CERT_REVOCATION_STATUS RevocationFromCrls(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                          const std::vector<std::vector<unsigned char>>& crlFiles, BOOL* ok)
{
    // The parameters hold plain pointers to this store and to the local arrays, so all of them
    // have to live until CertVerifyRevocation returns. The status is plain data and can be
    // returned by value.
    auto crls = MemoryStore();
    for (const auto& der : crlFiles)
        EXPECT_TRUE(CertAddEncodedCRLToStore(crls.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr));
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert)};
    HCERTSTORE stores[] = {crls.get()};
    CERT_REVOCATION_PARA para{};
    para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
    // The issuer is passed explicitly because its key is what verifies the signature on the CRL.
    para.pIssuerCert = issuer;
    para.cCertStore = 1;
    para.rgCertStore = stores;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    *ok = CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                               CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION, &para, &status);
    return status;
}

TEST_F(Gost2012, CrlsSignedWithGost2012)
{
    // Every case gets both lists, so the provider has to pick the one from the certificate's
    // issuer: the leaves are issued by g512-inter, and g512-inter itself by g256-root.
    const std::vector<std::vector<unsigned char>> crls = {Bytes("crl/inter.crl"), Bytes("crl/root.crl")};
    struct Case {
        const char* cert;
        const char* issuer;
        bool revoked;
    };
    const Case cases[] = {
        {"g256-leaf", "g512-inter", false},
        {"g512-leaf", "g512-inter", false},
        {"g256-revoked", "g512-inter", true},
        {"g512-inter", "g256-root", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        BOOL ok = FALSE;
        // The temporary contexts live until the end of this full expression, so the raw pointers
        // stay valid throughout the call.
        const CERT_REVOCATION_STATUS status = RevocationFromCrls(Cert(c.cert).get(), Cert(c.issuer).get(), crls, &ok);
        if (c.revoked) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
            EXPECT_EQ(status.dwReason, static_cast<DWORD>(CRL_REASON_KEY_COMPROMISE));
        } else {
            EXPECT_TRUE(ok) << std::hex << status.dwError;
        }
    }

    // A CRL whose signature has one byte changed decides nothing.
    BOOL ok = TRUE;
    // Uses the certificate that the intact list revoked in the loop above, so the changed
    // signature is what makes the difference. The call must fail, but with an error other than
    // CRYPT_E_REVOKED.
    const CERT_REVOCATION_STATUS status = RevocationFromCrls(
        Cert("g256-revoked").get(), Cert("g512-inter").get(), {WithSignatureChanged(Bytes("crl/inter.crl"))}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
}

// The signature algorithm's parameters of GOST signatures are absent or
// NULL (the engine writes NULL); anything else is refused, as for the other
// algorithms.
TEST_F(Gost2012, SignatureParametersAbsentOrNull)
{
    struct Case {
        const char* cert;
        const char* issuer;
        const char* sigOid;
    };
    // The signature algorithm follows the issuer's key, not the subject's: g512-inter is signed by
    // the 256-bit root and so uses the 256-bit algorithm, while g256-leaf is signed by the 512-bit
    // intermediate.
    const Case certs[] = {
        {"g512-inter", "g256-root", Crypt::kOidGost2012Sign256},
        {"g256-leaf", "g512-inter", Crypt::kOidGost2012Sign512},
    };
    const struct {
        const char* name;
        // The complete DER element as tag, length and content, or no bytes at all when the
        // parameters are absent. In the last form 05 01 00 is a NULL that claims one byte of
        // content, which DER does not allow.
        std::vector<BYTE> params;
        bool verifies;
    } forms[] = {
        {"absent", {}, true},
        {"NULL", {0x05, 0x00}, true},
        {"empty OID", {0x06, 0x00}, false},
        {"empty SEQUENCE", {0x30, 0x00}, false},
        {"unknown tag", {0xFA, 0x00}, false},
        {"NULL with content", {0x05, 0x01, 0x00}, false},
    };
    for (const Case& c : certs) {
        auto cert = Crypt::ReadCertificates(Bytes(std::string(c.cert) + ".der"), false).at(0);
        auto issuer = Crypt::ReadCertificates(Bytes(std::string(c.issuer) + ".der"), false).at(0);
        // A reference into the parsed certificate, so `cert` has to stay alive through the inner
        // loop.
        const auto& f = cert->fields();
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(c.cert) + " " + form.name);
            // Key, signed bytes and signature are the same for every form, so a different result
            // can only come from the parameters.
            EXPECT_EQ(Crypt::Verify(c.sigOid, form.params, issuer->fields().subjectPublicKeyInfo, f.tbs,
                                    f.signatureValue),
                      form.verifies);
        }
    }
}

// CertIDs under Streebog are the bytes `openssl ocsp` writes for the same
// certificate (it takes the digest only before -cert, and loads the engine
// for it from a configuration file).
TEST_F(Gost2012, CertIdsAsOpensslWritesThem)
{
    const auto conf = File("gost-engine.cnf");
    {
        // The inner block closes the stream, and so flushes the file, before openssl reads it.
        std::ofstream out(conf);
        // Each section names the next: d lists the engines section e, which maps gost to section
        // g, where the engine and its default algorithms are set.
        out << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n";
    }
    // Has to stay in scope for the whole loop, because each openssl process takes the
    // configuration path from its environment.
    EnvVar env("OPENSSL_CONF", conf.string());
    struct Case {
        const char* leaf;
        const char* mdOption;
        const char* hashOid;
    };
    // The third row pairs a 256-bit leaf with the 512-bit digest, as the digest of a CertID is
    // chosen independently of the certificate's key.
    const Case cases[] = {
        {"g256-leaf", "-md_gost12_256", Crypt::kOidStreebog256},
        {"g512-leaf", "-md_gost12_512", Crypt::kOidStreebog512},
        {"g256-leaf", "-md_gost12_512", Crypt::kOidStreebog512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.mdOption);
        // The option is part of the name, for example req-g256-leaf-md_gost12_512.der, so the two
        // requests for g256-leaf do not overwrite each other.
        const auto reqFile = File(std::string("req-") + c.leaf + c.mdOption + ".der");
        const auto r = qvtest::Run({"openssl", "ocsp", "-issuer", File("g512-inter.pem").string(), c.mdOption, "-cert",
                                    File(std::string(c.leaf) + ".pem").string(), "-no_nonce", "-reqout",
                                    reqFile.string()},
                                   30);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto theirs = qvtest::ReadFile(reqFile);
        // OCSPRequest / TBSRequest / requestList / Request / CertID.
        DER::Reader req = DER::ReadSingle({theirs.data(), theirs.size()});
        DER::Reader tbs = req.ReadSequence();
        // The request list can be read first because DER leaves out the default version, and this
        // request carries no requestor name.
        DER::Reader list = tbs.ReadSequence();
        DER::Reader one = list.ReadSequence();
        DER::Input theirId;
        one.Read(DER::kSequence, theirId);

        const auto leafDer = Bytes(std::string(c.leaf) + ".der");
        const auto issuerDer = Bytes("g512-inter.der");
        // Both certificates are needed: a CertID holds hashes of the issuer's name and key
        // together with the serial number of the certificate asked about.
        const PKI::OCSP::CCertID ours(ASN1::CAlgorithmIdentifierEx(c.hashOid),
                                      ASN1::CBytes(leafDer.data(), leafDer.size()),
                                      ASN1::CBytes(issuerDer.data(), issuerDer.size()));
        const CBlob mine = ours.encode();
        // Comparing whole encodings also covers the algorithm identifier, including how its
        // parameters are written, and not just the hashes and the serial number.
        EXPECT_EQ(std::vector<BYTE>(theirId.begin(), theirId.end()),
                  std::vector<BYTE>(mine.pbData(), mine.pbData() + mine.cbData()));
    }
}

}  // namespace
