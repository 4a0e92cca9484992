// The chain engine: finds a certificate's issuers in the stores, picks the
// best path to a root, and reports for every element what holds and what
// does not. Every signature is verified with OpenSSL; nothing is trusted
// because of where it was found, except the trust anchors themselves.
#include "platform/crypt/store.h"

#include "base/der.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace Velkaro::Crypt {

namespace {

// Paths longer than this are not followed further: no real hierarchy is
// that deep, and it bounds the work a crafted store can cause.
constexpr std::size_t kMaxDepth = 16;
// How many candidate issuers one chain build may try in all.
constexpr int kSearchBudget = 256;

std::string_view Key(std::span<const BYTE> b) noexcept
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---------------------------------------------------------------------------
// What a certificate's extensions say, for chain building.

struct AuthorityKeyId {
    bool present = false;
    DER::Input keyId;          // empty when absent
    DER::Input issuerName;     // the first directoryName, empty when absent
    DER::Input serial;         // empty when absent
};

struct ChainFacts {
    bool malformed = false;          // a known extension does not decode
    bool unsupportedCritical = false;
    bool hasBasicConstraints = false;
    bool isCA = false;
    int pathLen = -1;                // -1: no limit
    bool hasKeyUsage = false;
    bool keyCertSign = false;
    bool hasEku = false;
    std::vector<std::string> eku;
    AuthorityKeyId aki;
};

bool KnownExtension(const X509::CertExtension& e)
{
    // Name constraints are not enforced here, so a critical one must not
    // pass as understood.
    static const char* known[] = {
        "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.31", "2.5.29.32",
        "2.5.29.33", "2.5.29.35", "2.5.29.36", "2.5.29.37", "2.5.29.46", "2.5.29.54", "1.3.6.1.5.5.7.1.1",
        "1.3.6.1.5.5.7.1.11", "1.3.6.1.5.5.7.48.1.5",
    };
    return std::any_of(std::begin(known), std::end(known), [&](const char* oid) { return X509::OidIs(e.oid, oid); });
}

ChainFacts ReadFacts(const CertObject& c)
{
    ChainFacts f;
    for (const auto& e : c.fields().extensions) {
        if (e.critical && !KnownExtension(e))
            f.unsupportedCritical = true;
        try {
            if (X509::OidIs(e.oid, "2.5.29.19")) {
                f.hasBasicConstraints = true;
                DER::Reader bc = DER::ReadSingle(e.value);
                if (bc.Peek(DER::kBoolean))
                    f.isCA = bc.ReadBoolean();
                if (bc.Peek(DER::kInteger)) {
                    auto n = bc.ReadUint64();
                    f.pathLen = n > 1000 ? 1000 : static_cast<int>(n);
                }
                bc.ExpectEnd();
            } else if (X509::OidIs(e.oid, "2.5.29.15")) {
                f.hasKeyUsage = true;
                DER::Reader r(e.value);
                unsigned unused = 0;
                auto bits = r.ReadBitString(DER::kBitString, &unused);
                r.ExpectEnd();
                f.keyCertSign = !bits.empty() && (bits[0] & 0x04) != 0;
            } else if (X509::OidIs(e.oid, "2.5.29.37")) {
                f.hasEku = true;
                DER::Reader list = DER::ReadSingle(e.value);
                while (!list.empty())
                    f.eku.push_back(list.ReadOid());
            } else if (X509::OidIs(e.oid, "2.5.29.35")) {
                DER::Reader aki = DER::ReadSingle(e.value);
                f.aki.present = true;
                DER::Input v;
                if (aki.ReadOptional(DER::ContextPrimitive(0), v))
                    f.aki.keyId = v;
                if (aki.ReadOptional(DER::ContextConstructed(1), v)) {
                    DER::Reader names(v);
                    while (!names.empty()) {
                        DER::Tag tag;
                        DER::Input inner = names.ReadAny(tag);
                        if (tag == DER::ContextConstructed(4) && f.aki.issuerName.empty()) {
                            DER::Reader dn(inner);
                            DER::Tag t;
                            DER::Input tlv;
                            dn.ReadAny(t, &tlv);
                            f.aki.issuerName = tlv;
                        }
                    }
                }
                if (aki.ReadOptional(DER::ContextPrimitive(2), v))
                    f.aki.serial = v;
                aki.ExpectEnd();
            }
        } catch (const CAtlException&) {
            f.malformed = true;
        }
    }
    return f;
}

// How well `issuer` fits the authority key identifier of `subject`.
enum class Fit { Mismatch = 0, NameOnly = 1, Key = 2, Exact = 3 };

Fit IssuerFit(const ChainFacts& subjectFacts, const CertObject& issuer)
{
    const auto& aki = subjectFacts.aki;
    if (!aki.present)
        return Fit::NameOnly;
    if (!aki.issuerName.empty() && !aki.serial.empty()) {
        return SameBytes(aki.issuerName, issuer.fields().issuer) && SameBytes(aki.serial, issuer.fields().serialNumber)
                   ? Fit::Exact
                   : Fit::Mismatch;
    }
    if (!aki.keyId.empty())
        return SameBytes(aki.keyId, issuer.keyIdentifier()) ? Fit::Key : Fit::Mismatch;
    return Fit::NameOnly;
}

DWORD FitInfo(Fit fit)
{
    switch (fit) {
    case Fit::Exact: return CERT_TRUST_HAS_EXACT_MATCH_ISSUER;
    case Fit::Key: return CERT_TRUST_HAS_KEY_MATCH_ISSUER;
    default: return CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    }
}

// ---------------------------------------------------------------------------
// Engines.

class Engine {
public:
    std::vector<StoreRef> additional;
    StoreRef exclusiveRoot;
    StoreRef additionalRoot;

    static Engine* From(HCERTCHAINENGINE h) noexcept { return reinterpret_cast<Engine*>(h); }
    HCERTCHAINENGINE Handle() noexcept { return reinterpret_cast<HCERTCHAINENGINE>(this); }
    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    std::atomic<long> m_refs{1};
};

struct EngineRef {
    Engine* p = nullptr;
    EngineRef() = default;
    explicit EngineRef(Engine* e) : p(e)
    {
        if (p)
            p->AddRef();
    }
    EngineRef(const EngineRef&) = delete;
    EngineRef& operator=(const EngineRef&) = delete;
    ~EngineRef()
    {
        if (p)
            p->Release();
    }
};

std::mutex g_defaultEngineMutex;
Engine* g_defaultEngine = nullptr;  // null: the built-in default

// ---------------------------------------------------------------------------
// The certificates a build may use.

struct Candidate {
    CertRef cert;
    bool trusted = false;
};

// The stores' certificates as they were when the build started. Issuers are
// found by scanning: a comparison of name lengths rules out nearly every
// certificate at once, which is cheaper than indexing the system's hundred
// and more anchors for every build.
class Pool {
public:
    void AddSource(std::vector<CertRef> certs, bool trusted) { m_sources.push_back({std::move(certs), trusted}); }

    bool Trusted(const CertObject& c) const
    {
        for (const auto& s : m_sources)
            if (s.trusted)
                for (const auto& x : s.certs)
                    if (x.get() == &c || (x->cbCertEncoded == c.cbCertEncoded && SameBytes(x->der(), c.der())))
                        return true;
        return false;
    }

    // The certificates whose subject is `c`'s issuer name, each (by SHA-1)
    // once, in store order.
    std::vector<Candidate> Issuers(const CertObject& c) const
    {
        std::vector<Candidate> out;
        const auto issuer = c.fields().issuer;
        for (const auto& s : m_sources)
            for (const auto& x : s.certs) {
                if (!SameBytes(x->fields().subject, issuer))
                    continue;
                auto same = std::find_if(out.begin(), out.end(),
                                         [&](const Candidate& o) { return o.cert->sha1() == x->sha1(); });
                if (same != out.end())
                    same->trusted = same->trusted || s.trusted;
                else
                    out.push_back({x, s.trusted});
            }
        return out;
    }

private:
    struct Source {
        std::vector<CertRef> certs;
        bool trusted;
    };
    std::vector<Source> m_sources;
};

// ---------------------------------------------------------------------------
// Judging one path.

enum class PathEnd { Root, Partial, Cyclic };

struct Judged {
    std::vector<CERT_TRUST_STATUS> elements;
    CERT_TRUST_STATUS chain{};
};

class Builder {
public:
    Builder(const Pool& pool, std::int64_t time, DWORD flags, const CERT_CHAIN_PARA* para)
        : m_pool(pool), m_time(time), m_flags(flags)
    {
        if (para && para->RequestedUsage.Usage.cUsageIdentifier > 0 &&
            para->RequestedUsage.Usage.rgpszUsageIdentifier) {
            m_usageAnd = para->RequestedUsage.dwType == USAGE_MATCH_TYPE_AND;
            for (DWORD i = 0; i < para->RequestedUsage.Usage.cUsageIdentifier; ++i)
                if (const char* oid = para->RequestedUsage.Usage.rgpszUsageIdentifier[i])
                    m_usage.emplace_back(oid);
        }
    }

    void Run(const CertRef& end)
    {
        std::vector<CertRef> path{end};
        std::unordered_set<std::string_view> inPath{Key(end->sha1())};
        Search(path, inPath);
    }

    const std::vector<CertRef>& bestPath() const { return m_bestPath; }
    const Judged& bestJudged() const { return m_bestJudged; }

private:
    const ChainFacts& Facts(const CertObject& c)
    {
        auto it = m_facts.find(&c);
        if (it == m_facts.end())
            it = m_facts.emplace(&c, ReadFacts(c)).first;
        return it->second;
    }

    bool Signed(const CertObject& subject, const CertObject& issuer)
    {
        auto key = std::make_pair(&subject, &issuer);
        auto it = m_signatures.find(key);
        if (it == m_signatures.end())
            it = m_signatures.emplace(key, VerifySignedBy(subject, issuer)).first;
        return it->second;
    }

    bool SelfSigned(const CertObject& c)
    {
        if (!SameBytes(c.fields().subject, c.fields().issuer))
            return false;
        // A self-issued certificate whose authority key is another key is a
        // CA's key rollover certificate, not a root.
        return IssuerFit(Facts(c), c) != Fit::Mismatch;
    }

    bool TimeValid(const CertObject& c) const
    {
        return m_time >= c.fields().notBefore && m_time <= c.fields().notAfter;
    }

    bool UsageAllowed(const ChainFacts& f) const
    {
        if (m_usage.empty() || !f.hasEku)
            return true;
        auto has = [&](const std::string& oid) {
            return std::find(f.eku.begin(), f.eku.end(), oid) != f.eku.end() ||
                   std::find(f.eku.begin(), f.eku.end(), "2.5.29.37.0") != f.eku.end();
        };
        return m_usageAnd ? std::all_of(m_usage.begin(), m_usage.end(), has)
                          : std::any_of(m_usage.begin(), m_usage.end(), has);
    }

    DWORD RevocationBits(std::size_t i, std::size_t n, PathEnd end) const
    {
        const bool isRoot = i + 1 == n && end == PathEnd::Root;
        const bool checked = ((m_flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) && i == 0) ||
                             (m_flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) ||
                             ((m_flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) && !isRoot);
        // No revocation source is consulted yet: say so rather than claim
        // the certificate is not revoked.
        return checked ? CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION : 0;
    }

    Judged Judge(const std::vector<CertRef>& path, PathEnd end)
    {
        Judged j;
        const std::size_t n = path.size();
        j.elements.resize(n);
        bool allPreferred = true;
        for (std::size_t i = 0; i < n; ++i) {
            const CertObject& c = *path[i];
            const ChainFacts& f = Facts(c);
            DWORD err = 0, info = 0;
            if (!TimeValid(c))
                err |= CERT_TRUST_IS_NOT_TIME_VALID;
            if (f.malformed)
                err |= CERT_TRUST_INVALID_EXTENSION;
            if (f.unsupportedCritical)
                err |= CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
            if (!UsageAllowed(f))
                err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            if (i >= 1) {
                // An issuer must be a CA (a v1 certificate, which cannot say,
                // counts as one) and allow the certificates below it.
                bool ca = f.hasBasicConstraints ? f.isCA : c.fields().version == 0;
                const int below = static_cast<int>(i) - 1;
                if (!ca || (f.pathLen >= 0 && below > f.pathLen))
                    err |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
                if (f.hasKeyUsage && !f.keyCertSign)
                    err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            }
            if (i + 1 < n) {
                const CertObject& issuer = *path[i + 1];
                if (!Signed(c, issuer))
                    err |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                info |= FitInfo(IssuerFit(f, issuer)) | CERT_TRUST_HAS_PREFERRED_ISSUER;
            } else if (end == PathEnd::Root) {
                info |= FitInfo(IssuerFit(f, c)) | CERT_TRUST_IS_SELF_SIGNED;
                if (!Signed(c, c))
                    err |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                if (m_pool.Trusted(c))
                    info |= CERT_TRUST_HAS_PREFERRED_ISSUER;
                else
                    err |= CERT_TRUST_IS_UNTRUSTED_ROOT;
            }
            err |= RevocationBits(i, n, end);
            if ((info & CERT_TRUST_HAS_PREFERRED_ISSUER) == 0)
                allPreferred = false;
            j.elements[i] = {err, info};
            j.chain.dwErrorStatus |= err;
        }
        if (end == PathEnd::Partial)
            j.chain.dwErrorStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
        if (end == PathEnd::Cyclic)
            j.chain.dwErrorStatus |= CERT_TRUST_IS_CYCLIC;
        j.chain.dwInfoStatus = allPreferred ? CERT_TRUST_HAS_PREFERRED_ISSUER : 0;
        return j;
    }

    // Lower is better: a bad signature outweighs everything, then an
    // incomplete path, an untrusted root, invalid times, the other errors,
    // and last the length.
    static std::uint32_t Penalty(const Judged& j, std::size_t length)
    {
        const DWORD e = j.chain.dwErrorStatus;
        std::uint32_t p = 0;
        if (e & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
            p |= 1u << 24;
        if (e & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC))
            p |= 1u << 20;
        if (e & CERT_TRUST_IS_UNTRUSTED_ROOT)
            p |= 1u << 16;
        if (e & CERT_TRUST_IS_NOT_TIME_VALID)
            p |= 1u << 12;
        const DWORD others = e & ~(CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_PARTIAL_CHAIN |
                                   CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID |
                                   CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (others)
            p |= 1u << 8;
        return p | static_cast<std::uint32_t>(std::min<std::size_t>(length, 255));
    }

    void Consider(const std::vector<CertRef>& path, PathEnd end)
    {
        Judged j = Judge(path, end);
        std::uint32_t p = Penalty(j, path.size());
        if (m_bestPath.empty() || p < m_bestPenalty) {
            m_bestPath = path;
            m_bestJudged = std::move(j);
            m_bestPenalty = p;
        }
    }

    bool Perfect() const { return !m_bestPath.empty() && (m_bestPenalty >> 8) == 0; }

    void Search(std::vector<CertRef>& path, std::unordered_set<std::string_view>& inPath)
    {
        const CertObject& last = *path.back();
        if (SelfSigned(last)) {
            Consider(path, PathEnd::Root);
            return;
        }
        if (path.size() >= kMaxDepth) {
            Consider(path, PathEnd::Partial);
            return;
        }
        bool loops = false;
        struct Option {
            Candidate c;
            int rank;
        };
        std::vector<Option> options;
        const ChainFacts& facts = Facts(last);
        for (Candidate& c : m_pool.Issuers(last)) {
            if (inPath.count(Key(c.cert->sha1()))) {
                loops = true;
                continue;
            }
            int rank = (Signed(last, *c.cert) ? 8 : 0) + static_cast<int>(IssuerFit(facts, *c.cert)) * 2 +
                       (TimeValid(*c.cert) ? 1 : 0);
            options.push_back({std::move(c), rank});
        }
        if (options.empty()) {
            Consider(path, loops ? PathEnd::Cyclic : PathEnd::Partial);
            return;
        }
        std::stable_sort(options.begin(), options.end(),
                         [](const Option& a, const Option& b) { return a.rank > b.rank; });
        for (const Option& o : options) {
            if (m_budget <= 0 || Perfect())
                return;
            --m_budget;
            path.push_back(o.c.cert);
            auto key = Key(o.c.cert->sha1());
            inPath.insert(key);
            Search(path, inPath);
            inPath.erase(key);
            path.pop_back();
        }
    }

    const Pool& m_pool;
    std::int64_t m_time;
    DWORD m_flags;
    std::vector<std::string> m_usage;
    bool m_usageAnd = true;
    int m_budget = kSearchBudget;

    std::map<const CertObject*, ChainFacts> m_facts;
    std::map<std::pair<const CertObject*, const CertObject*>, bool> m_signatures;

    std::vector<CertRef> m_bestPath;
    Judged m_bestJudged;
    std::uint32_t m_bestPenalty = 0;
};

// ---------------------------------------------------------------------------
// The chain context handed out.

class ChainObject final : public CERT_CHAIN_CONTEXT {
public:
    ChainObject(std::vector<CertRef> certs, const Judged& judged) : m_certs(std::move(certs))
    {
        m_elements.resize(m_certs.size());
        for (std::size_t i = 0; i < m_certs.size(); ++i) {
            CERT_CHAIN_ELEMENT& e = m_elements[i];
            std::memset(&e, 0, sizeof e);
            e.cbSize = sizeof e;
            e.pCertContext = m_certs[i].context();
            e.TrustStatus = judged.elements[i];
        }
        for (auto& e : m_elements)
            m_elementPtrs.push_back(&e);
        std::memset(&m_simple, 0, sizeof m_simple);
        m_simple.cbSize = sizeof m_simple;
        m_simple.TrustStatus = judged.chain;
        m_simple.cElement = static_cast<DWORD>(m_elements.size());
        m_simple.rgpElement = m_elementPtrs.data();
        m_simplePtr = &m_simple;

        CERT_CHAIN_CONTEXT& self = *this;
        std::memset(&self, 0, sizeof self);
        cbSize = sizeof(CERT_CHAIN_CONTEXT);
        TrustStatus = judged.chain;
        cChain = 1;
        rgpChain = &m_simplePtr;
    }
    ChainObject(const ChainObject&) = delete;
    ChainObject& operator=(const ChainObject&) = delete;

    static ChainObject* From(PCCERT_CHAIN_CONTEXT p) noexcept
    {
        return static_cast<ChainObject*>(const_cast<CERT_CHAIN_CONTEXT*>(p));
    }
    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    std::atomic<long> m_refs{1};
    std::vector<CertRef> m_certs;
    std::vector<CERT_CHAIN_ELEMENT> m_elements;
    std::vector<CERT_CHAIN_ELEMENT*> m_elementPtrs;
    CERT_SIMPLE_CHAIN m_simple;
    CERT_SIMPLE_CHAIN* m_simplePtr = nullptr;
};

StoreRef OpenForChain(const wchar_t* name)
{
    try {
        return OpenSystemStore(name, CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG);
    } catch (const CAtlException&) {
        // A store the user does not have gives no issuers.
        return {};
    }
}

PCCERT_CHAIN_CONTEXT BuildChain(Engine* engine, PCCERT_CONTEXT cert, const FILETIME* time, HCERTSTORE extra,
                                const CERT_CHAIN_PARA* para, DWORD flags)
{
    Pool pool;
    std::vector<std::pair<StoreRef, bool>> sources;
    sources.emplace_back(StoreRef::Share(extra), false);
    if (engine)
        for (const auto& s : engine->additional)
            sources.emplace_back(s, false);
    if (engine && engine->additionalRoot)
        sources.emplace_back(engine->additionalRoot, true);
    if (engine && engine->exclusiveRoot)
        sources.emplace_back(engine->exclusiveRoot, true);
    else
        sources.emplace_back(OpenForChain(L"ROOT"), true);
    sources.emplace_back(OpenForChain(L"CA"), false);
    sources.emplace_back(OpenForChain(L"MY"), false);

    for (const auto& [store, trusted] : sources)
        if (store)
            pool.AddSource(store->Snapshot(), trusted);

    std::int64_t when = time ? Ticks(*time) : NowTicks();
    Builder builder(pool, when, flags, para);
    builder.Run(CertRef::Share(cert));
    return new ChainObject(builder.bestPath(), builder.bestJudged());
}

}  // namespace

}  // namespace Velkaro::Crypt

namespace Velkaro {

using Crypt::FailWith;
using Crypt::Guarded;

BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* pConfig, HCERTCHAINENGINE* phChainEngine)
{
    if (phChainEngine)
        *phChainEngine = nullptr;
    if (pConfig == nullptr || phChainEngine == nullptr ||
        pConfig->cbSize < offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot))
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    const bool hasExclusive = pConfig->cbSize >= offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    const bool hasAdditionalRoot = pConfig->cbSize >= sizeof(CERT_CHAIN_ENGINE_CONFIG);
    if (pConfig->hRestrictedRoot || pConfig->hRestrictedTrust || pConfig->hRestrictedOther ||
        (hasExclusive && pConfig->hExclusiveTrustedPeople) ||
        (pConfig->cAdditionalStore > 0 && pConfig->rghAdditionalStore == nullptr))
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        auto* engine = new Crypt::Engine();
        for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i)
            if (pConfig->rghAdditionalStore[i])
                engine->additional.push_back(Crypt::StoreRef::Share(pConfig->rghAdditionalStore[i]));
        if (hasExclusive)
            engine->exclusiveRoot = Crypt::StoreRef::Share(pConfig->hExclusiveRoot);
        if (hasAdditionalRoot)
            engine->additionalRoot = Crypt::StoreRef::Share(pConfig->hAdditionalRoot);
        *phChainEngine = engine->Handle();
        return TRUE;
    });
}

void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine)
{
    if (hChainEngine)
        Crypt::Engine::From(hChainEngine)->Release();
}

BOOL CertSetDefaultChainEngine(HCERTCHAINENGINE hChainEngine)
{
    Crypt::Engine* add = hChainEngine ? Crypt::Engine::From(hChainEngine) : nullptr;
    if (add)
        add->AddRef();
    Crypt::Engine* old = nullptr;
    {
        std::lock_guard lock(Crypt::g_defaultEngineMutex);
        old = std::exchange(Crypt::g_defaultEngine, add);
    }
    if (old)
        old->Release();
    return TRUE;
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext)
{
    if (ppChainContext)
        *ppChainContext = nullptr;
    if (pCertContext == nullptr || ppChainContext == nullptr || pvReserved != nullptr)
        return FailWith<BOOL>(E_INVALIDARG, FALSE);
    return Guarded<BOOL>(FALSE, [&] {
        Crypt::EngineRef engine;
        if (hChainEngine) {
            engine.p = Crypt::Engine::From(hChainEngine);
            engine.p->AddRef();
        } else {
            std::lock_guard lock(Crypt::g_defaultEngineMutex);
            engine.p = Crypt::g_defaultEngine;
            if (engine.p)
                engine.p->AddRef();
        }
        *ppChainContext = Crypt::BuildChain(engine.p, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags);
        return TRUE;
    });
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    if (pChainContext)
        Crypt::ChainObject::From(pChainContext)->AddRef();
    return pChainContext;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    if (pChainContext)
        Crypt::ChainObject::From(pChainContext)->Release();
}

}  // namespace Velkaro
