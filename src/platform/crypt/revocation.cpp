// The CRL revocation provider behind CertVerifyRevocation.
//
// A certificate is judged by the first usable CRL found: one of the CRLs
// the caller's stores hold, else one from the process's cache or fetched
// from the certificate's distribution points. A CRL is usable for a
// certificate when its issuer is the certificate's issuer, its signature
// verifies with that issuer's key (allowed to sign CRLs, with a hash that
// still resists forgery), it is current at the time asked about, it is a
// complete CRL (no delta, no partition by reasons, not indirect) and its
// scope covers the certificate. Anything else is passed over, and the
// outcome tells apart "no CRL to be had" from "the sources could not be
// reached or only had stale CRLs". The first 8 http points are tried, each
// within the retrieval time-out and all within the deadline of the check;
// fetches of one URL are shared between the checks that want it at once,
// and a failed one is remembered for a while (crl_fetch.h).
#include <quorvex/platform/crypt_verify.h>

#include "platform/crypt/context.h"
#include "platform/crypt/crl.h"
#include "platform/crypt/crl_fetch.h"
#include "platform/crypt/store.h"
#include "platform/http/fetch.h"

#include "base/certificate.h"
#include "base/der.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Velkaro::Crypt {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Fetched CRLs are kept until their nextUpdate, but at most this long, so
// that revocations published since are seen within a day.
constexpr std::int64_t kCacheHorizon = 24 * 3600 * kTicksPerSecond;
constexpr std::size_t kCacheEntries = 64;
constexpr std::size_t kCacheBytes = 64u << 20;
constexpr DWORD kDefaultUrlTimeoutMs = 15000;
// Real certificates name one or two distribution points; a certificate
// naming hundreds must not decide how many hosts one check contacts.
constexpr std::size_t kPointsTried = 8;

// The CRL distribution points a certificate names as full-name URIs.
// Points restricted to some reasons or served by another CRL issuer are
// left out: only complete CRLs of the certificate's own issuer are used.
struct DistributionPoints {
    std::vector<std::string> uris;
};

DistributionPoints ReadDistributionPoints(const CertObject& cert)
{
    DistributionPoints out;
    const X509::CertExtension* ext = cert.fields().FindExtension("2.5.29.31");
    if (!ext)
        return out;
    try {
        DER::Reader points = DER::ReadSingle(ext->value);
        while (!points.empty()) {
            DER::Reader point = points.ReadSequence();
            DER::Input name, reasons, crlIssuer;
            const bool hasName = point.ReadOptional(DER::ContextConstructed(0), name);
            const bool partial = point.ReadOptional(DER::ContextPrimitive(1), reasons) ||
                                 point.ReadOptional(DER::ContextConstructed(2), crlIssuer);
            if (!hasName || partial)
                continue;
            DER::Reader choice(name);
            DER::Input fullName;
            if (!choice.ReadOptional(DER::ContextConstructed(0), fullName))
                continue;
            DER::Reader names(fullName);
            while (!names.empty()) {
                DER::Tag tag;
                DER::Input value = names.ReadAny(tag);
                if (tag == DER::ContextPrimitive(6))
                    out.uris.emplace_back(value.begin(), value.end());
            }
        }
    } catch (const CAtlException&) {
        // A malformed extension names nothing we could trust.
        out.uris.clear();
    }
    return out;
}

bool IsHttpUrl(const std::string& url)
{
    auto starts = [&](const char* p) {
        const std::string_view prefix(p);
        if (url.size() < prefix.size())
            return false;
        return std::equal(prefix.begin(), prefix.end(), url.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    return starts("http://") || starts("https://");
}

enum class Use { Good, Revoked, Stale, Unusable };

struct Judgement {
    Use use = Use::Unusable;
    DWORD reason = 0;
    std::int64_t thisUpdate = 0;
};

// The serial number in the form OpenSSL's CRL entries hold it (magnitude,
// and the sign in the type), as its decoder makes it from the same INTEGER
// contents, so that its CRL lookup compares like with like: the sign goes
// with it, and a negative serial (some CAs issue them) is not taken for the
// positive one with the same magnitude bytes. Made without allocating for a
// positive serial: it views the certificate's own bytes, which must outlive
// it. The contents are minimal two's complement, as our parser requires.
class CrlSerial {
public:
    explicit CrlSerial(DER::Input contents)
    {
        if (contents.empty())
            return;
        m_valid = true;
        if (!(contents[0] & 0x80)) {
            // A leading zero octet is there for the sign only.
            if (contents.size() > 1 && contents[0] == 0)
                contents = contents.subspan(1);
            Set(V_ASN1_INTEGER, contents);
            return;
        }
        // The magnitude of a negative number: its two's complement.
        m_magnitude.assign(contents.begin(), contents.end());
        unsigned carry = 1;
        for (std::size_t i = m_magnitude.size(); i-- > 0;) {
            const unsigned v = static_cast<BYTE>(~m_magnitude[i]) + carry;
            m_magnitude[i] = static_cast<BYTE>(v);
            carry = v >> 8;
        }
        DER::Input magnitude(m_magnitude);
        if (magnitude.size() > 1 && magnitude[0] == 0)
            magnitude = magnitude.subspan(1);
        Set(V_ASN1_NEG_INTEGER, magnitude);
    }
    CrlSerial(const CrlSerial&) = delete;
    CrlSerial& operator=(const CrlSerial&) = delete;

    bool valid() const noexcept { return m_valid; }
    const ASN1_INTEGER* get() const noexcept { return &m_integer; }

private:
    void Set(int type, DER::Input bytes) noexcept
    {
        m_integer.type = type;
        m_integer.length = static_cast<int>(bytes.size());
        m_integer.data = const_cast<BYTE*>(bytes.data());  // only read
    }

    std::vector<BYTE> m_magnitude;
    ASN1_INTEGER m_integer{};
    bool m_valid = false;
};

// A CA as a CRL's scope counts it: one whose basic constraints say so, read
// whole (what cannot be read proves nothing).
bool IsCA(const BasicConstraints& bc) { return bc.present && !bc.malformed && bc.isCA; }

struct Subject {
    Subject(const CertObject* c, const CertObject* i, std::int64_t t, std::optional<std::int64_t> f)
        : cert(c), issuer(i), serial(c->fields().serialNumber), isCA(IsCA(c->chainFacts().basicConstraints)),
          issuerSignsCrls(i->chainFacts().keyUsage.Allows(kKeyUsageCrlSign)), time(t), freshness(f)
    {
    }

    const CertObject* cert;
    const CertObject* issuer;
    CrlSerial serial;
    bool isCA;
    bool issuerSignsCrls;  // no key usage, or one with cRLSign
    std::int64_t time;
    std::optional<std::int64_t> freshness;  // ticks

    // Read when first needed: a CRL the caller holds usually decides
    // before any distribution point matters.
    const DistributionPoints& points() const
    {
        if (!m_points)
            m_points = ReadDistributionPoints(*cert);
        return *m_points;
    }

private:
    mutable std::optional<DistributionPoints> m_points;
};

// Whether the CRL's issuing distribution point lets it speak for the
// certificate.
bool ScopeCovers(X509_CRL* crl, const Subject& s)
{
    int critical = 0;
    auto* idp = static_cast<ISSUING_DIST_POINT*>(
        X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &critical, nullptr));
    if (!idp)
        return critical == -1;  // -1: absent; -2 or a failed decode: do not trust it
    bool ok = !idp->onlysomereasons && !idp->indirectCRL && !idp->onlyattr;
    if (idp->onlyuser && s.isCA)
        ok = false;
    if (idp->onlyCA && !s.isCA)
        ok = false;
    if (ok && idp->distpoint && idp->distpoint->type == 0) {
        // A partitioned CRL: one of its names must be a distribution point
        // of the certificate.
        bool named = false;
        GENERAL_NAMES* names = idp->distpoint->name.fullname;
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !named; ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
            const std::string text(reinterpret_cast<const char*>(uri->data), static_cast<size_t>(uri->length));
            named = std::find(s.points().uris.begin(), s.points().uris.end(), text) != s.points().uris.end();
        }
        ok = named;
    } else if (ok && idp->distpoint) {
        ok = false;  // a name relative to the issuer: not matched here
    }
    ISSUING_DIST_POINT_free(idp);
    return ok;
}

bool OnlyKnownCriticalExtensions(const X509_CRL* crl)
{
    for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
        X509_EXTENSION* ext = X509_CRL_get_ext(crl, i);
        if (!X509_EXTENSION_get_critical(ext))
            continue;
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid != NID_crl_number && nid != NID_issuing_distribution_point && nid != NID_authority_key_identifier)
            return false;
    }
    return true;
}

// What the CRL says of itself. A delta CRL alone says nothing about what
// its base lists.
bool UsableOnItsOwn(X509_CRL* crl)
{
    return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) < 0 && OnlyKnownCriticalExtensions(crl);
}

Judgement Judge(const CrlObject& crlObject, const Subject& s)
{
    Judgement j;
    X509_CRL* crl = crlObject.crl();
    if (!SameBytes(crlObject.issuerName(), s.cert->fields().issuer))
        return j;
    if (!s.issuerSignsCrls)
        return j;
    if (!crlObject.UsableOnItsOwn(&UsableOnItsOwn) || !ScopeCovers(crl, s) || !crlObject.SignedBy(*s.issuer))
        return j;

    j.thisUpdate = crlObject.thisUpdate();
    if (crlObject.thisUpdate() > s.time || (crlObject.nextUpdate() && crlObject.nextUpdate() < s.time) ||
        (s.freshness && s.time - crlObject.thisUpdate() > *s.freshness)) {
        j.use = Use::Stale;
        return j;
    }
    X509_REVOKED* entry = nullptr;
    // OpenSSL answers 2 for an entry whose reason is removeFromCRL, which
    // belongs in delta CRLs only: a complete CRL that lists a certificate
    // so still lists it, and the reason goes back as given.
    const int listed = X509_CRL_get0_by_serial(crl, &entry, s.serial.get());
    if ((listed == 1 || listed == 2) && entry) {
        j.use = Use::Revoked;
        int critical = 0;
        if (auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr))) {
            const long r = ASN1_ENUMERATED_get(reason);
            j.reason = r >= 0 && r <= 10 ? static_cast<DWORD>(r) : CRL_REASON_UNSPECIFIED;
            ASN1_ENUMERATED_free(reason);
        }
        return j;
    }
    j.use = Use::Good;
    return j;
}

// Fetched CRLs by URL, for every thread of the process.
class CrlCache {
public:
    CrlRef Find(const std::string& url, std::int64_t now)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(url);
        if (it == m_entries.end())
            return {};
        if (it->second.expires <= now) {
            Drop(it);
            return {};
        }
        it->second.used = ++m_clock;
        return it->second.crl;
    }
    void Put(const std::string& url, const CrlRef& crl, std::int64_t now)
    {
        const std::size_t size = crl->der().size();
        if (size > kCacheBytes / 4)
            return;
        std::int64_t expires = now + kCacheHorizon;
        if (crl->nextUpdate())
            expires = std::min(expires, crl->nextUpdate());
        if (expires <= now)
            return;
        std::lock_guard lock(m_mutex);
        if (auto it = m_entries.find(url); it != m_entries.end())
            Drop(it);
        while (!m_entries.empty() && (m_entries.size() >= kCacheEntries || m_bytes + size > kCacheBytes)) {
            auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            Drop(oldest);
        }
        m_entries.emplace(url, Entry{crl, expires, ++m_clock});
        m_bytes += size;
    }
    void Forget(const std::string& url)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_entries.find(url); it != m_entries.end())
            Drop(it);
    }
    void Flush()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        m_bytes = 0;
    }

private:
    struct Entry {
        CrlRef crl;
        std::int64_t expires;
        std::uint64_t used;
    };
    void Drop(std::map<std::string, Entry>::iterator it)
    {
        m_bytes -= it->second.crl->der().size();
        m_entries.erase(it);
    }

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::size_t m_bytes = 0;
    std::uint64_t m_clock = 0;
};

CrlCache& Cache()
{
    static CrlCache cache;
    return cache;
}

struct Outcome {
    HRESULT hr = CRYPT_E_NO_REVOCATION_CHECK;
    DWORD reason = 0;
    std::int64_t thisUpdate = 0;
    bool decided = false;
};

class Checker {
public:
    Checker(const CERT_REVOCATION_PARA* para, DWORD flags) : m_flags(flags)
    {
        if (para) {
            for (DWORD i = 0; i < para->cCertStore; ++i)
                if (para->rgCertStore[i])
                    m_stores.push_back(StoreRef::Share(para->rgCertStore[i]));
            if (para->hCrlStore)
                m_crlStores.push_back(StoreRef::Share(para->hCrlStore));
            m_issuer = para->pIssuerCert;
            m_time = para->pftTimeToUse ? Ticks(*para->pftTimeToUse) : NowTicks();
            const auto has = [&](std::size_t end) { return para->cbSize >= end; };
            if (has(offsetof(CERT_REVOCATION_PARA, dwUrlRetrievalTimeout) + sizeof(DWORD)) &&
                para->dwUrlRetrievalTimeout)
                m_timeoutMs = para->dwUrlRetrievalTimeout;
            if (has(offsetof(CERT_REVOCATION_PARA, dwFreshnessTime) + sizeof(DWORD)) && para->fCheckFreshnessTime)
                m_freshness = static_cast<std::int64_t>(para->dwFreshnessTime) * kTicksPerSecond;
        } else {
            m_time = NowTicks();
        }
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    }

    Outcome Check(const CertObject& cert)
    {
        Outcome out;
        CertRef issuer = FindIssuer(cert);
        if (!issuer)
            return out;
        Subject s{&cert, issuer.get(), m_time, m_freshness};
        if (!s.serial.valid())
            return out;

        bool unavailable = false;  // a source failed or had only stale CRLs
        auto tryHeld = [&](const std::vector<StoreRef>& stores) {
            std::vector<CrlRef> held;
            for (const auto& store : stores)
                store->CollectCrls(held);
            for (const auto& crl : held) {
                Judgement j = Judge(*crl, s);
                if (Decide(j, out))
                    return true;
                unavailable |= j.use == Use::Stale;
            }
            return false;
        };
        if (tryHeld(m_crlStores) || tryHeld(m_stores))
            return out;

        // The first http points in their order are the ones tried, from
        // the cache or over the network.
        std::vector<const std::string*> urls;
        for (const auto& url : s.points().uris)
            if (urls.size() < kPointsTried && IsHttpUrl(url))
                urls.push_back(&url);

        const std::int64_t now = NowTicks();
        for (const std::string* url : urls) {
            if (CrlRef cached = Cache().Find(*url, now)) {
                Judgement j = Judge(*cached, s);
                if (Decide(j, out))
                    return out;
                Cache().Forget(*url);
            }
        }

        // CRLs an administrator put into the current user's "CA" store count
        // like the caller's; the folder is read only when nothing closer
        // decided (a missing folder is an empty store).
        if (!m_userCa) {
            try {
                m_userCa = OpenSystemStore(L"CA", CERT_STORE_READONLY_FLAG);
            } catch (const CAtlException&) {
                m_userCa = StoreRef::Adopt(new MemoryStore(true));  // no home folder: nothing there
            }
        }
        if (tryHeld({m_userCa}))
            return out;

        for (const std::string* url : urls) {
            if (m_flags & CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION) {
                unavailable = true;
                continue;
            }
            // Each point has the retrieval time-out, or what is left of it
            // for all of them; never beyond the deadline of the whole check.
            const auto start = std::chrono::steady_clock::now();
            auto until = start + std::chrono::milliseconds(m_timeoutMs);
            if (m_flags & CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG)
                until = m_deadline;
            if (const Http::FetchRoute* route = Http::CurrentFetchRoute(); route && route->deadline)
                until = std::min(until, *route->deadline);
            if (until <= start) {
                unavailable = true;
                break;
            }
            FetchedCrls fetched = FetchCrls(*url, until);
            if (fetched.status != Http::FetchStatus::Ok) {
                unavailable |= fetched.status != Http::FetchStatus::BadUrl;
                continue;
            }
            if (fetched.crls.empty())
                continue;
            Judgement j = Judge(*fetched.crls.front(), s);
            if (Decide(j, out)) {
                Cache().Put(*url, fetched.crls.front(), now);
                return out;
            }
            unavailable |= j.use == Use::Stale;
        }
        out.hr = unavailable ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK;
        return out;
    }

private:
    static bool Decide(const Judgement& j, Outcome& out)
    {
        if (j.use != Use::Good && j.use != Use::Revoked)
            return false;
        out.decided = true;
        out.hr = j.use == Use::Revoked ? CRYPT_E_REVOKED : S_OK;
        out.reason = j.reason;
        out.thisUpdate = j.thisUpdate;
        return true;
    }

    // The given issuer, else a certificate of the stores whose subject is
    // the certificate's issuer and whose key verifies its signature.
    CertRef FindIssuer(const CertObject& cert) const
    {
        if (m_issuer)
            return CertRef::Share(m_issuer);
        for (const auto& store : m_stores)
            for (const auto& candidate : store->Snapshot())
                if (SameBytes(candidate->fields().subject, cert.fields().issuer) && VerifySignedBy(cert, *candidate))
                    return candidate;
        return {};
    }

    DWORD m_flags;
    std::vector<StoreRef> m_stores, m_crlStores;
    StoreRef m_userCa;
    PCCERT_CONTEXT m_issuer = nullptr;
    std::int64_t m_time = 0;
    DWORD m_timeoutMs = kDefaultUrlTimeoutMs;
    std::optional<std::int64_t> m_freshness;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace
}  // namespace Velkaro::Crypt

namespace Velkaro {

BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext, void* rgpvContext[], DWORD dwFlags,
                          PCERT_REVOCATION_PARA pRevPara, PCERT_REVOCATION_STATUS pRevStatus)
{
    constexpr DWORD kStatusBase = offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime);
    if (!pRevStatus || pRevStatus->cbSize < kStatusBase || !(dwEncodingType & X509_ASN_ENCODING) ||
        dwRevType != CERT_CONTEXT_REVOCATION_TYPE || (cContext && !rgpvContext) ||
        (pRevPara && (pRevPara->cbSize < CERT_REVOCATION_PARA_BASE_SIZE ||
                      (pRevPara->cCertStore && !pRevPara->rgCertStore))))
        return Crypt::FailWith(E_INVALIDARG, FALSE);
    const bool hasFreshness = pRevStatus->cbSize >= sizeof(CERT_REVOCATION_STATUS);
    pRevStatus->dwIndex = 0;
    pRevStatus->dwError = 0;
    pRevStatus->dwReason = 0;
    if (hasFreshness) {
        pRevStatus->fHasFreshnessTime = FALSE;
        pRevStatus->dwFreshnessTime = 0;
    }
    return Crypt::Guarded(FALSE, [&]() -> BOOL {
        Crypt::Checker checker(pRevPara, dwFlags);
        for (DWORD i = 0; i < cContext; ++i) {
            auto* cert = static_cast<PCCERT_CONTEXT>(rgpvContext[i]);
            if (!cert)
                return Crypt::FailWith(E_INVALIDARG, FALSE);
            Crypt::Outcome out = checker.Check(*Crypt::CertObject::From(cert));
            if (hasFreshness && out.decided) {
                pRevStatus->fHasFreshnessTime = TRUE;
                const std::int64_t age = (Crypt::NowTicks() - out.thisUpdate) / Crypt::kTicksPerSecond;
                pRevStatus->dwFreshnessTime = age < 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(age, 0xFFFFFFFF));
            }
            if (out.hr != S_OK) {
                pRevStatus->dwIndex = i;
                pRevStatus->dwError = static_cast<DWORD>(out.hr);
                pRevStatus->dwReason = out.reason;
                return Crypt::FailWith(out.hr, FALSE);
            }
        }
        return TRUE;
    });
}

void CertFlushRevocationCache()
{
    Crypt::Cache().Flush();
    Crypt::ForgetCrlFetchFailures();
}

}  // namespace Velkaro
