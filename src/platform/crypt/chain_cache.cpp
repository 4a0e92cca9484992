/*
 * Looks up and stores finished chain answers under a mutex, matching whole questions by content.
 * Find drops entries of another system view as it scans; Keep replaces the answer of an equal
 * question or evicts until the new one fits. An answer found may hold another caller's contexts,
 * so NoteOrigins records positions in the stores and PathFor turns them into the asking caller's
 * certificates.
 */
#include "platform/crypt/chain_cache.h"

namespace Velkaro::Crypt {

namespace {

// Only a quick filter: on a match, SameQuestion still compares the bytes.
std::uint64_t Fingerprint(const CertObject& c) noexcept { return DerFingerprint(c.der()); }

bool SameCert(const CertRef& a, const CertRef& b) noexcept
{
    return a.get() == b.get() || SameBytes(a->der(), b->der());
}

bool SameSources(const std::vector<ChainQuestion::Source>& a, const std::vector<ChainQuestion::Source>& b) noexcept
{
    // Order counts: the same certificates in another order make a different question, which keeps
    // the positions in m_origins valid for every equal one.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].trusted != b[i].trusted || a[i].certs.size() != b[i].certs.size())
            return false;
        for (std::size_t k = 0; k < a[i].certs.size(); ++k)
            if (!SameCert(a[i].certs[k], b[i].certs[k]))
                return false;
    }
    return true;
}

bool SameQuestion(const ChainQuestion& a, const ChainQuestion& b) noexcept
{
    return a.system == b.system && a.systemRoot == b.systemRoot && a.flags == b.flags && a.usageAnd == b.usageAnd &&
           a.usage == b.usage && SameCert(a.end, b.end) && SameSources(a.sources, b.sources);
}

std::size_t Held(const ChainQuestion& q) noexcept
{
    // Starts at 1 for the end certificate; sources of 3 and 5 certificates give 9.
    std::size_t n = 1;
    for (const auto& s : q.sources)
        n += s.certs.size();
    return n;
}

}  // namespace

void ChainAnswer::NoteOrigins(const ChainQuestion& q)
{
    m_origins.assign(path.size(), Origin{});
    // Matches by pointer, so `q` must hold the very contexts the path was built from. The first
    // source wins; what is in none stays kElsewhere.
    for (std::size_t e = 1; e < path.size(); ++e)
        for (std::size_t i = 0; i < q.sources.size() && m_origins[e].source == kElsewhere; ++i)
            for (std::size_t k = 0; k < q.sources[i].certs.size(); ++k)
                if (q.sources[i].certs[k].get() == path[e].get()) {
                    m_origins[e] = {i, k};
                    break;
                }
}

std::vector<CertRef> ChainAnswer::PathFor(const ChainQuestion& q) const
{
    std::vector<CertRef> out = path;
    // Needs a non-empty path.
    out.front() = q.end;
    for (std::size_t e = 1; e < out.size() && e < m_origins.size(); ++e)
        if (m_origins[e].source != kElsewhere)
            out[e] = q.sources[m_origins[e].source].certs[m_origins[e].index];
    return out;
}

std::shared_ptr<const ChainAnswer> ChainCache::Find(const ChainQuestion& q, std::int64_t when)
{
    const std::uint64_t fingerprint = Fingerprint(*q.end);
    std::vector<Entry> dropped;  // freed after the lock
    // Declared after `dropped`, so it is destroyed, and the mutex released, first.
    std::lock_guard lock(m_mutex);
    std::shared_ptr<const ChainAnswer> found;
    for (std::size_t i = 0; i < m_entries.size();) {
        Entry& e = m_entries[i];
        if (e.question.system != q.system) {
            // `i` stays put: DropAt has moved the last entry into this slot.
            dropped.push_back(DropAt(i));
            continue;
        }
        if (!found && e.fingerprint == fingerprint && when >= e.answer->validFrom && when <= e.answer->validTo &&
            SameQuestion(e.question, q))
            found = e.answer;
        ++i;
    }
    return found;
}

void ChainCache::Keep(ChainQuestion q, std::shared_ptr<const ChainAnswer> answer)
{
    const std::size_t held = Held(q);
    // The limit is 512: a question holding 512 is kept, one holding 513 is not.
    if (held > kMaxHeldCertificates / 4)
        return;
    // Braces evaluate left to right, so the fingerprint is read before `q` is moved from.
    Entry entry{Fingerprint(*q.end), held, std::move(q), std::move(answer)};
    // What is given up is freed after the lock: its certificates may be the
    // last references to them.
    std::vector<Entry> dropped;
    std::lock_guard lock(m_mutex);
    for (Entry& e : m_entries)
        if (e.fingerprint == entry.fingerprint && SameQuestion(e.question, entry.question)) {
            // Built again: by another thread meanwhile, or at a time the
            // kept answer did not hold for.
            std::swap(e.answer, entry.answer);
            // m_held stays unchanged, as equal questions hold equally many certificates.
            dropped.push_back(std::move(entry));
            return;
        }
    // With 1900 held and 200 coming, entries go until at most 1848 remain.
    while (!m_entries.empty() && (m_entries.size() >= kMaxEntries || m_held + held > kMaxHeldCertificates))
        dropped.push_back(DropAt(m_next < m_entries.size() ? m_next : 0));
    m_held += held;
    m_entries.push_back(std::move(entry));
}

void ChainCache::Clear()
{
    std::vector<Entry> dropped;  // freed after the lock
    std::lock_guard lock(m_mutex);
    dropped.swap(m_entries);
    m_held = 0;
    m_next = 0;
}

ChainCache::Entry ChainCache::DropAt(std::size_t i)
{
    m_held -= m_entries[i].held;
    Entry gone = std::move(m_entries[i]);
    if (i + 1 != m_entries.size())
        m_entries[i] = std::move(m_entries.back());
    m_entries.pop_back();
    // Steps past the entry just moved into the gap, so evictions go round the slots.
    if (m_next >= m_entries.size())
        m_next = 0;
    else
        ++m_next;
    return gone;
}

}  // namespace Velkaro::Crypt
