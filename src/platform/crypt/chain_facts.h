// What a certificate's extensions say, for chain building: read once when
// the certificate is parsed, since every build that meets the certificate
// asks.
#pragma once

#include "base/certificate.h"
#include "base/der.h"

#include <string>
#include <vector>

namespace Velkaro::Crypt {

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
    bool hasNameConstraints = false;
    std::vector<std::string> eku;
    AuthorityKeyId aki;
};

// The facts of a parsed certificate; a known extension that does not
// decode sets `malformed`. The views point into the certificate's DER.
ChainFacts ReadChainFacts(const X509::CertificateFields& fields);

}  // namespace Velkaro::Crypt
