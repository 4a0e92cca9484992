// The demo PKI (tests/pki/make-demo-pki.sh) with a real `openssl ocsp`
// responder for it on a free port of 127.0.0.1 (tests/pki/serve-ocsp.sh):
// the leaves' AIA names that responder, so a check finds it by itself.
// The responder is stopped by the destructor, on every path.
//
//     qvtest::DemoResponder responder;          // throws when it cannot start
//     auto good = responder.path("good.pem");
#pragma once

#include "support/http_servers.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qvtest {

class DemoResponder {
public:
    // `signer` is the PKI's certificate that signs the answers: "responder"
    // (authorized) or "rogue-responder" (issued by another CA). With a
    // `pkiOf`, that responder's PKI is used and none is made.
    explicit DemoResponder(const std::string& signer = "responder", const DemoResponder* pkiOf = nullptr);
    ~DemoResponder();
    DemoResponder(const DemoResponder&) = delete;
    DemoResponder& operator=(const DemoResponder&) = delete;

    unsigned port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/ocsp"; }
    // A file of the PKI (see the script's header).
    std::filesystem::path path(const std::string& name) const { return m_pkiDir / name; }

private:
    std::unique_ptr<TempDir> m_dir;
    std::filesystem::path m_pkiDir;
    unsigned m_port = 0;
    std::unique_ptr<ServerProcess> m_server;
};

}  // namespace qvtest
