// The message tests' names for the files of the shared test PKI
// (tests/pki/make-pki.sh; its header says how each file is made), and helpers
// to run the openssl program, `openssl ocsp` in file mode among them.
#pragma once

#include "support/test_support.h"

#include <quorvex/base/wintypes.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace msgtest {

using Bytes = std::vector<Velkaro::BYTE>;

// A certificate as openssl wrote it (PEM) and its DER.
struct Cert {
    std::filesystem::path pem;
    Bytes der;
};

struct Pki {
    Cert root;        // root-ca: self-signed RSA CA; issues ca
    Cert ca;          // intermediate-ca: RSA, the issuer of resp and of the leaves
    Cert resp;        // ocsp-responder-rsa: RSA responder, answers for index
    Cert leaf;        // leaf-rsa: RSA, AIA (OCSP + caIssuers) and CDP; good in index
    Cert revoked;     // leaf-revoked: revoked in index, keyCompromise
    Cert ecLeaf;      // leaf-ec: EC P-256; in no database, so its status is unknown
    Cert highSerial;  // leaf-highserial: EC, serial 0xFF01 encoded 00 FF 01, subjectAltName
    Cert v1;          // leaf-v1: version 1, no extensions
    Cert pss;         // pss-ca: self-signed, RSASSA-PSS with SHA-384, salt 32
    std::filesystem::path respKey;  // ocsp-responder-rsa.key
    std::filesystem::path ecKey;    // ec-leaf.key: the key of ecLeaf, highSerial and v1
    std::filesystem::path pssKey;   // pss-ca.key: an RSA-PSS key
    std::filesystem::path index;    // ca's database: leaf good, revoked revoked
    // gost-ca: the self-signed GOST R 34.10-2001 CA, and its key; empty where
    // the gost engine is not installed.
    Cert gostCa;
    std::filesystem::path gostCaKey;
};

// Read on first use; throws (failing the calling test) when the shared PKI
// cannot be made.
const Pki& TestPki();

// Runs openssl with the arguments; a failure stops the calling test with
// openssl's error text.
std::string Openssl(const std::vector<std::string>& args);

// The DER of a PEM certificate (written next to it).
Bytes Der(const std::filesystem::path& pem);

// A file in a scratch folder of this process (never the PKI's own folder).
std::filesystem::path Temp(const std::string& name);
// `openssl ocsp -reqout NAME ARGS...`: the request openssl makes.
Bytes OcspRequest(const std::string& name, const std::vector<std::string>& args);
// `openssl ocsp` answering `request` in file mode from ca's database, signed
// by resp: the response it writes to NAME.
Bytes OcspRespond(const std::filesystem::path& request, const std::string& name, const std::vector<std::string>& args);
// The bytes of a whole file.
Bytes Read(const std::filesystem::path& path);
void Write(const std::filesystem::path& path, std::span<const Velkaro::BYTE> bytes);

}  // namespace msgtest
