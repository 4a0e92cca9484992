#include "response/CarriedCertificates.h"

#include <quorvex/base/error.h>

#include <algorithm>

namespace Velkaro::PKI::OCSP::Client {

namespace {

// Enough for the responders a busy client talks to, small enough that a
// lookup stays a short scan; certificates of responders run to a few
// kilobytes.
constexpr std::size_t kProcessCapacity = 64;
constexpr std::size_t kLargestKept = 16 * 1024;

}  // namespace

CCarriedCertificates& CCarriedCertificates::Process()
{
    static auto* cache = new CCarriedCertificates(kProcessCapacity, kLargestKept);  // lives to the end of the process
    return *cache;
}

Crypt::CertRef CCarriedCertificates::Find(std::uint64_t hash, ASN1::CBytes der)
{
    for (Entry& e : m_entries) {
        if (e.hash != hash)
            continue;
        const auto kept = e.parsed->der();
        if (std::equal(kept.begin(), kept.end(), der.begin(), der.end())) {
            e.lastUse = ++m_clock;
            return e.parsed;
        }
    }
    return {};
}

CCertContextPtr CCarriedCertificates::Context(ASN1::CBytes der, Crypt::CertRef* kept)
{
    const std::uint64_t hash = Crypt::DerFingerprint(der);
    Crypt::CertRef parsed;
    {
        std::lock_guard lock(m_mutex);
        parsed = Find(hash, der);
    }
    if (!parsed) {
        // Parsed outside the lock: a hostile certificate costs its own
        // thread only.
        parsed = Crypt::CertRef::Adopt(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                    der.data(), static_cast<DWORD>(der.size())));
        if (!parsed)
            ThrowHResult(HResultFromLastError());
        std::lock_guard lock(m_mutex);
        if (Crypt::CertRef same = Find(hash, der)) {
            parsed = std::move(same);  // another thread kept it first
        } else if (m_capacity != 0 && der.size() <= m_largestKept) {
            if (m_entries.size() >= m_capacity) {
                const auto older = [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; };
                m_entries.erase(std::min_element(m_entries.begin(), m_entries.end(), older));
            }
            m_entries.push_back({hash, parsed, ++m_clock});
        }
    }
    CCertContextPtr own(Crypt::MakeFreshCopy(parsed.context()).Duplicate());
    if (kept)
        *kept = std::move(parsed);
    return own;
}

std::size_t CCarriedCertificates::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void CCarriedCertificates::Clear()
{
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_entries);
    }
}

}  // namespace Velkaro::PKI::OCSP::Client
