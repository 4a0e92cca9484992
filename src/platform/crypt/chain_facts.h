// What a certificate's extensions say, for chain building and for the
// checks that need no more of a certificate than that (a CRL's scope and
// signer): read once per parse, when first asked.
#pragma once

#include "base/certificate.h"
#include "base/der.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velkaro::Crypt {

struct AuthorityKeyId {
    bool present = false;
    DER::Input keyId;          // empty when absent
    DER::Input issuerName;     // the first directoryName, empty when absent
    DER::Input serial;         // empty when absent
};

// Key usage bits as the BIT STRING carries them: the first octet in the
// low byte, the second (decipherOnly) above it.
inline constexpr std::uint16_t kKeyUsageKeyCertSign = 0x0004;
inline constexpr std::uint16_t kKeyUsageCrlSign = 0x0002;

struct KeyUsage {
    bool present = false;
    bool malformed = false;
    std::uint16_t bits = 0;

    // Whether the key may be used for any of `usage`. No extension: no
    // limit. One we cannot read allows nothing: an unreadable limit is no
    // reason to drop the limit.
    bool Allows(std::uint16_t usage) const noexcept { return !present || (!malformed && (bits & usage) != 0); }
};

struct BasicConstraints {
    bool present = false;
    bool malformed = false;
    bool isCA = false;  // as far as the extension could be read
    int pathLen = -1;   // -1: no limit; at most 1000
};

struct ChainFacts {
    bool malformed = false;          // a known extension does not decode
    bool unsupportedCritical = false;
    BasicConstraints basicConstraints;
    KeyUsage keyUsage;
    bool hasEku = false;
    bool hasNameConstraints = false;
    std::vector<std::string> eku;
    AuthorityKeyId aki;
};

// The facts of a parsed certificate; a known extension that does not
// decode sets `malformed`. The views point into the certificate's DER.
ChainFacts ReadChainFacts(const X509::CertificateFields& fields);

}  // namespace Velkaro::Crypt
