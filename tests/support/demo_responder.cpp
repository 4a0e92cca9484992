/*
 * Starts an openssl OCSP responder as a child process on a free loopback port, over a demo PKI
 * that it makes or shares with another DemoResponder.
 */
#include "support/demo_responder.h"

#include <stdexcept>

namespace qvtest {

DemoResponder::DemoResponder(const std::string& signer, const DemoResponder* pkiOf)
    : m_dir(std::make_unique<TempDir>()), m_port(FreeLoopbackPort())
{
    if (!HaveProgram("socat"))
        throw std::runtime_error("socat is not installed (scripts/install-deps.sh installs it)");
    if (pkiOf != nullptr) {
        // Only the path is shared, so the responder that made the PKI must outlive this one.
        m_pkiDir = pkiOf->m_pkiDir;
    } else {
        m_pkiDir = m_dir->path() / "pki";
        const RunResult made = Run({"bash", (SourceDir() / "tests/pki/make-demo-pki.sh").string(), m_pkiDir.string(),
                                    url()},
                                   60);
        if (made.exitCode != 0)
            throw std::runtime_error("make-demo-pki.sh failed: " + made.err);
    }
    m_server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"bash", (SourceDir() / "tests/pki/serve-ocsp.sh").string(), m_pkiDir.string(),
                                 std::to_string(m_port), signer},
        m_dir->path() / "responder.log");
    if (!m_server->WaitListening(m_port, 20))
        throw std::runtime_error("the openssl responder did not start on port " + std::to_string(m_port));
}

// Members are destroyed in reverse order, so the server stops before its folder is removed.
DemoResponder::~DemoResponder() = default;

}  // namespace qvtest
