// The CRL revocation provider against CRLs made by openssl ca, served by a
// loopback HTTP server, held in stores, slow, oversized, forged and stale.
#include <quorvex/platform/crypt_verify.h>

#include "revocation_pki.h"

#include <atomic>
#include <chrono>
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
        {"revoked-ca", "root-ca", CRYPT_E_REVOKED, CRL_REASON_CA_COMPROMISE},
        {"inter-ca", "root-ca", S_OK, 0},
        {"leaf-fallback", "inter-ca", S_OK, 0},  // the first point is dead, the second answers
        {"leaf-nocdp", "inter-ca", CRYPT_E_NO_REVOCATION_CHECK, 0},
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
        http.Serve("/big.crl", {200, big, declared, 0});
        v = Check({"leaf-big"}, "inter-ca");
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
        auto stale = StoreWithCrl("crl/stale.crl");
        EXPECT_TRUE(Check({"leaf-good"}, "inter-ca", {stale.get()}).ok);
        CertFlushRevocationCache();
        EXPECT_EQ(Check({"leaf-offline"}, "inter-ca", {stale.get()}).status.dwError,
                  static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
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
    };
    const Case cases[] = {{"plain", nullptr, true}, {"delta", "delta", false}, {"unknown", "unknown", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = (tmp / (std::string(c.name) + ".pem")).string();
        std::vector<std::string> args = {"ca", "-config", (tmp / "ca.cnf").string(), "-gencrl", "-keyfile",
                                         RevPki().Path("inter-ca.key").string(), "-cert",
                                         RevPki().Path("inter-ca.pem").string(), "-out", pem};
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
