// A small PKI made with the openssl program, once per test process, shared
// by the message tests: a CA, a responder certificate it issued, leaf
// certificates, and helpers to run `openssl ocsp` in file mode.
#pragma once

#include "support/test_support.h"

#include <quorvex/base/wintypes.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace msgtest {

using Bytes = std::vector<Velkaro::BYTE>;

struct Pki {
    std::filesystem::path dir;
    // PEM files as openssl writes them, and the DER of each certificate.
    std::filesystem::path caKey, caCert, respKey, respCert, leafKey, leafCert, leaf2Cert, leaf3Cert, v1Cert;
    Bytes caDer, respDer, leafDer, leaf2Der, leaf3Der, v1Der;
    std::filesystem::path index;  // CA database: leaf good, leaf2 revoked (keyCompromise), leaf3 absent
};

// Made on first use; fails the calling test when openssl fails.
const Pki& TestPki();

// Runs openssl with the arguments; a failure stops the calling test with
// openssl's error text.
std::string Openssl(const std::vector<std::string>& args);

Bytes Der(const std::filesystem::path& pem);

// A file in the PKI's folder (a scratch place for the tests).
std::filesystem::path Temp(const std::string& name);
// `openssl ocsp -reqout NAME ARGS...`: the request openssl makes.
Bytes OcspRequest(const std::string& name, const std::vector<std::string>& args);
// `openssl ocsp` answering `request` in file mode from the CA database, signed
// by the responder certificate: the response it writes to NAME.
Bytes OcspRespond(const std::filesystem::path& request, const std::string& name, const std::vector<std::string>& args);
// The bytes of a whole file.
Bytes Read(const std::filesystem::path& path);
void Write(const std::filesystem::path& path, std::span<const Velkaro::BYTE> bytes);

}  // namespace msgtest
