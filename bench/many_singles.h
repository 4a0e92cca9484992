// Responses with many single responses, for the benchmarks that watch a
// cost grow with their number: signed by the bench PKI's responder, one
// single response per serial number of a certificate of its intermediate CA.
#pragma once

#include <vector>

namespace qvbench {

using Octets = std::vector<unsigned char>;

struct ManySinglesResponse {
    Octets der;                   // the OCSPResponse
    std::vector<Octets> certIds;  // the DER of each single response's CertID, in order
};

// Good single responses, or (`everyThirdRevoked`) every third one revoked
// with keyCompromise, so that each kind of row a page shows is filled.
ManySinglesResponse MakeManySingles(const std::vector<Octets>& serials, bool everyThirdRevoked = false);

// Sixteen random octets, as CAs make serial numbers today.
std::vector<Octets> TypicalSerials(long count);

// Twenty octets (the most RFC 5280 allows) alike but for the last two (the
// last alone up to 256 entries): every CertID shares its hashes and all but
// the end of its serial number with every other, which makes each
// comparison read to the end.
std::vector<Octets> SameShapedSerials(long count);

}  // namespace qvbench
