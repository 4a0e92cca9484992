// A small OCSP response builder for the cases no real responder makes
// (critical or repeated extensions, odd times, other response types, bad
// signatures). It signs with real keys through OpenSSL's OCSP functions;
// everything else about the response is what the test says.
//
//     qvtest::ResponseSpec spec;
//     spec.signerCert = pki / "resp-delegated.pem";
//     spec.signerKey = pki / "ee.key";
//     spec.singles.push_back({pki / "leaf-good.pem", pki / "inter-ca.pem"});
//     spec.singles[0].nextUpdate = 0;   // equal to thisUpdate
//     auto der = qvtest::BuildResponse(spec);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<unsigned char>;

struct ExtensionSpec {
    std::string oid;
    bool critical = false;
    Bytes value;  // the DER of the extension value
};

struct SingleSpec {
    std::filesystem::path cert;    // PEM
    std::filesystem::path issuer;  // PEM
    std::string hash = "sha1";
    int status = 0;                // 0 good, 1 revoked, 2 unknown
    long revokedAgo = 3600;        // seconds before now, when revoked
    int reason = -1;               // CRL reason, -1: none
    long thisUpdate = 0;           // seconds from now
    std::optional<long> nextUpdate;  // seconds from thisUpdate
    std::vector<ExtensionSpec> extensions;
};

// A good single response for `cert` issued by `issuer`.
inline SingleSpec Single(std::filesystem::path cert, std::filesystem::path issuer)
{
    SingleSpec s;
    s.cert = std::move(cert);
    s.issuer = std::move(issuer);
    return s;
}

struct ResponseSpec {
    std::filesystem::path signerCert;  // PEM
    std::filesystem::path signerKey;   // PEM
    bool byKey = false;                // responder ID by key
    bool includeSigner = true;         // embed the signer's certificate
    std::vector<std::filesystem::path> extraCerts;  // embedded after it
    std::vector<SingleSpec> singles;
    std::vector<ExtensionSpec> extensions;  // response extensions
    // The result as a bare BasicOCSPResponse, not wrapped.
    bool bare = false;
    // Flips one bit of the signature.
    bool badSignature = false;
    // producedAt, in seconds from now.
    long producedAt = 0;
    // Replaces the response type OID (dotted) in the wrapped form.
    std::string responseType;
};

// The DER of the response the description asks for. Throws std::runtime_error on
// a file or OpenSSL failure.
Bytes BuildResponse(const ResponseSpec& spec);
// An OCSPResponse with an unsuccessful status and no responseBytes.
Bytes BuildUnsuccessful(int status);

// Small DER helpers for extension values.
Bytes Der(unsigned char tag, const Bytes& contents);
Bytes DerGeneralizedTime(const std::string& yyyymmddhhmmss);  // "20240102030405"
Bytes DerOctetString(const Bytes& bytes);

}  // namespace qvtest
