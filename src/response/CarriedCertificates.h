// The certificates responses carry, parsed once per process: a responder
// embeds the same certificate in every answer, and parsing it is most of
// what importing an answer costs.
#pragma once

#include <quorvex/msg/asn1.h>

#include "platform/crypt/context.h"
#include "platform/crypt/owners.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Velkaro::PKI::OCSP::Client {

using CCertContextPtr = Crypt::UniqueCertContext;

// Kept parses by the certificate's DER bytes (a hash finds the candidate,
// the bytes decide), at most `capacity` of them, each of at most
// `largestKept` bytes (a larger one is parsed for its response alone, so a
// responder cannot make the process hold much); the one used least recently
// goes first. Safe for many threads.
class CCarriedCertificates {
public:
    CCarriedCertificates(std::size_t capacity, std::size_t largestKept)
        : m_capacity(capacity), m_largestKept(largestKept)
    {
    }
    CCarriedCertificates(const CCarriedCertificates&) = delete;
    CCarriedCertificates& operator=(const CCarriedCertificates&) = delete;

    // The one the response decoder uses.
    static CCarriedCertificates& Process();

    // A context of its own for the certificate `der`, as
    // CertCreateCertificateContext would make it: its properties are its
    // own, only the parse is shared. Certificates that do not parse are
    // not kept; their error is thrown as CertCreateCertificateContext
    // reports it. `kept`, when given, gets the kept parse itself: a context
    // of the same certificate that nobody sets properties on and whose
    // digests, names and OpenSSL view, once made, serve every later
    // response, for the library's own checks.
    CCertContextPtr Context(ASN1::CBytes der, Crypt::CertRef* kept = nullptr);

    std::size_t size() const;
    // Forgets every kept parse, as at the start of the process: for
    // measuring what a responder met for the first time costs.
    void Clear();

private:
    struct Entry {
        std::uint64_t hash;
        Crypt::CertRef parsed;  // never handed out: its properties stay empty
        std::uint64_t lastUse;
    };
    Crypt::CertRef Find(std::uint64_t hash, ASN1::CBytes der);

    const std::size_t m_capacity, m_largestKept;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::uint64_t m_clock = 0;
};

}  // namespace Velkaro::PKI::OCSP::Client
