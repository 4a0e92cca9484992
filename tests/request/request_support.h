// Fixtures of the request tests: the policy hives in a temporary folder, the
// test PKI's certificates as contexts, a default chain engine that knows the
// PKI, and reading back what openssl makes of our DER.
#pragma once

#include <quorvex/CRequest.h>

#include "request/OCSPRequest_Impl.h"
#include "support/pki.h"
#include "support/test_support.h"
#include "support/trace_capture.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qvtest::request {

using Velkaro::PKI::OCSP::Client::CCertContextPtr;
using Velkaro::PKI::OCSP::Client::CRequest;

// The implementation object behind a request.
CRequest::Impl& ImplOf(CRequest& request);

// Points the two policy hives at files of a temporary folder for as long
// as it lives. Every test program starts with both hives absent.
class PolicyHives {
public:
    PolicyHives();
    ~PolicyHives();
    PolicyHives(const PolicyHives&) = delete;
    PolicyHives& operator=(const PolicyHives&) = delete;

    // Writes the policy key's values; each entry is a .reg value line
    // without the key, e.g. "\"NonceLength\"=dword:00000010". Extra
    // sections (subkeys below the policy key) may follow a line "[sub]".
    void SetMachine(const std::vector<std::string>& lines);
    void SetUser(const std::vector<std::string>& lines);
    const std::filesystem::path& machinePath() const { return m_machine; }

    // Writes a hive file holding the policy key of `root`
    // ("HKEY_LOCAL_MACHINE") with `lines`.
    static void WriteReg(const std::filesystem::path& path, const char* root, const std::vector<std::string>& lines);

private:

    TempDir m_dir;
    std::filesystem::path m_machine, m_user;
};

// A context for one file of the test PKI ("leaf-rsa.der").
CCertContextPtr PkiCert(const std::string& name);

// Installs, for as long as it lives, a default chain engine that finds the
// PKI's CA certificates and, when `trustRoot`, trusts its root.
class PkiChainEngine {
public:
    explicit PkiChainEngine(bool trustRoot = true);
    ~PkiChainEngine();
    PkiChainEngine(const PkiChainEngine&) = delete;
    PkiChainEngine& operator=(const PkiChainEngine&) = delete;

private:
    void* m_engine = nullptr;
};

// The request's DER.
std::vector<unsigned char> ExportBytes(CRequest& request);

// The library's trace lines, as every test program captures them.
using qvtest::TraceCapture;

// `openssl ocsp -reqin FILE -req_text` on the DER; the text it prints.
std::string OpenSslRequestText(const std::vector<unsigned char>& der);

}  // namespace qvtest::request
