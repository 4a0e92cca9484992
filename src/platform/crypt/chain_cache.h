// Chains an engine has built, kept so that the chain of a certificate asked
// for again (a responder's, answer after answer) costs a comparison instead
// of a search and a judgement.
//
// A kept chain is given again only for the same question: the same end
// certificate and the same certificates in the same stores (compared by
// their bytes, never by names or serial numbers), the same view of the
// system stores, the same flags and usage, and a time at which every
// validity period the build looked at says what it said then. Everything
// else a build reads follows from these (signatures verify or not whatever
// the time), so the answer is the one a new build would give. Builds that
// ran out of their bounds are not kept: with more signatures known in the
// process, a new build could get further.
#pragma once

#include "platform/crypt/context.h"
#include "platform/crypt/store.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaro::Crypt {

struct ChainQuestion {
    struct Source {
        std::vector<CertRef> certs;
        bool trusted = false;
    };
    CertRef end;
    std::vector<Source> sources;  // the caller's and the engine's stores, in the order they are searched
    std::shared_ptr<const SystemIssuers> system;
    bool systemRoot = false;
    DWORD flags = 0;
    std::vector<std::string> usage;
    bool usageAnd = true;
};

struct ChainAnswer {
    std::vector<CertRef> path;  // path[0] is the end certificate of the build that found it
    std::vector<CERT_TRUST_STATUS> elements;
    CERT_TRUST_STATUS chain{};
    // The times (FILETIME ticks, both included) for which the answer holds.
    std::int64_t validFrom = std::numeric_limits<std::int64_t>::min();
    std::int64_t validTo = std::numeric_limits<std::int64_t>::max();

    // Notes where in `q` (the question it answers) each certificate of the
    // path was found.
    void NoteOrigins(const ChainQuestion& q);
    // The path in the contexts of `q`, a question equal to the one answered:
    // its end certificate and its stores' certificates (the same bytes, but
    // each context with its own properties, as a new build would give), the
    // system view's as kept.
    std::vector<CertRef> PathFor(const ChainQuestion& q) const;

private:
    struct Origin {
        std::size_t source = kElsewhere;
        std::size_t index = 0;
    };
    static constexpr std::size_t kElsewhere = static_cast<std::size_t>(-1);
    std::vector<Origin> m_origins;
};

class ChainCache {
public:
    // Bounds: kept chains, and certificates held by their questions (a
    // question holds every certificate of the stores it was asked with; one
    // that would hold over a quarter of the bound is not kept).
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr std::size_t kMaxHeldCertificates = 2048;

    // The answer kept for `q` at time `when`, or null. Chains built under
    // another view of the system stores are dropped on the way: the view
    // only moves on.
    std::shared_ptr<const ChainAnswer> Find(const ChainQuestion& q, std::int64_t when);
    void Keep(ChainQuestion q, std::shared_ptr<const ChainAnswer> answer);

    void Clear();

private:
    struct Entry {
        std::uint64_t fingerprint = 0;
        std::size_t held = 0;
        ChainQuestion question;
        std::shared_ptr<const ChainAnswer> answer;
    };
    // Takes entry `i` out; the caller frees it once the lock is given up.
    Entry DropAt(std::size_t i);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::size_t m_held = 0;
    std::size_t m_next = 0;  // the entry a full cache gives up next
};

}  // namespace Velkaro::Crypt
