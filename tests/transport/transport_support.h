// What the transport tests share: a request to post, apache2 and squid
// configured in a temporary folder, and the trust set-up of the TLS tests.
#pragma once

#include "support/http_servers.h"
#include "support/test_support.h"

#include <quorvex/msg/blob.h>

#include "transport/http_settings.h"

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// The DER of an OCSP request for leaf-rsa (no nonce).
Velkaro::CBlob LeafRequest();

// Whether the body is a successful OCSP response (read by openssl).
bool IsSuccessfulOcspResponse(const Velkaro::CBlob& body);

// Settings that post to `url` with short bounds, so that failing cases end
// quickly.
Velkaro::PKI::OCSP::Client::CHttpSettings SettingsFor(const std::string& url);

inline constexpr const wchar_t kUserAgent[] = L"Velkaro quorvex.dll";
inline constexpr const wchar_t kOcspHeader[] = L"Content-type: application/ocsp-request";

// apache2 from a configuration made here. `body` is the server part (virtual
// host contents); modules for proxying, authentication and TLS are loaded.
class Apache {
public:
    explicit Apache(const std::string& body, unsigned port);
    ~Apache();
    bool started() const { return m_started; }
    std::string log() const;
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::unique_ptr<ServerProcess> m_process;
    bool m_started = false;
};

// squid as a forward proxy on `port`; `authLines` are the auth_param and acl
// lines (empty: no authentication). `launcher` is put before squid's own
// command line (a program that runs it in other surroundings).
class Squid {
public:
    Squid(const std::string& authLines, unsigned port, const std::vector<std::string>& launcher = {});
    ~Squid();
    bool started() const { return m_started; }
    std::string log() const;
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::unique_ptr<ServerProcess> m_process;
    bool m_started = false;
};

// The TLS certificates of tests/pki/make-tls.sh, made once per process.
const std::filesystem::path& TlsDir();

// Points the user's stores at a folder whose "ROOT" holds the test root and
// whose "CA" holds the intermediate CA, for the life of the object.
class TestRootStore {
public:
    TestRootStore();
    ~TestRootStore();

private:
    TempDir m_dir;
    std::string m_old;
    bool m_had = false;
};

inline std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// A basic or digest password file line.
std::string BasicPasswordLine(const std::string& user, const std::string& password);
std::string DigestPasswordLine(const std::string& user, const std::string& realm, const std::string& password);

}  // namespace qvtest
