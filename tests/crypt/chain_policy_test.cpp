// The OCSP responder chain policy over chains of real certificates, with
// CertIDs made by OpenSSL's own OCSP code from the certificates they name.
#include <quorvex/platform/crypt_verify.h>

#include "revocation_pki.h"

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>

namespace {

using namespace crypttest;

// Midnight UTC on 1 January of the year. timegm counts seconds from 1970, 11644473600 seconds lie
// between 1601 and 1970, and FILETIME counts steps of 100 ns: 2000 gives (946684800 + 11644473600)
// * 10000000 = 125911584000000000.
FILETIME Year(int year)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    // Days of the month count from 1; left at 0, the date would fall on 31 December of the year
    // before. The month counts from 0 and stays January.
    tm.tm_mday = 1;
    auto ticks = static_cast<std::uint64_t>((timegm(&tm) + 11644473600LL) * 10000000LL);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The CertID OpenSSL puts in a request for a certificate of `issuer`.
class CertId {
public:
    // md and oid must name the same hash: OpenSSL computes with md, while the policy is told only
    // oid. The defaults are both SHA-1.
    CertId(const std::string& issuerName, const EVP_MD* md = EVP_sha1(), const char* oid = "1.3.14.3.2.26")
    {
        auto der = RevPki().Bytes(issuerName + ".der");
        // d2i_X509 moves the pointer it is given past the parsed octets, so it gets one of its
        // own.
        const unsigned char* p = der.data();
        std::unique_ptr<::X509, decltype(&X509_free)> issuer(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                            &X509_free);
        // The name and key hashed are those of the issuer itself. The serial number given here is
        // not kept, as Get fills in a fixed one.
        std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(
            OCSP_cert_id_new(md, X509_get_subject_name(issuer.get()), X509_get0_pubkey_bitstr(issuer.get()),
                             X509_get_serialNumber(issuer.get())),
            &OCSP_CERTID_free);
        ASN1_OCTET_STRING *nameHash = nullptr, *keyHash = nullptr;
        ASN1_INTEGER* serial = nullptr;
        OCSP_id_get0_info(&nameHash, nullptr, &keyHash, &serial, id.get());
        // The strings from OCSP_id_get0_info still belong to id, which is freed when the
        // constructor ends, so their octets are copied.
        m_name.assign(nameHash->data, nameHash->data + nameHash->length);
        m_key.assign(keyHash->data, keyHash->data + keyHash->length);
        m_oid = oid;
    }
    // The structure points into m_oid, m_name and m_key, so this object must outlive each use of
    // it. The serial number is static and has no such limit.
    OCSP_CERT_ID Get() const
    {
        OCSP_CERT_ID id{};
        id.HashAlgorithm.pszObjId = m_oid.c_str();
        id.IssuerNameHash = {static_cast<DWORD>(m_name.size()), m_name.data()};
        id.IssuerKeyHash = {static_cast<DWORD>(m_key.size()), m_key.data()};
        static const BYTE serial[] = {0x10, 0x01};
        id.SerialNumber = {sizeof serial, serial};
        return id;
    }

private:
    std::string m_oid;
    std::vector<BYTE> m_name, m_key;
};

// ran and lastError tell whether the call itself worked, status what is wrong with the chain, and
// ocsp and authorized what the policy found about the responder. A call can succeed and still
// report faults in the other two.
struct PolicyResult {
    BOOL ran = FALSE;
    HRESULT lastError = S_OK;
    CERT_CHAIN_POLICY_STATUS status{};
    OCSP_RESPONDER_POLICY_STATUS ocsp{};
    std::vector<DWORD> authorized;
};

// The engine trusts what is in roots, which starts empty so that a test can look at an untrusted
// chain before it calls AddRoot. The CAs in cas are offered as possible issuers only and give no
// trust. Chain builds, Run applies the policy, and Judge does both for the usual case.
class ResponderPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hAdditionalRoot = roots.get();
        HCERTCHAINENGINE engine = nullptr;
        ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
        trusting.reset(engine);
        for (const char* ca : {"inter-ca", "other-ca", "revoked-ca"})
            CertAddCertificateContextToStore(cas.get(), RevPki().Cert(ca).get(), CERT_STORE_ADD_ALWAYS, nullptr);
    }

    // The call succeeds for a faulty chain too, since faults go into its trust status; the
    // expectation therefore holds even where an issuer is missing. No usage and no revocation
    // check is asked for, which leaves the responder's usage to the policy.
    UniqueChainContext Chain(PCCERT_CONTEXT cert, HCERTCHAINENGINE engine, HCERTSTORE extra)
    {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(CertGetCertificateChain(engine, cert, nullptr, extra, &para,
                                            CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr, &chain));
        return UniqueChainContext(chain);
    }

    PolicyResult Run(PCCERT_CHAIN_CONTEXT chain, const std::vector<OCSP_CERT_ID>& ids,
                     const FILETIME* producedAt = nullptr)
    {
        PolicyResult r;
        // The policy writes one DWORD for each CertID through rgdwAuthorized, so the vector must
        // have its full size before its address is taken.
        r.authorized.assign(ids.size(), 0);
        OCSP_RESPONDER_POLICY_PARA ocspPara{sizeof ocspPara, producedAt, static_cast<DWORD>(ids.size()),
                                            ids.empty() ? nullptr : ids.data()};
        CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &ocspPara};
        r.ocsp.cbSize = sizeof r.ocsp;
        r.ocsp.rgdwAuthorized = r.authorized.empty() ? nullptr : r.authorized.data();
        r.status.cbSize = sizeof r.status;
        r.status.pvExtraPolicyStatus = &r.ocsp;
        r.ran = CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain, &para, &r.status);
        // Read at once, before another call can replace it, and only after a failure, because a
        // success need not reset the last error.
        r.lastError = r.ran ? S_OK : LastHr();
        // This pointer leads into r itself and could dangle once the result is copied or moved to
        // the caller.
        r.status.pvExtraPolicyStatus = nullptr;
        return r;
    }

    // Uses the fixture's engine and CA store; tests that need another store or an altered
    // certificate call Chain and Run themselves.
    PolicyResult Judge(const std::string& responder, const std::vector<OCSP_CERT_ID>& ids,
                       const FILETIME* producedAt = nullptr)
    {
        auto chain = Chain(RevPki().Cert(responder).get(), trusting.get(), cas.get());
        return Run(chain.get(), ids, producedAt);
    }

    // Declared first, so the isolation is in place before the stores and the engine are made and
    // ends after they are gone.
    IsolatedStores isolated;
    UniqueCertStore roots = MemoryStore();
    UniqueCertStore cas = MemoryStore();
    // Declared after roots, so the engine is released before the store it was created with.
    UniqueChainEngine trusting;

    // The engine already exists when this runs, so the tests also rely on it seeing certificates
    // added to roots later.
    void AddRoot() { CertAddCertificateContextToStore(roots.get(), RevPki().Cert("root-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr); }
};

TEST_F(ResponderPolicy, AuthorizationPerCertIdAndResponderBits)
{
    AddRoot();
    // The CertIDs point into these.
    const CertId interId("inter-ca"), otherId("other-ca"), rootId("root-ca"), underRevokedId("revoked-ca");
    const CertId interSha256("inter-ca", EVP_sha256(), "2.16.840.1.101.3.4.2.1");
    const OCSP_CERT_ID inter = interId.Get(), other = otherId.Get(), root = rootId.Get(),
                       underRevoked = underRevokedId.Get();
    // Only the algorithm differs: the hashes still match inter-ca, so a policy that compared
    // octets without knowing the algorithm would wrongly authorize it.
    OCSP_CERT_ID unknownHash = inter;
    unknownHash.HashAlgorithm.pszObjId = "1.2.3.4";
    OCSP_CERT_ID wrongLength = inter;
    // The octets that remain are a true prefix of the key hash, so a comparison over cbData octets
    // alone, without a check of the length, would match.
    wrongLength.IssuerKeyHash.cbData -= 1;

    const FILETIME y2000 = Year(2000), y2095 = Year(2095);
    struct Case {
        const char* what;
        std::string responder;
        std::vector<OCSP_CERT_ID> ids;
        const FILETIME* producedAt;
        // The expected OCSP_RESPONDER_* flags joined together; authorized has one entry for each
        // of ids, in the same order.
        DWORD bits;
        std::vector<DWORD> authorized;
        BOOL nocheck;
    };
    // One CertID without authority is enough for NOT_AUTHORIZED_FOR_ALL, and the array tells
    // which: {inter, other} gives {1, 0}. A wrong usage also takes the authority away, while a
    // fault in time leaves it at 1. producedAt adds a second moment to check and does not replace
    // the present one, so resp-expired stays expired with y2000. An empty list has nothing
    // unauthorized and sets no flag.
    const Case cases[] = {
        {"delegated, two CertIDs of its CA", "resp-delegated", {inter, inter}, nullptr, 0, {1, 1}, FALSE},
        {"delegated, SHA-256 CertID", "resp-delegated", {interSha256.Get()}, nullptr, 0, {1}, FALSE},
        {"the CA itself", "inter-ca", {inter}, nullptr, 0, {1}, FALSE},
        {"the root for its own CA certificates", "root-ca", {root}, nullptr, 0, {1}, FALSE},
        {"the root is no responder for its grandchildren", "root-ca", {inter}, nullptr,
         OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL, {0}, FALSE},
        {"a CertID of another CA is not authorized", "resp-delegated", {inter, other}, nullptr,
         OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL, {1, 0}, FALSE},
        {"responder of another CA", "resp-other", {inter, other}, nullptr, OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL,
         {0, 1}, FALSE},
        {"no id-kp-OCSPSigning", "resp-noeku", {inter}, nullptr,
         OCSP_RESPONDER_WRONG_USAGE | OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL, {0}, FALSE},
        {"key usage without digitalSignature", "resp-badku", {inter}, nullptr,
         OCSP_RESPONDER_WRONG_USAGE | OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL, {0}, FALSE},
        {"ocsp-nocheck", "resp-nocheck", {inter}, nullptr, 0, {1}, TRUE},
        {"expired now", "resp-expired", {inter}, nullptr, OCSP_RESPONDER_EXPIRED, {1}, FALSE},
        {"expired now, valid when produced", "resp-expired", {inter}, &y2000, OCSP_RESPONDER_EXPIRED, {1}, FALSE},
        {"not yet valid", "resp-notyet", {inter}, nullptr, OCSP_RESPONDER_NOT_YET_VALID, {1}, FALSE},
        {"produced before the responder existed", "resp-delegated", {inter}, &y2000, OCSP_RESPONDER_NOT_YET_VALID,
         {1}, FALSE},
        {"produced after the responder expired", "resp-delegated", {inter}, &y2095, OCSP_RESPONDER_EXPIRED, {1},
         FALSE},
        {"unknown CertID hash", "resp-delegated", {unknownHash, inter}, nullptr,
         OCSP_RESPONDER_UNKNOWN_CERT_ID_HASH | OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL, {0, 1}, FALSE},
        {"hash of the wrong length", "resp-delegated", {wrongLength}, nullptr, OCSP_RESPONDER_NOT_AUTHORIZED_FOR_ALL,
         {0}, FALSE},
        {"no single responses", "resp-delegated", {}, nullptr, 0, {}, FALSE},
        // Revocation is the caller's: the policy judges authority only.
        {"under a revoked CA", "resp-under-revoked", {underRevoked}, nullptr, 0, {1}, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyResult r = Judge(c.responder, c.ids, c.producedAt);
        ASSERT_TRUE(r.ran) << std::hex << r.lastError;
        // Zero in the rows with usage, time or authority faults as well: those appear only in the
        // extra status.
        EXPECT_EQ(r.status.dwError, 0u) << std::hex << r.status.dwError;
        EXPECT_EQ(r.ocsp.dwError, c.bits) << std::hex << r.ocsp.dwError;
        EXPECT_EQ(r.authorized, c.authorized);
        EXPECT_EQ(r.ocsp.fNocheck, c.nocheck);
    }
}

// resp-minute's notBefore lies at second 30 of its minute: a producedAt
// written to the minute may name the minute it signed in, though that
// minute's first instant lies before notBefore.
TEST_F(ResponderPolicy, ProducedAtOnAWholeMinuteStandsForThatMinute)
{
    AddRoot();
    const CertId interId("inter-ca");
    const OCSP_CERT_ID inter = interId.Get();
    auto responder = RevPki().Cert("resp-minute");
    const auto at = [](const FILETIME& f) { return (static_cast<std::int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    const std::int64_t notBefore = at(responder->pCertInfo->NotBefore);
    const std::int64_t notAfter = at(responder->pCertInfo->NotAfter);
    constexpr std::int64_t kSecond = 10'000'000, kMinute = 60 * kSecond;
    ASSERT_EQ(notBefore % kMinute, 30 * kSecond);
    const std::int64_t minute = notBefore - 30 * kSecond;
    struct Case {
        const char* what;
        std::int64_t producedAt;
        DWORD bits;
    };
    const Case cases[] = {
        {"the minute notBefore lies in", minute, 0},
        {"at notBefore", notBefore, 0},
        {"the minute before", minute - kMinute, OCSP_RESPONDER_NOT_YET_VALID},
        {"a second before notBefore, written to the second", notBefore - kSecond, OCSP_RESPONDER_NOT_YET_VALID},
        {"a tick past that minute's start", minute + 1, OCSP_RESPONDER_NOT_YET_VALID},
        {"the minute after notAfter", notAfter - notAfter % kMinute + kMinute, OCSP_RESPONDER_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FILETIME produced{static_cast<DWORD>(c.producedAt), static_cast<DWORD>(c.producedAt >> 32)};
        PolicyResult r = Judge("resp-minute", {inter}, &produced);
        ASSERT_TRUE(r.ran) << std::hex << r.lastError;
        EXPECT_EQ(r.ocsp.dwError, c.bits) << std::hex << r.ocsp.dwError;
    }
}

TEST_F(ResponderPolicy, ChainFaultsGoToTheStandardStatus)
{
    const CertId interId("inter-ca");
    const OCSP_CERT_ID inter = interId.Get();
    {
        SCOPED_TRACE("no trusted root");
        // In cas the root can be found as an issuer but is not trusted. The chain is thus
        // complete, responder 0, CA 1, root 2, and the fault lies at element 2.
        CertAddCertificateContextToStore(cas.get(), RevPki().Cert("root-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr);
        PolicyResult r = Judge("resp-delegated", {inter});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.status.dwError, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        EXPECT_EQ(r.status.lChainIndex, 0);
        EXPECT_EQ(r.status.lElementIndex, 2);
        // The responder's own verdicts are still given.
        EXPECT_EQ(r.authorized, std::vector<DWORD>{1});
    }
    // Must come after the block above, which needs the root untrusted; the blocks below need it
    // trusted so that only their own fault shows.
    AddRoot();
    {
        SCOPED_TRACE("issuer not found");
        // The root is trusted, but the CA between is in no store given to the build, so the chain
        // cannot get from the responder to it.
        auto empty = MemoryStore();
        auto chain = Chain(RevPki().Cert("resp-delegated").get(), trusting.get(), empty.get());
        PolicyResult r = Run(chain.get(), {inter});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.status.dwError, static_cast<DWORD>(CERT_E_CHAINING));
        // Without its issuer in the chain a delegated responder is not
        // known to be the CA's.
        EXPECT_EQ(r.authorized, std::vector<DWORD>{0});
    }
    {
        SCOPED_TRACE("broken signature");
        auto der = RevPki().Bytes("resp-delegated.der");
        // A certificate ends with its signature value, so a change this close to the end leaves
        // the names, key and lengths as they were. The certificate still parses and its issuer is
        // still found; only the signature check fails.
        der[der.size() - 5] ^= 0x5a;
        auto forged = FromDer(der);
        ASSERT_TRUE(forged);
        auto chain = Chain(forged.get(), trusting.get(), cas.get());
        PolicyResult r = Run(chain.get(), {inter});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.status.dwError, static_cast<DWORD>(TRUST_E_CERT_SIGNATURE));
        EXPECT_EQ(r.status.lElementIndex, 0);
    }
    if (RevPki().hasMd5()) {
        SCOPED_TRACE("MD5 signature");
        PolicyResult r = Judge("resp-md5", {inter});
        ASSERT_TRUE(r.ran);
        // A weak signature gets the same code from the policy as a broken one.
        EXPECT_EQ(r.status.dwError, static_cast<DWORD>(TRUST_E_CERT_SIGNATURE));
    }
    {
        SCOPED_TRACE("an expired responder is reported by the extra status only");
        PolicyResult r = Judge("resp-expired", {inter});
        EXPECT_EQ(r.status.dwError, 0u);
        EXPECT_EQ(r.ocsp.dwError, OCSP_RESPONDER_EXPIRED);
    }
}

TEST_F(ResponderPolicy, CallErrorsAndTheTable)
{
    AddRoot();
    auto chain = Chain(RevPki().Cert("resp-delegated").get(), trusting.get(), cas.get());
    const CertId interId("inter-ca");
    const OCSP_CERT_ID inter = interId.Get();

    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The extra parameter stays null for the first calls and is filled in further down, so the
    // order of the calls matters here.
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, nullptr};
    EXPECT_FALSE(CertVerifyCertificateChainPolicy("{00000000-0000-0000-0000-000000000000}", chain.get(), &para, &status));
    EXPECT_EQ(LastHr(), CRYPT_E_NOT_FOUND);
    // Policy identifiers may be small integers in place of a pointer, so the lookup must not read
    // this one as text.
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(reinterpret_cast<const char*>(1), chain.get(), &para, &status));
    EXPECT_EQ(LastHr(), CRYPT_E_NOT_FOUND);

    // The responder policy needs its own structures.
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain.get(), &para, &status));
    EXPECT_EQ(LastHr(), E_INVALIDARG);
    // Everything is valid except that ocspStatus has no array yet, while the count of 1 calls for
    // one.
    OCSP_RESPONDER_POLICY_PARA ocspPara{sizeof ocspPara, nullptr, 1, &inter};
    OCSP_RESPONDER_POLICY_STATUS ocspStatus{};
    ocspStatus.cbSize = sizeof ocspStatus;
    para.pvExtraPolicyPara = &ocspPara;
    status.pvExtraPolicyStatus = &ocspStatus;
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, chain.get(), &para, &status))
        << "a CertID but no authorization array";
    EXPECT_EQ(LastHr(), E_INVALIDARG);
    // The array is still missing here too, so this call has two reasons to give E_INVALIDARG.
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(OCSP_RESPONDER_CHAIN_POLICY, nullptr, &para, &status));
    EXPECT_EQ(LastHr(), E_INVALIDARG);

    // Installed policies are found by their identifier, and can go again.
    static int calls = 0;
    const char* id = "{11111111-2222-3333-4444-555555555555}";
    // A lambda without captures converts to the plain function pointer wanted here; calls is
    // static so that the lambda can count without capturing it.
    ASSERT_TRUE(CertInstallChainPolicy(id, [](const char*, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                              PCERT_CHAIN_POLICY_STATUS s) -> BOOL {
        ++calls;
        s->dwError = static_cast<DWORD>(TRUST_E_FAIL);
        return TRUE;
    }));
    CERT_CHAIN_POLICY_STATUS plain{};
    plain.cbSize = sizeof plain;
    // The result is TRUE although the policy reports TRUST_E_FAIL: the return value says that the
    // policy ran, and dwError holds its verdict.
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(id, chain.get(), nullptr, &plain));
    EXPECT_EQ(plain.dwError, static_cast<DWORD>(TRUST_E_FAIL));
    EXPECT_EQ(calls, 1);
    // A null function takes the entry out again, so the next lookup of the same identifier fails
    // as for one never installed.
    ASSERT_TRUE(CertInstallChainPolicy(id, nullptr));
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(id, chain.get(), nullptr, &plain));
    EXPECT_EQ(LastHr(), CRYPT_E_NOT_FOUND);
    // An empty identifier is refused even when the call would only remove something.
    EXPECT_FALSE(CertInstallChainPolicy("", nullptr));
}

}  // namespace

namespace {

// The requestor policy over chains built with the revocation flag the
// request's VerifyCertificate uses, the CRLs served by the PKI's loopback
// server.
class RequestorPolicy : public ResponderPolicy {
protected:
    HRESULT JudgeRequestor(const std::string& name, HCERTCHAINENGINE engine,
                           DWORD policyFlags = REQUESTOR_POLICY_REVOCATION_REQUIRED)
    {
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = sizeof chainPara;
        PCCERT_CHAIN_CONTEXT raw = nullptr;
        EXPECT_TRUE(CertGetCertificateChain(engine, RevPki().Cert(name).get(), nullptr, cas.get(), &chainPara,
                                            CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                                CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                                            nullptr, &raw));
        const UniqueChainContext chain(raw);
        CERT_CHAIN_POLICY_PARA para{sizeof para, policyFlags, nullptr};
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(REQUESTOR_CHAIN_POLICY, chain.get(), &para, &status));
        return static_cast<HRESULT>(status.dwError);
    }
};

TEST_F(RequestorPolicy, TrustTimesKeyUsageAndRevocation)
{
    AddRoot();
    struct Case {
        const char* name;
        DWORD flags;
        HRESULT verdict;
    } const cases[] = {
        {"leaf-good", REQUESTOR_POLICY_REVOCATION_REQUIRED, S_OK},
        {"leaf-revoked", REQUESTOR_POLICY_REVOCATION_REQUIRED, CRYPT_E_REVOKED},
        {"leaf-revoked", 0, CRYPT_E_REVOKED},
        // Under a CA revoked on the root's CRL.
        {"resp-under-revoked", REQUESTOR_POLICY_REVOCATION_REQUIRED, CRYPT_E_REVOKED},
        {"leaf-nocdp", REQUESTOR_POLICY_REVOCATION_REQUIRED, CRYPT_E_NO_REVOCATION_CHECK},
        {"leaf-offline", REQUESTOR_POLICY_REVOCATION_REQUIRED, CRYPT_E_NO_REVOCATION_CHECK},
        {"leaf-nocdp", 0, S_OK},
        {"resp-badku", REQUESTOR_POLICY_REVOCATION_REQUIRED, CERT_E_WRONG_USAGE},
        // The requestor's own validity counts: it signs now.
        {"resp-expired", 0, CERT_E_EXPIRED},
        {"resp-notyet", 0, CERT_E_EXPIRED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(c.verdict),
                  static_cast<std::uint32_t>(JudgeRequestor(c.name, trusting.get(), c.flags)))
            << c.name << " flags " << std::hex << c.flags;
    if (RevPki().hasMd5()) {
        EXPECT_EQ(TRUST_E_CERT_SIGNATURE, JudgeRequestor("resp-md5", trusting.get()));
    }
}

TEST_F(RequestorPolicy, AnUntrustedChainFetchesNoCrl)
{
    CertFlushRevocationCache();
    const int before = RevPki().http().Hits("/inter.crl") + RevPki().http().Hits("/root.crl");
    // The root known but not trusted: nothing vouches for the chain.
    CertAddCertificateContextToStore(cas.get(), RevPki().Cert("root-ca").get(), CERT_STORE_ADD_ALWAYS, nullptr);
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, JudgeRequestor("leaf-good", trusting.get()));
    EXPECT_EQ(before, RevPki().http().Hits("/inter.crl") + RevPki().http().Hits("/root.crl"));
}

}  // namespace
