// The CRL revocation provider against CRLs made by openssl ca, served by a
// loopback HTTP server, held in stores, slow, oversized, forged and stale.
#include <quorvex/platform/crypt_verify.h>

#include "revocation_pki.h"

#include "platform/crypt/crl_fetch.h"
#include "platform/http/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

namespace {

using namespace crypttest;

struct Verdict {
    BOOL ok = FALSE;
    HRESULT lastError = S_OK;
    CERT_REVOCATION_STATUS status{};
};

class Revocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        RevPki();  // made before the timing of any case
        CertFlushRevocationCache();
    }

    // issuer: empty for one looked up in the stores; timeoutMs: 0 for the
    // base form of the parameters.
    Verdict Check(const std::vector<std::string>& certs, const std::string& issuerName,
                  std::vector<HCERTSTORE> stores = {}, DWORD flags = 0, DWORD timeoutMs = 0,
                  std::optional<DWORD> freshnessSeconds = {})
    {
        std::vector<UniqueCertContext> owned;
        std::vector<void*> contexts;
        for (const auto& name : certs) {
            owned.push_back(RevPki().Cert(name));
            contexts.push_back(const_cast<CERT_CONTEXT*>(owned.back().get()));
        }
        UniqueCertContext issuer = issuerName.empty() ? nullptr : RevPki().Cert(issuerName);
                CERT_REVOCATION_PARA para{};
        para.cbSize = timeoutMs || freshnessSeconds ? sizeof para : CERT_REVOCATION_PARA_BASE_SIZE;
        para.fCheckFreshnessTime = freshnessSeconds ? TRUE : FALSE;
        para.dwFreshnessTime = freshnessSeconds.value_or(0);
        para.pIssuerCert = issuer.get();
        para.cCertStore = static_cast<DWORD>(stores.size());
        para.rgCertStore = stores.empty() ? nullptr : stores.data();
        para.dwUrlRetrievalTimeout = timeoutMs;
        Verdict v;
        v.status.cbSize = sizeof v.status;
        v.ok = CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE,
                                    static_cast<DWORD>(contexts.size()), contexts.data(), flags, &para, &v.status);
        v.lastError = v.ok ? S_OK : LastHr();
        return v;
    }

    IsolatedStores isolated;  // the user's own stores stay out

    static UniqueCertStore StoreWithCrl(const std::string& file)
    {
        auto store = MemoryStore();
        auto der = RevPki().Bytes(file);
        EXPECT_TRUE(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr));
        return store;
    }
};

TEST_F(Revocation, OutcomesFromDistributionPoints)
{
    struct Case {
        const char* cert;
        const char* issuer;
        HRESULT expected;
        DWORD reason;
    };
    const Case cases[] = {
        {"leaf-good", "inter-ca", S_OK, 0},
        {"leaf-revoked", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_KEY_COMPROMISE},
        {"leaf-hold", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_CERTIFICATE_HOLD},
        {"leaf-affiliation", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_AFFILIATION_CHANGED},
        {"leaf-superseded", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_SUPERSEDED},
        {"leaf-cessation", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_CESSATION_OF_OPERATION},
        {"leaf-removed", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_REMOVE_FROM_CRL},
        {"leaf-privilege", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_PRIVILEGE_WITHDRAWN},
        {"leaf-aacompromise", "inter-ca", CRYPT_E_REVOKED, CRL_REASON_AA_COMPROMISE},
        {"revoked-ca", "root-ca", CRYPT_E_REVOKED, CRL_REASON_CA_COMPROMISE},
        {"inter-ca", "root-ca", S_OK, 0},
        {"leaf-fallback", "inter-ca", S_OK, 0},  // the first point is dead, the second answers
        {"leaf-nocdp", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},
        // Their one point serves inter-ca's complete CRL, which does not
        // list them; but the point speaks only for some reasons, or for a
        // CRL of the named issuer, so it is no complete CRL for them.
        {"leaf-reasonpoint", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},
        {"leaf-issuerpoint", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},
        {"leaf-forged", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},   // signed by another key
        {"leaf-garbage", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},  // not a CRL
        {"leaf-offline", "inter-ca", CRYPT_E_REVOCATION_OFFLINE, 0},   // connection refused
        {"leaf-missing", "inter-ca", CRYPT_E_REVOCATION_OFFLINE, 0},   // 404
        {"leaf-stale", "inter-ca", CRYPT_E_REVOCATION_OFFLINE, 0},     // nextUpdate long past
        // The CRL at the point is inter-ca's; the certificate's issuer is
        // other-ca, whose CRL it is not.
        {"leaf-good", "other-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " by " + c.issuer);
        CertFlushRevocationCache();
        Verdict v = Check({c.cert}, c.issuer);
        EXPECT_EQ(v.ok, c.expected == S_OK ? TRUE : FALSE);
        EXPECT_EQ(static_cast<DWORD>(v.lastError), static_cast<DWORD>(c.expected));
        EXPECT_EQ(v.status.dwError, static_cast<DWORD>(c.expected));
        EXPECT_EQ(v.status.dwReason, c.reason);
    }
}

TEST_F(Revocation, FetchesAreBoundedInTimeAndSize)
{
    auto& http = RevPki().http();
    // Headers at once, then nothing for longer than any test runs.
    http.Serve("/slow.crl", {200, RevPki().Bytes("crl/inter.crl"), true, 60000});
    const auto start = std::chrono::steady_clock::now();
    Verdict v = Check({"leaf-slow"}, "inter-ca", {}, 0, 300);
    EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the time-out did not hold";

    // 11 MiB, declared and undeclared: both abandoned at the limit.
    std::vector<unsigned char> big(11u << 20, 0x30);
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "Content-Length" : "until close");
        CertFlushRevocationCache();  // the failure of the first is remembered
        http.Serve("/big.crl", {200, big, declared, 0});
        const int hits = http.Hits("/big.crl");
        v = Check({"leaf-big"}, "inter-ca");
        EXPECT_EQ(http.Hits("/big.crl"), hits + 1);
        EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
    }
}

TEST_F(Revocation, FreshnessAsked)
{
    // The CRL is minutes old: fresh enough for an hour, not for no time at all.
    CertFlushRevocationCache();
    Verdict v = Check({"leaf-good"}, "inter-ca", {}, 0, 0, 3600);
    EXPECT_TRUE(v.ok);
    EXPECT_TRUE(v.status.fHasFreshnessTime);
    EXPECT_LT(v.status.dwFreshnessTime, 3600u);
    auto held = StoreWithCrl("crl/inter.crl");
    v = Check({"leaf-offline"}, "inter-ca", {held.get()}, 0, 0, 0);
    EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
}

TEST_F(Revocation, RedirectsStayOnHttp)
{
    auto& http = RevPki().http();
    LoopbackHttp::Reply redirect{302, {}, true, 0, "/inter.crl"};
    http.Serve("/missing.crl", redirect);
    EXPECT_TRUE(Check({"leaf-missing"}, "inter-ca").ok);

    // The same CRL as a local file: a distribution point must not be able
    // to make us read files.
    CertFlushRevocationCache();
    redirect.location = "file://" + RevPki().Path("crl/inter.crl").string();
    http.Serve("/missing.crl", redirect);
    Verdict v = Check({"leaf-missing"}, "inter-ca");
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.status.dwError, 0u);
    http.Serve("/missing.crl", {404, {}});
}

TEST_F(Revocation, CrlsFromStoresAndTheCache)
{
    auto interCrl = StoreWithCrl("crl/inter.crl");
    {
        SCOPED_TRACE("a held CRL is used before any distribution point");
        Verdict v = Check({"leaf-offline"}, "inter-ca", {interCrl.get()});
        EXPECT_TRUE(v.ok) << std::hex << v.lastError;
        v = Check({"leaf-revoked"}, "inter-ca", {interCrl.get()}, CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION);
        EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
        EXPECT_EQ(v.status.dwReason, CRL_REASON_KEY_COMPROMISE);
    }
    {
        SCOPED_TRACE("a stale held CRL does not decide, the distribution point does");
        for (const char* file : {"crl/stale.crl", "crl/future.crl"}) {
            SCOPED_TRACE(file);
            auto stale = StoreWithCrl(file);
            CertFlushRevocationCache();
            EXPECT_TRUE(Check({"leaf-good"}, "inter-ca", {stale.get()}).ok);
            EXPECT_EQ(Check({"leaf-offline"}, "inter-ca", {stale.get()}).status.dwError,
                      static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
        }
    }
    {
        SCOPED_TRACE("a held CRL made after the time asked about does not decide");
        auto leaf = RevPki().Cert("leaf-offline");
        auto issuer = RevPki().Cert("inter-ca");
        void* contexts[] = {const_cast<CERT_CONTEXT*>(leaf.get())};
        HCERTSTORE stores[] = {interCrl.get()};
        const std::int64_t ticks2020 = (1577836800LL + 11644473600LL) * 10000000LL;
        FILETIME asked{static_cast<DWORD>(ticks2020), static_cast<DWORD>(ticks2020 >> 32)};
        CERT_REVOCATION_PARA para{};
        para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
        para.pIssuerCert = issuer.get();
        para.cCertStore = 1;
        para.rgCertStore = stores;
        para.pftTimeToUse = &asked;
        CERT_REVOCATION_STATUS status{};
        status.cbSize = sizeof status;
        EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para,
                                          &status));
        EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
        para.pftTimeToUse = nullptr;
        EXPECT_TRUE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para,
                                         &status));
    }
    {
        SCOPED_TRACE("the issuer is found in the stores");
        auto issuers = StoreOf({});
        CertAddCertificateContextToStore(issuers.get(), RevPki().Cert("other-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr);
        CertAddCertificateContextToStore(issuers.get(), RevPki().Cert("inter-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr);
        EXPECT_TRUE(Check({"leaf-offline"}, "", {issuers.get(), interCrl.get()}).ok);
        EXPECT_EQ(Check({"leaf-good"}, "").status.dwError, static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK));
    }
    {
        SCOPED_TRACE("fetched CRLs are cached by URL");
        CertFlushRevocationCache();
        auto& http = RevPki().http();
        const int before = http.Hits("/inter.crl");
        EXPECT_TRUE(Check({"leaf-good"}, "inter-ca").ok);
        EXPECT_EQ(Check({"leaf-revoked"}, "inter-ca").status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
        EXPECT_EQ(http.Hits("/inter.crl"), before + 1);
        // Cache only: the cached CRL still answers, an uncached point is offline.
        EXPECT_TRUE(Check({"leaf-good"}, "inter-ca", {}, CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION).ok);
        EXPECT_EQ(Check({"inter-ca"}, "root-ca", {}, CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION).status.dwError,
                  static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
        CertFlushRevocationCache();
        EXPECT_TRUE(Check({"leaf-good"}, "inter-ca").ok);
        EXPECT_EQ(http.Hits("/inter.crl"), before + 2);
    }
    {
        SCOPED_TRACE("a CRL file in a system store's folder");
        std::filesystem::create_directories(isolated.Folder("CA"));
        std::filesystem::copy_file(RevPki().Path("inter.crl.pem"), isolated.Folder("CA") / "inter.crl.pem");
        UniqueCertStore ca(CertOpenSystemStoreW(0, L"CA"));
        ASSERT_TRUE(ca);
        PCCRL_CONTEXT first = CertEnumCRLsInStore(ca.get(), nullptr);
        ASSERT_NE(first, nullptr);
        Crypt::UniqueCrlContext crl(CertDuplicateCRLContext(first));
        EXPECT_EQ(CertEnumCRLsInStore(ca.get(), first), nullptr);
        EXPECT_EQ(LastHr(), CRYPT_E_NOT_FOUND);
        EXPECT_TRUE(Check({"leaf-offline"}, "inter-ca", {ca.get()}).ok);
        // A collection whose siblings share the CRL lists it once.
        UniqueCertStore both(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        ASSERT_TRUE(CertAddCRLContextToStore(interCrl.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        CertAddStoreToCollection(both.get(), ca.get(), 0, 0);
        CertAddStoreToCollection(both.get(), interCrl.get(), 0, 0);
        int listed = 0;
        PCCRL_CONTEXT c = nullptr;
        while (listed < 10 && (c = CertEnumCRLsInStore(both.get(), c)) != nullptr)
            ++listed;
        CertFreeCRLContext(c);
        EXPECT_EQ(listed, 2);  // the shared context and interCrl's own copy of the same bytes
        // The user's "CA" store is read without being passed.
        EXPECT_TRUE(Check({"leaf-offline"}, "inter-ca").ok);
    }
}

// A CRL that cannot speak on its own (a delta CRL, one with a critical
// extension we do not know) never decides, however often it is asked; a
// plain CRL of the same issuer decides every time. Each is made by openssl
// ca with inter-ca's key and an empty index.
TEST_F(Revocation, CrlsThatCannotSpeakAloneNeverDecide)
{
    qvtest::TempDir tmp;
    qvtest::WriteFile(tmp / "index.txt", std::string());
    qvtest::WriteFile(tmp / "crlnumber", std::string("01\n"));
    qvtest::WriteFile(tmp / "ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (tmp / "index.txt").string() +
                                          "\ncrlnumber = " + (tmp / "crlnumber").string() +
                                          "\ndefault_md = sha256\ndefault_crl_days = 30\n"
                                          "[delta]\n2.5.29.27 = critical, ASN1:INTEGER:1\n"
                                          "[unknown]\n1.2.3.4 = critical, ASN1:NULL\n");
    struct Case {
        const char* name;
        const char* extensions;  // null: none
        bool decides;
        const char* md = "sha256";
    };
    // An MD5 signature is weak by the rule certificates and responses are
    // judged by, whoever made it.
    const Case cases[] = {{"plain", nullptr, true},
                          {"delta", "delta", false},
                          {"unknown", "unknown", false},
                          {"md5", nullptr, false, "md5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = (tmp / (std::string(c.name) + ".pem")).string();
        std::vector<std::string> args = {"ca", "-config", (tmp / "ca.cnf").string(), "-gencrl", "-keyfile",
                                         RevPki().Path("inter-ca.key").string(), "-cert",
                                         RevPki().Path("inter-ca.pem").string(), "-md", c.md, "-out", pem};
        if (c.extensions)
            args.insert(args.end(), {"-crlexts", c.extensions});
        OpenSsl(args);
        const std::string der = (tmp / (std::string(c.name) + ".crl")).string();
        OpenSsl({"crl", "-in", pem, "-outform", "DER", "-out", der});
        const auto bytes = qvtest::ReadFile(der);
        auto store = MemoryStore();
        ASSERT_TRUE(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, bytes.data(),
                                             static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, nullptr));
        for (int round = 0; round < 2; ++round) {
            // leaf-offline's own distribution point cannot be reached.
            const Verdict v = Check({"leaf-offline"}, "inter-ca", {store.get()});
            if (c.decides)
                EXPECT_TRUE(v.ok) << std::hex << v.lastError;
            else
                EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
        }
    }
}

// What decides is read from the certificates themselves: the serial with
// its sign, whether the subject is a CA (against the CRL's scope), whether
// the issuer's key may sign CRLs, and whether that key signed the CRL under
// an algorithm that can be verified here. Certificates and CRLs are made
// here by openssl; the subjects name no distribution point, so only the
// held CRL can decide.
TEST_F(Revocation, JudgedOnTheCertificatesOwnFields)
{
    qvtest::TempDir tmp;
    const std::string dir = tmp.path().string() + "/";
    const std::string interSubject = "/O=Quorvex Test/CN=Quorvex Revocation Intermediate";
    const std::string interKey = RevPki().Path("inter-ca.key").string();
    const std::string interPem = RevPki().Path("inter-ca.pem").string();

    // Subjects by inter-ca. The serials: 0xFF01 is 00 FF 01 in DER and -255
    // is FF 01, the same bytes but the sign; -256 is FF 00, whose first
    // octet is no mere sign; 0x80 needs its sign octet too.
    struct Subject {
        const char* name;
        const char* serial;
        const char* basicConstraints;
    };
    const Subject subjects[] = {{"pos", "0xFF01", "CA:FALSE"}, {"neg", "-255", "CA:FALSE"}, {"neg256", "-256", "CA:FALSE"},
                                {"subca", "0x80", "critical,CA:TRUE"}};
    OpenSsl({"req", "-new", "-key", RevPki().Path("ee.key").string(), "-subj", "/CN=subject", "-out", dir + "s.csr"});
    for (const Subject& sub : subjects) {
        qvtest::WriteFile(tmp / (std::string(sub.name) + ".ext"), std::string("basicConstraints=") + sub.basicConstraints + "\n");
        OpenSsl({"x509", "-req", "-in", dir + "s.csr", "-CA", interPem, "-CAkey", interKey, "-set_serial", sub.serial,
                 "-days", "30", "-extfile", dir + sub.name + ".ext", "-outform", "DER", "-out", dir + sub.name + ".der"});
    }
    // Issuers besides inter-ca: inter-ca's name and key in self-signed
    // certificates with and without cRLSign, and a forger's key under the
    // same name.
    OpenSsl({"req", "-new", "-x509", "-key", interKey, "-subj", interSubject, "-days", "30", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-outform", "DER", "-out", dir + "crlsign.der"});
    OpenSsl({"req", "-new", "-x509", "-key", interKey, "-subj", interSubject, "-days", "30", "-addext",
             "keyUsage=critical,keyCertSign", "-outform", "DER", "-out", dir + "nocrlsign.der"});
    OpenSsl({"req", "-new", "-x509", "-key", RevPki().Path("other-ca.key").string(), "-subj", interSubject, "-days",
             "30", "-out", dir + "forger.pem"});
    OpenSsl({"x509", "-in", dir + "forger.pem", "-outform", "DER", "-out", dir + "forger.der"});
    // The same name over a 512-bit RSA key: its signatures are weak.
    OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", dir + "short.key"});
    OpenSsl({"req", "-new", "-x509", "-key", dir + "short.key", "-subj", interSubject, "-days", "30", "-out",
             dir + "short.pem"});
    OpenSsl({"x509", "-in", dir + "short.pem", "-outform", "DER", "-out", dir + "short.der"});

    // Revoked: neg, neg256 and subca, not pos.
    qvtest::WriteFile(tmp / "index.txt", std::string("R\t301231000000Z\t240101000000Z,keyCompromise\t-FF\tunknown\t/CN=subject\n"
                                                     "R\t301231000000Z\t240101000000Z,keyCompromise\t-0100\tunknown\t/CN=subject\n"
                                                     "R\t301231000000Z\t240101000000Z,keyCompromise\t80\tunknown\t/CN=subject\n"));
    qvtest::WriteFile(tmp / "crlnumber", std::string("01\n"));
    qvtest::WriteFile(tmp / "ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir + "index.txt\ncrlnumber = " + dir +
                                          "crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n"
                                          "[onlyuser]\nissuingDistributionPoint = critical, @onlyuser_idp\n"
                                          "[onlyuser_idp]\nonlyuser = TRUE\n"
                                          "[onlyca]\nissuingDistributionPoint = critical, @onlyca_idp\n"
                                          "[onlyca_idp]\nonlyCA = TRUE\n");
    const HRESULT good = S_OK, revoked = CRYPT_E_REVOKED, none = CRYPT_E_NO_REVOCATION_CHECK;
    struct Case {
        const char* name;
        const char* crl;     // made by: "inter" (inter-ca's key), "forger", "short"
        const char* md;
        const char* crlExts; // null: none
        const char* issuer;  // "inter-ca" of the PKI, or one made here
        HRESULT expected[4]; // pos, neg, neg256, subca
    };
    const Case cases[] = {
        {"plain", "inter", "sha256", nullptr, "inter-ca", {good, revoked, revoked, revoked}},
        {"only user certificates", "inter", "sha256", "onlyuser", "inter-ca", {good, revoked, revoked, none}},
        {"only CA certificates", "inter", "sha256", "onlyca", "inter-ca", {none, none, none, revoked}},
        {"issuer may sign CRLs", "inter", "sha256", nullptr, "crlsign", {good, revoked, revoked, revoked}},
        {"issuer may not sign CRLs", "inter", "sha256", nullptr, "nocrlsign", {none, none, none, none}},
        {"signed by the forger's key, judged by it", "forger", "sha256", nullptr, "forger", {good, revoked, revoked, revoked}},
        {"signed by another key than the issuer's", "forger", "sha256", nullptr, "inter-ca", {none, none, none, none}},
        // Weak by the rule certificates and responses are judged by.
        {"signed with MD5", "inter", "md5", nullptr, "inter-ca", {none, none, none, none}},
        {"signed by a 512-bit RSA key, judged by it", "short", "sha256", nullptr, "short", {none, none, none, none}},
        // RSA over SHA3-256: not among our own algorithms, but OpenSSL's.
        {"an algorithm OpenSSL verifies for us", "inter", "sha3-256", nullptr, "inter-ca", {good, revoked, revoked, revoked}},
        // The signature algorithm, inside and outside the signed part,
        // changed to an OID nobody assigned: not used, and nothing throws.
        {"an algorithm nobody verifies", "inter", "unknown", nullptr, "inter-ca", {none, none, none, none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = dir + "crl.pem", der = dir + "crl.der";
        const std::string by = c.crl;
        const bool unknown = std::string(c.md) == "unknown";
        const std::string key = by == "forger" ? RevPki().Path("other-ca.key").string()
                                : by == "short" ? dir + "short.key"
                                                : interKey;
        const std::string signer = by == "inter" ? interPem : dir + by + ".pem";
        std::vector<std::string> args = {"ca", "-config", dir + "ca.cnf", "-gencrl", "-keyfile", key, "-cert", signer,
                                         "-md", unknown ? "sha256" : c.md, "-out", pem};
        if (c.crlExts)
            args.insert(args.end(), {"-crlexts", c.crlExts});
        OpenSsl(args);
        OpenSsl({"crl", "-in", pem, "-outform", "DER", "-out", der});
        auto bytes = qvtest::ReadFile(der);
        if (unknown) {
            // sha256WithRSAEncryption (1.2.840.113549.1.1.11) becomes
            // 1.2.840.113549.1.1.127.
            const std::vector<unsigned char> oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
            int changed = 0;
            for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), oid.begin(), oid.end())) != bytes.end();
                 ++changed)
                *(it += static_cast<std::ptrdiff_t>(oid.size()) - 1) = 0x7F;
            ASSERT_EQ(changed, 2);
        }
        auto store = MemoryStore();
        ASSERT_TRUE(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, bytes.data(),
                                             static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, nullptr));
        const std::string issuerName = c.issuer;
        UniqueCertContext issuer = issuerName == "inter-ca" ? RevPki().Cert("inter-ca")
                                                            : FromDer(qvtest::ReadFile(tmp / (issuerName + ".der")));
        ASSERT_TRUE(issuer);
        for (std::size_t i = 0; i < std::size(subjects); ++i) {
            SCOPED_TRACE(subjects[i].name);
            UniqueCertContext cert = FromDer(qvtest::ReadFile(tmp / (std::string(subjects[i].name) + ".der")));
            ASSERT_TRUE(cert);
            void* contexts[] = {const_cast<CERT_CONTEXT*>(cert.get())};
            HCERTSTORE stores[] = {store.get()};
            CERT_REVOCATION_PARA para{};
            para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
            para.pIssuerCert = issuer.get();
            para.cCertStore = 1;
            para.rgCertStore = stores;
            CERT_REVOCATION_STATUS status{};
            status.cbSize = sizeof status;
            const BOOL ok = CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0,
                                                 &para, &status);
            EXPECT_EQ(ok, c.expected[i] == S_OK ? TRUE : FALSE);
            EXPECT_EQ(status.dwError, static_cast<DWORD>(c.expected[i]));
            EXPECT_EQ(status.dwReason, c.expected[i] == revoked ? CRL_REASON_KEY_COMPROMISE : 0u);
        }
    }
}

// A leaf of inter-ca made here, naming `urls` as its distribution points.
UniqueCertContext LeafWithPoints(const qvtest::TempDir& tmp, const std::vector<std::string>& urls)
{
    std::string points;
    for (const auto& url : urls)
        points += (points.empty() ? "URI:" : ", URI:") + url;
    qvtest::WriteFile(tmp / "points.ext", "basicConstraints = CA:FALSE\ncrlDistributionPoints = " + points + "\n");
    const std::string dir = tmp.path().string() + "/";
    OpenSsl({"req", "-new", "-key", RevPki().Path("ee.key").string(), "-subj", "/CN=points", "-out", dir + "p.csr"});
    OpenSsl({"x509", "-req", "-in", dir + "p.csr", "-CA", RevPki().Path("inter-ca.pem").string(), "-CAkey",
             RevPki().Path("inter-ca.key").string(), "-set_serial", "0x7001", "-days", "30", "-extfile",
             dir + "points.ext", "-outform", "DER", "-out", dir + "points.der"});
    return FromDer(qvtest::ReadFile(tmp / "points.der"));
}

// One check of `cert` by inter-ca; timeoutMs 0 for the base parameters.
DWORD CheckError(PCCERT_CONTEXT cert, DWORD timeoutMs = 0)
{
    auto issuer = RevPki().Cert("inter-ca");
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert)};
    CERT_REVOCATION_PARA para{};
    para.cbSize = timeoutMs ? sizeof para : CERT_REVOCATION_PARA_BASE_SIZE;
    para.pIssuerCert = issuer.get();
    para.dwUrlRetrievalTimeout = timeoutMs;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para, &status);
    return status.dwError;
}

// Restores the process's failure memory when a test has changed it.
struct FailureMemoryRestored {
    ~FailureMemoryRestored() { Crypt::SetCrlFailureMemoryForTesting(Crypt::kCrlFailureMemory); }
};

// The CRL server of an intermediate takes connections and never answers.
// Eight checks at once send one fetch and share its failure; while it is
// remembered, checks fail at once without a connection; after that the
// point is asked again.
TEST_F(Revocation, AnUnansweringCrlServerIsAskedOnceAndRemembered)
{
    FailureMemoryRestored restore;
    SilentPort silent;
    qvtest::TempDir tmp;
    auto cert = LeafWithPoints(tmp, {silent.base() + "/inter.crl"});
    ASSERT_TRUE(cert);
    const auto offline = static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE);

    // All within the deadline of their checks, not the 15 s of a fetch.
    auto round = [&](bool withDeadline) {
        std::latch start(8);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        const auto began = std::chrono::steady_clock::now();
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                Http::FetchRoute route;
                if (withDeadline)
                    route.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                Http::FetchRouteScope scope(route);
                start.arrive_and_wait();
                if (CheckError(cert.get()) != offline)
                    ++wrong;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wrong, 0);
        return std::chrono::steady_clock::now() - began;
    };
    {
        SCOPED_TRACE("eight checks at once");
        EXPECT_LT(round(true), std::chrono::seconds(10));
        EXPECT_EQ(silent.TakeConnections(), 1);
    }
    {
        SCOPED_TRACE("while the failure is remembered");
        EXPECT_LT(round(false), std::chrono::seconds(5));  // a fetch would wait 15 s
        EXPECT_EQ(silent.TakeConnections(), 0);
    }
    {
        SCOPED_TRACE("once it is forgotten");
        Crypt::SetCrlFailureMemoryForTesting(std::chrono::milliseconds(0));
        EXPECT_EQ(CheckError(cert.get(), 1500), offline);
        EXPECT_EQ(silent.TakeConnections(), 1);
    }
    {
        SCOPED_TRACE("a check waiting for another's fetch keeps its own time-out");
        qvtest::TempDir tmp2;
        auto other = LeafWithPoints(tmp2, {silent.base() + "/other.crl"});
        std::thread leader([&] { EXPECT_EQ(CheckError(other.get(), 4000), offline); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CheckError(other.get(), 600), offline);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        leader.join();
        EXPECT_EQ(silent.TakeConnections(), 1);
    }
    {
        SCOPED_TRACE("a flush forgets it too");
        Crypt::SetCrlFailureMemoryForTesting(Crypt::kCrlFailureMemory);
        EXPECT_EQ(CheckError(cert.get(), 1500), offline);
        EXPECT_EQ(silent.TakeConnections(), 0);
        CertFlushRevocationCache();
        EXPECT_EQ(CheckError(cert.get(), 1500), offline);
        EXPECT_EQ(silent.TakeConnections(), 1);
    }
}

// A certificate names 20 distribution points nobody answers: the first 8
// are tried, in their order, and no more.
TEST_F(Revocation, AtMostEightDistributionPointsAreTried)
{
    SilentPort silent;
    auto& http = RevPki().http();
    qvtest::TempDir tmp;
    std::vector<std::string> urls;
    for (int i = 1; i <= 20; ++i)
        urls.push_back(silent.base() + "/p" + std::to_string(i) + ".crl");
    // The ninth point would answer, and decide.
    urls[8] = http.base() + "/inter.crl";
    auto cert = LeafWithPoints(tmp, urls);
    ASSERT_TRUE(cert);
    const int before = http.Hits("/inter.crl");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckError(cert.get(), 200), static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(silent.TakeConnections(), 8);
    EXPECT_EQ(http.Hits("/inter.crl"), before);

    {
        SCOPED_TRACE("one deadline for the whole check");
        CertFlushRevocationCache();
        Http::FetchRoute route;
        route.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        Http::FetchRouteScope scope(route);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CheckError(cert.get()), static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));  // 15 s a point
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The first point took all the time there was, but for what curl's
        // own time-out may leave to a second.
        const int connections = silent.TakeConnections();
        EXPECT_GE(connections, 1);
        EXPECT_LE(connections, 2);
    }

    // With the fifth point answering, it decides after four silent ones.
    CertFlushRevocationCache();
    urls[4] = http.base() + "/inter.crl";
    qvtest::TempDir tmp2;
    cert = LeafWithPoints(tmp2, urls);
    EXPECT_EQ(CheckError(cert.get(), 200), static_cast<DWORD>(S_OK));
    EXPECT_EQ(silent.TakeConnections(), 4);
}

TEST_F(Revocation, ManyThreadsShareTheCache)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t == 0 && i % 5 == 0)
                    CertFlushRevocationCache();
                const bool revoked = (t + i) % 2 == 1;
                Verdict v = Check({revoked ? "leaf-revoked" : "leaf-good"}, "inter-ca");
                if (v.status.dwError != static_cast<DWORD>(revoked ? CRYPT_E_REVOKED : S_OK))
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Revocation, SeveralContextsAndBadArguments)
{
    Verdict v = Check({"leaf-good", "leaf-revoked", "leaf-hold"}, "inter-ca");
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.status.dwIndex, 1u);
    EXPECT_EQ(v.status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));

    auto cert = RevPki().Cert("leaf-good");
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert.get())};
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, 2, 1, contexts, 0, nullptr, &status));
    EXPECT_EQ(LastHr(), E_INVALIDARG);
    EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, nullptr, nullptr));
    EXPECT_EQ(LastHr(), E_INVALIDARG);
    CERT_REVOCATION_PARA shortPara{};
    shortPara.cbSize = 8;
    EXPECT_FALSE(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &shortPara, &status));
    EXPECT_EQ(LastHr(), E_INVALIDARG);

    const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(CertCreateCRLContext(X509_ASN_ENCODING, junk, sizeof junk), nullptr);
    EXPECT_EQ(LastHr(), CRYPT_E_ASN1_CORRUPT);
}

}  // namespace
