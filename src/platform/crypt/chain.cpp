// The chain engine: finds a certificate's issuers in the stores, picks the
// best path to a root, and reports for every element what holds and what
// does not, as RFC 5280 section 6 asks. Every signature is verified with
// OpenSSL; nothing is trusted because of where it was found, except the
// trust anchors themselves.
//
// Certificates come from outside (a response carries whatever anyone on the
// path put in it), so the search is bounded: issuers are picked by name and
// key identifier before any signature is checked, a signature is checked
// only for an issuer about to extend the path, and the number of checks per
// build is capped (chain.h).
#include "platform/crypt/chain.h"

#include <quorvex/platform/crypt_verify.h>


#include "platform/crypt/chain_cache.h"
#include "platform/crypt/digest.h"
#include "platform/crypt/keys.h"
#include "platform/crypt/store.h"

#include "base/der.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Velkaro::Crypt {

namespace {

// How many candidate issuers one chain build may descend into in all.
constexpr int kSearchBudget = 256;
// How many certificates of one subject name a path may hold: a CA's
// certificate and its key rollover certificate. Beyond that the path goes
// round in names, whatever keys the certificates carry, and is treated as a
// loop: otherwise two names that issued each other under many keys make a
// graph of paths that grows with every level.
constexpr int kMaxSameSubject = 2;

// A certificate's identity in a build: its DER. Hashing and comparing the
// bytes costs a fraction of a SHA-1 of them, and no two certificates share
// it, whatever their hashes.
std::string_view Key(const CertObject& c) noexcept
{
    const auto der = c.der();
    return {reinterpret_cast<const char*>(der.data()), der.size()};
}

// Names as RFC 5280 7.1 compares them; equal encodings are the usual case
// and need no more.
bool IssuedBy(const CertObject& subject, const CertObject& issuer)
{
    return SameBytes(subject.fields().issuer, issuer.fields().subject) ||
           subject.canonicalIssuer() == issuer.canonicalSubject();
}

bool SameSubject(const CertObject& a, const CertObject& b)
{
    return SameBytes(a.fields().subject, b.fields().subject) || a.canonicalSubject() == b.canonicalSubject();
}

bool SameCertificate(const CertObject& a, const CertObject& b) noexcept
{
    return &a == &b || SameBytes(a.der(), b.der());
}

bool SelfIssued(const CertObject& c) { return IssuedBy(c, c); }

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
    ChainCache built;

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

// The chains the built-in default engine has built. Lives to the end of
// the process: the certificates it holds must not be freed after OpenSSL
// has cleaned up at exit.
ChainCache& BuiltInEngineChains()
{
    static auto* chains = new ChainCache;
    return *chains;
}

// ---------------------------------------------------------------------------
// The certificates a build may use.

struct Candidate {
    CertRef cert;
    bool trusted = false;
};

// The stores' certificates as they were when the build started: the
// caller's and the engine's stores, scanned (a comparison of names rules out
// nearly every certificate at once), and the system stores, looked up by
// name in the view that builds share. The question outlives the pool.
class Pool {
public:
    explicit Pool(const ChainQuestion& q) : m_sources(q.sources), m_system(q.system), m_systemRoot(q.systemRoot)
    {
        for (const auto& s : m_sources)
            if (s.trusted)
                for (const auto& c : s.certs)
                    m_trusted.push_back(c.get());
        // A few anchors are compared one by one; many are looked up by
        // their bytes.
        if (m_trusted.size() > kScanned)
            for (const CertObject* c : m_trusted)
                m_trustedIndex.insert(Key(*c));
    }

    bool Trusted(const CertObject& c) const
    {
        const bool held = m_trusted.size() > kScanned
                              ? m_trustedIndex.count(Key(c)) != 0
                              : std::any_of(m_trusted.begin(), m_trusted.end(),
                                            [&c](const CertObject* t) { return SameCertificate(*t, c); });
        return held || (m_system && m_systemRoot && m_system->InRoot(c));
    }

    // The certificates whose subject is `c`'s issuer name, each (by its DER)
    // once, in store order.
    std::vector<Candidate> Issuers(const CertObject& c) const
    {
        std::vector<Candidate> out;
        // A few issuers share a name in practice, compared one by one; a
        // crafted store can hold hundreds, which an index keeps linear.
        std::unordered_map<std::string_view, std::size_t> index;
        const auto add = [&out, &index](const CertRef& x, bool trusted) {
            const std::string_view key = Key(*x);
            if (out.size() < kScanned) {
                for (auto& o : out)
                    if (Key(*o.cert) == key) {
                        o.trusted = o.trusted || trusted;
                        return;
                    }
                out.push_back({x, trusted});
                return;
            }
            if (index.empty())
                for (std::size_t i = 0; i < out.size(); ++i)
                    index.emplace(Key(*out[i].cert), i);
            const auto [it, added] = index.emplace(key, out.size());
            if (added)
                out.push_back({x, trusted});
            else
                out[it->second].trusted = out[it->second].trusted || trusted;
        };
        for (const auto& s : m_sources)
            for (const auto& x : s.certs)
                if (IssuedBy(c, *x))
                    add(x, s.trusted);
        if (m_system) {
            std::vector<SystemIssuers::Found> found;
            m_system->BySubject(c.fields().issuer, c.canonicalIssuer(), m_systemRoot, found);
            for (const auto& f : found)
                add(f.cert, f.trusted);
        }
        return out;
    }

private:
    static constexpr std::size_t kScanned = 16;
    const std::vector<ChainQuestion::Source>& m_sources;
    std::vector<const CertObject*> m_trusted;          // the sources' trusted certificates
    std::unordered_set<std::string_view> m_trustedIndex;  // the same by Key, when there are many
    const std::shared_ptr<const SystemIssuers>& m_system;
    bool m_systemRoot = false;
};

// ---------------------------------------------------------------------------
// Judging one path.

enum class PathEnd { Root, Partial, Cyclic };

struct Judged {
    std::vector<CERT_TRUST_STATUS> elements;
    CERT_TRUST_STATUS chain{};
};

enum class Sig { Valid, Invalid, Unchecked };

struct NameConstraintsFree {
    void operator()(NAME_CONSTRAINTS* p) const noexcept { NAME_CONSTRAINTS_free(p); }
};
using UniqueNameConstraints = std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree>;

// A signature whose hash no longer protects anything (a collision lets
// someone who gets one certificate signed own a second one) or whose RSA
// key is too short: the rule CRLs and responses are judged by too.
bool WeakCertSignature(const CertObject& c, const CertObject& signer)
{
    const auto& f = c.fields();
    return WeakSignature(DER::OidToText(f.signatureAlgorithmOid), f.signatureAlgorithmParams,
                         signer.fields().subjectPublicKeyInfo);
}

bool Sha1Signature(const CertObject& c)
{
    const auto oid = c.fields().signatureAlgorithmOid;
    return X509::OidIs(oid, "1.2.840.113549.1.1.5") || X509::OidIs(oid, "1.2.840.10045.4.1") ||
           X509::OidIs(oid, "1.2.840.10040.4.3");
}

DWORD NameConstraintBits(int rc)
{
    switch (rc) {
    case X509_V_OK: return 0;
    case X509_V_ERR_PERMITTED_VIOLATION: return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION: return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: return CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT;
    default: return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    }
}

class Builder {
public:
    Builder(const Pool& pool, std::int64_t time, const ChainQuestion& q)
        : m_pool(pool), m_time(time), m_flags(q.flags), m_usage(q.usage), m_usageAnd(q.usageAnd)
    {
    }

    void Run(const CertRef& end)
    {
        std::vector<CertRef> path{end};
        Search(path, false);
    }

    std::vector<CertRef>& bestPath() { return m_bestPath; }
    Judged& bestJudged() { return m_bestJudged; }
    // The times the outcome holds for: where every validity period looked
    // at says what it said at the build's time.
    std::int64_t validFrom() const { return m_validFrom; }
    std::int64_t validTo() const { return m_validTo; }
    // Whether a new build with the same question would find the same: not
    // when a bound cut the search short.
    bool Repeatable() const { return !m_cutShort && m_budget > 0; }

private:
    static const ChainFacts& Facts(const CertObject& c) { return c.chainFacts(); }

    bool SignatureBudgetLeft() const
    {
        return m_signatureChecks < kMaxSignatureChecks && m_failedSignatureChecks < kMaxFailedSignatureChecks;
    }

    // Whether `issuer`'s key verifies `subject`'s signature; Unchecked once
    // the build's checks are used up. What this process proved before costs
    // nothing and counts against no bound.
    Sig Link(const CertObject& subject, const CertObject& issuer)
    {
        auto key = std::make_pair(&subject, &issuer);
        if (auto it = m_signatures.find(key); it != m_signatures.end())
            return it->second;
        Sig result;
        bool known = false;
        if (subject.KnownSignature(issuer.fields().subjectPublicKeyInfo, known)) {
            result = known ? Sig::Valid : Sig::Invalid;
        } else if (!SignatureBudgetLeft()) {
            m_cutShort = true;
            return Sig::Unchecked;
        } else {
            ++m_signatureChecks;
            result = VerifySignedBy(subject, issuer) ? Sig::Valid : Sig::Invalid;
            if (result == Sig::Invalid)
                ++m_failedSignatureChecks;
        }
        m_signatures.emplace(key, result);
        return result;
    }

    bool SelfSigned(const CertObject& c)
    {
        if (!SelfIssued(c))
            return false;
        // A self-issued certificate whose authority key is another key is a
        // CA's key rollover certificate, not a root.
        return IssuerFit(Facts(c), c) != Fit::Mismatch;
    }

    bool TimeValid(const CertObject& c)
    {
        const std::int64_t from = c.fields().notBefore, to = c.fields().notAfter;
        if (m_time < from) {
            m_validTo = std::min(m_validTo, from - 1);
            return false;
        }
        if (m_time > to) {
            m_validFrom = std::max(m_validFrom, to + 1);
            return false;
        }
        m_validFrom = std::max(m_validFrom, from);
        m_validTo = std::min(m_validTo, to);
        return true;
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
        // Marked here as still to be checked; the provider is asked once
        // the path is chosen (ChainObject::CheckRevocation).
        return checked ? CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION : 0;
    }

    // The name constraints of a CA as OpenSSL reads them; null with
    // `broken` set when the extension (or the certificate, for OpenSSL) does
    // not decode.
    NAME_CONSTRAINTS* Constraints(const CertObject& ca, bool& broken)
    {
        auto it = m_constraints.find(&ca);
        if (it == m_constraints.end()) {
            UniqueNameConstraints nc;
            if (::X509* x = ca.x509()) {
                int crit = 0;
                nc.reset(static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &crit, nullptr)));
                ERR_clear_error();
            }
            it = m_constraints.emplace(&ca, std::move(nc)).first;
        }
        broken = !it->second;
        return it->second.get();
    }

    // RFC 5280 6.1.3 (b) and (c): every certificate below a CA with name
    // constraints must have names inside them, except self-issued
    // intermediates (a CA's own key rollover). The end certificate's
    // common name is held to DNS constraints too when it looks like a host
    // name, as browsers and OpenSSL do.
    void CheckNameConstraints(const std::vector<CertRef>& path, Judged& j)
    {
        bool fault = false;
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (!Facts(*path[i]).hasNameConstraints)
                continue;
            bool broken = false;
            NAME_CONSTRAINTS* nc = Constraints(*path[i], broken);
            if (broken) {
                j.elements[i].dwErrorStatus |= CERT_TRUST_INVALID_NAME_CONSTRAINTS;
                fault = true;
                continue;
            }
            for (std::size_t k = 0; k < i; ++k) {
                if (k > 0 && SelfIssued(*path[k]))
                    continue;
                ::X509* x = path[k]->x509();
                DWORD bits = 0;
                if (!x) {
                    bits = CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
                } else {
                    X509_get_extension_flags(x);  // makes OpenSSL read the alternative names
                    int rc = NAME_CONSTRAINTS_check(x, nc);
                    if (rc == X509_V_OK && k == 0)
                        rc = NAME_CONSTRAINTS_check_CN(x, nc);
                    bits = NameConstraintBits(rc);
                }
                ERR_clear_error();
                if (bits) {
                    j.elements[k].dwErrorStatus |= bits;
                    fault = true;
                }
            }
        }
        if (fault)
            j.chain.dwErrorStatus |= CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    }

    Judged Judge(const std::vector<CertRef>& path, PathEnd end)
    {
        Judged j;
        const std::size_t n = path.size();
        j.elements.resize(n);
        bool allPreferred = true;
        int intermediatesBelow = 0;  // non-self-issued certificates between the end one and element i
        for (std::size_t i = 0; i < n; ++i) {
            const CertObject& c = *path[i];
            const ChainFacts& f = Facts(c);
            const bool isRoot = i + 1 == n && end == PathEnd::Root;
            const bool anchor = isRoot && m_pool.Trusted(c);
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
                // An issuer must be a CA and allow the certificates below
                // it. A v1 certificate cannot say it is a CA: it may be one
                // only as a root, where trust comes from outside the
                // certificate (RFC 5280 6.1.4 (k)).
                const BasicConstraints& bc = f.basicConstraints;
                const bool ca = bc.present ? bc.isCA : (c.fields().version == 0 && isRoot);
                if (!ca || (bc.pathLen >= 0 && intermediatesBelow > bc.pathLen))
                    err |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
                if (!f.keyUsage.Allows(kKeyUsageKeyCertSign))
                    err |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
                // Key rollover certificates do not count (6.1.4 (l)).
                if (!SelfIssued(c))
                    ++intermediatesBelow;
            }
            const CertObject* signer = nullptr;
            if (i + 1 < n) {
                signer = path[i + 1].get();
                info |= FitInfo(IssuerFit(f, *signer)) | CERT_TRUST_HAS_PREFERRED_ISSUER;
            } else if (isRoot) {
                signer = &c;
                info |= FitInfo(IssuerFit(f, c)) | CERT_TRUST_IS_SELF_SIGNED;
                if (anchor)
                    info |= CERT_TRUST_HAS_PREFERRED_ISSUER;
                else
                    err |= CERT_TRUST_IS_UNTRUSTED_ROOT;
            }
            if (signer) {
                if (Link(c, *signer) != Sig::Valid)
                    err |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                // An anchor is trusted as configured: its self-signature
                // proves nothing, weak or not.
                if (!anchor) {
                    if (WeakCertSignature(c, *signer))
                        err |= CERT_TRUST_HAS_WEAK_SIGNATURE;
                    else if (Sha1Signature(c))
                        info |= CERT_TRUST_HAS_SHA1_SIGNATURE;
                }
            }
            err |= RevocationBits(i, n, end);
            if ((info & CERT_TRUST_HAS_PREFERRED_ISSUER) == 0)
                allPreferred = false;
            j.elements[i] = {err, info};
        }
        CheckNameConstraints(path, j);
        for (const auto& e : j.elements)
            j.chain.dwErrorStatus |= e.dwErrorStatus;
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

    // Whether `c` would close a loop: it is on the path already, or the
    // path holds as many certificates of its subject name as it may.
    static bool Loops(const std::vector<CertRef>& path, const CertObject& c)
    {
        if (std::any_of(path.begin(), path.end(), [&c](const CertRef& p) { return SameCertificate(*p, c); }))
            return true;
        // From the top down, and only while the certificates left could
        // still reach the bound: the end certificate, the one most often met
        // for the first time, is compared last and seldom needs its name's
        // canonical form.
        int n = 0;
        for (std::size_t left = path.size(); left > 0; --left) {
            if (n + static_cast<int>(left) < kMaxSameSubject)
                return false;
            if (SameSubject(*path[left - 1], c) && ++n >= kMaxSameSubject)
                return true;
        }
        return false;
    }

    void Descend(std::vector<CertRef>& path, const CertRef& next, bool badLink)
    {
        --m_budget;
        path.push_back(next);
        Search(path, badLink);
        path.pop_back();
    }

    // Depth first over the issuers that verify, best fitting first. A path
    // may pass one issuer whose signature does not verify (or was not
    // checked), taken only when no issuer verifies: so a certificate with a
    // bad signature still shows the chain above it, and a set of look-alike
    // issuers costs one level of checks, not one per level.
    void Search(std::vector<CertRef>& path, bool hasBadLink)
    {
        const CertObject& last = *path.back();
        if (SelfSigned(last)) {
            Consider(path, PathEnd::Root);
            return;
        }
        if (path.size() >= kMaxChainDepth) {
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
            if (Loops(path, *c.cert)) {
                loops = true;
                continue;
            }
            const ChainFacts& cf = Facts(*c.cert);
            const bool canIssue =
                (cf.basicConstraints.present ? cf.basicConstraints.isCA : c.cert->fields().version == 0) &&
                cf.keyUsage.Allows(kKeyUsageKeyCertSign);
            const int rank = static_cast<int>(IssuerFit(facts, *c.cert)) * 8 + (c.trusted ? 4 : 0) +
                             (canIssue ? 2 : 0) + (TimeValid(*c.cert) ? 1 : 0);
            options.push_back({std::move(c), rank});
        }
        if (options.empty()) {
            Consider(path, loops ? PathEnd::Cyclic : PathEnd::Partial);
            return;
        }
        std::stable_sort(options.begin(), options.end(),
                         [](const Option& a, const Option& b) { return a.rank > b.rank; });
        const Option* unverified = nullptr;
        bool descended = false;
        for (const Option& o : options) {
            if (m_budget <= 0 || Perfect())
                return;
            const Sig sig = Link(last, *o.c.cert);
            if (sig == Sig::Valid) {
                Descend(path, o.c.cert, hasBadLink);
                descended = true;
            } else if (!unverified) {
                unverified = &o;
            }
        }
        if (descended || m_budget <= 0 || Perfect())
            return;
        if (!hasBadLink && unverified) {
            Descend(path, unverified->c.cert, true);
            return;
        }
        // Only issuers that do not verify, and the path already has one.
        Consider(path, PathEnd::Partial);
    }

    const Pool& m_pool;
    std::int64_t m_time;
    DWORD m_flags;
    const std::vector<std::string>& m_usage;
    bool m_usageAnd = true;
    std::int64_t m_validFrom = std::numeric_limits<std::int64_t>::min();
    std::int64_t m_validTo = std::numeric_limits<std::int64_t>::max();
    bool m_cutShort = false;
    int m_budget = kSearchBudget;
    int m_signatureChecks = 0;
    int m_failedSignatureChecks = 0;

    std::map<std::pair<const CertObject*, const CertObject*>, Sig> m_signatures;
    std::map<const CertObject*, UniqueNameConstraints> m_constraints;

    std::vector<CertRef> m_bestPath;
    Judged m_bestJudged;
    std::uint32_t m_bestPenalty = 0;
};

// ---------------------------------------------------------------------------
// The chain context handed out.

constexpr DWORD kRevocationFlags = CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

class ChainObject final : public CERT_CHAIN_CONTEXT {
public:
    ChainObject(std::vector<CertRef> certs, const ChainAnswer& answer) : m_certs(std::move(certs))
    {
        m_elements.resize(m_certs.size());
        for (std::size_t i = 0; i < m_certs.size(); ++i) {
            CERT_CHAIN_ELEMENT& e = m_elements[i];
            std::memset(&e, 0, sizeof e);
            e.cbSize = sizeof e;
            e.pCertContext = m_certs[i].context();
            e.TrustStatus = answer.elements[i];
        }
        for (auto& e : m_elements)
            m_elementPtrs.push_back(&e);
        std::memset(&m_simple, 0, sizeof m_simple);
        m_simple.cbSize = sizeof m_simple;
        m_simple.TrustStatus = answer.chain;
        m_simple.cElement = static_cast<DWORD>(m_elements.size());
        m_simple.rgpElement = m_elementPtrs.data();
        m_simplePtr = &m_simple;

        CERT_CHAIN_CONTEXT& self = *this;
        std::memset(&self, 0, sizeof self);
        cbSize = sizeof(CERT_CHAIN_CONTEXT);
        TrustStatus = answer.chain;
        cChain = 1;
        rgpChain = &m_simplePtr;
    }
    ChainObject(const ChainObject&) = delete;
    ChainObject& operator=(const ChainObject&) = delete;

    // Asks the revocation provider about every element the build marked as
    // to be checked, with the next element as its issuer and the caller's
    // additional store for CRLs, and puts its answer in place of the mark:
    // nothing for a certificate found good, CERT_TRUST_IS_REVOKED for a
    // revoked one, the unknown bits (offline when the sources could not be
    // reached) otherwise; with CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY no
    // CRL is fetched. Nothing is asked for a chain without a trusted root or
    // with a broken signature. An element without an issuer in the chain keeps
    // its mark: nothing can vouch for it.
    void CheckRevocation(HCERTSTORE crlStore, DWORD chainFlags)
    {
        const DWORD revocationFlags =
            (chainFlags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) ? CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION : 0;
        constexpr DWORD kUnchecked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        // A chain that nothing trusted vouches for is refused on its own:
        // the distribution points its certificates name (anyone's choice)
        // are not contacted for it.
        constexpr DWORD kUntrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC |
                                     CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        if (m_simple.TrustStatus.dwErrorStatus & kUntrusted)
            return;
        DWORD all = 0;
        for (std::size_t i = 0; i < m_elements.size(); ++i) {
            DWORD& bits = m_elements[i].TrustStatus.dwErrorStatus;
            if ((bits & kUnchecked) && i + 1 < m_elements.size()) {
                CERT_REVOCATION_PARA para{};
                para.cbSize = CERT_REVOCATION_PARA_BASE_SIZE;
                para.pIssuerCert = m_elements[i + 1].pCertContext;
                para.cCertStore = crlStore ? 1 : 0;
                para.rgCertStore = crlStore ? &crlStore : nullptr;
                CERT_REVOCATION_STATUS status{};
                status.cbSize = sizeof status;
                void* contexts[] = {const_cast<CERT_CONTEXT*>(m_elements[i].pCertContext)};
                HRESULT hr = S_OK;
                if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, revocationFlags,
                                          &para, &status))
                    hr = HResultFromLastError();
                bits &= ~kUnchecked;
                if (hr == CRYPT_E_REVOKED)
                    bits |= CERT_TRUST_IS_REVOKED;
                else if (hr == CRYPT_E_REVOCATION_OFFLINE)
                    bits |= kUnchecked;
                else if (hr != S_OK)
                    bits |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
            }
            all |= bits;
        }
        const DWORD chainOnly = m_simple.TrustStatus.dwErrorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC);
        m_simple.TrustStatus.dwErrorStatus = all | chainOnly;
        TrustStatus.dwErrorStatus = all | chainOnly;
    }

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

PCCERT_CHAIN_CONTEXT Build(Engine* engine, PCCERT_CONTEXT cert, const FILETIME* time, HCERTSTORE extra,
                           const CERT_CHAIN_PARA* para, DWORD flags)
{
    ChainQuestion q;
    q.end = CertRef::Share(cert);
    std::vector<std::pair<StoreRef, bool>> sources;
    sources.emplace_back(StoreRef::Share(extra), false);
    if (engine)
        for (const auto& s : engine->additional)
            sources.emplace_back(s, false);
    if (engine && engine->additionalRoot)
        sources.emplace_back(engine->additionalRoot, true);
    const bool exclusive = engine && engine->exclusiveRoot;
    if (exclusive)
        sources.emplace_back(engine->exclusiveRoot, true);
    for (const auto& [store, trusted] : sources)
        if (store)
            q.sources.push_back({store->Snapshot(), trusted});
    // The system's "ROOT" unless the engine has roots of its own; "CA" and
    // "MY" always.
    q.system = SystemIssuers::Current();
    q.systemRoot = !exclusive;
    q.flags = flags;
    if (para && para->RequestedUsage.Usage.cUsageIdentifier > 0 && para->RequestedUsage.Usage.rgpszUsageIdentifier) {
        q.usageAnd = para->RequestedUsage.dwType == USAGE_MATCH_TYPE_AND;
        for (DWORD i = 0; i < para->RequestedUsage.Usage.cUsageIdentifier; ++i)
            if (const char* oid = para->RequestedUsage.Usage.rgpszUsageIdentifier[i])
                q.usage.emplace_back(oid);
    }

    const std::int64_t when = time ? Ticks(*time) : NowTicks();
    ChainCache& built = engine ? engine->built : BuiltInEngineChains();
    if (auto kept = built.Find(q, when)) {
        std::unique_ptr<ChainObject> chain(new ChainObject(kept->PathFor(q), *kept));
        if (flags & kRevocationFlags)
            chain->CheckRevocation(extra, flags);
        return chain.release();
    }

    auto answer = std::make_shared<ChainAnswer>();
    bool repeatable = false;
    {
        const Pool pool(q);
        Builder builder(pool, when, q);
        builder.Run(q.end);
        answer->path = std::move(builder.bestPath());
        answer->elements = std::move(builder.bestJudged().elements);
        answer->chain = builder.bestJudged().chain;
        answer->validFrom = builder.validFrom();
        answer->validTo = builder.validTo();
        repeatable = builder.Repeatable();
    }
    std::unique_ptr<ChainObject> chain(new ChainObject(answer->path, *answer));
    if (repeatable) {
        answer->NoteOrigins(q);
        built.Keep(std::move(q), std::move(answer));
    }
    // Revocation is asked anew for every build: the kept answer holds the
    // path, never a status that a CRL published since could change.
    if (flags & kRevocationFlags)
        chain->CheckRevocation(extra, flags);
    return chain.release();
}

}  // namespace

void ForgetKeptChains()
{
    BuiltInEngineChains().Clear();
    std::lock_guard lock(g_defaultEngineMutex);
    if (g_defaultEngine)
        g_defaultEngine->built.Clear();
}

UniqueChainContext BuildChain(HCERTCHAINENGINE hEngine, PCCERT_CONTEXT cert, const FILETIME* time,
                              HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD flags)
{
    if (cert == nullptr)
        ThrowHResult(E_INVALIDARG);
    EngineRef engine;
    if (hEngine) {
        engine.p = Engine::From(hEngine);
        engine.p->AddRef();
    } else {
        std::lock_guard lock(g_defaultEngineMutex);
        engine.p = g_defaultEngine;
        if (engine.p)
            engine.p->AddRef();
    }
    return UniqueChainContext(Build(engine.p, cert, time, additionalStore, para, flags));
}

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
        *ppChainContext =
            Crypt::BuildChain(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara, dwFlags).release();
        return TRUE;
    });
}

PCCERT_CHAIN_CONTEXT
CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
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
