#include "support/demo_responder.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qvtest {

DemoResponder::DemoResponder(const std::string& signer, const DemoResponder* pkiOf)
    : m_dir(std::make_unique<TempDir>())
{
    if (!HaveProgram("socat"))
        throw std::runtime_error("socat is not installed (scripts/install-deps.sh installs it)");
    // The port was free when it was chosen; another test's server may take
    // it before socat binds it. socat then ends at once, and what answers on
    // the port is the other server: another port is tried (the PKI names the
    // port in its addresses, so it is made anew).
    for (int attempt = 1;; ++attempt) {
        m_port = FreeLoopbackPort();
        if (pkiOf != nullptr) {
            m_pkiDir = pkiOf->m_pkiDir;
        } else {
            m_pkiDir = m_dir->path() / ("pki" + std::to_string(attempt));
            const RunResult made = Run({"bash", (SourceDir() / "tests/pki/make-demo-pki.sh").string(),
                                        m_pkiDir.string(), url()},
                                       60);
            if (made.exitCode != 0)
                throw std::runtime_error("make-demo-pki.sh failed: " + made.err);
        }
        m_server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"bash", (SourceDir() / "tests/pki/serve-ocsp.sh").string(), m_pkiDir.string(),
                                     std::to_string(m_port), signer},
            m_dir->path() / ("responder" + std::to_string(attempt) + ".log"));
        const bool listening = m_server->WaitListening(m_port, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (listening && m_server->Running())
            return;
        if (attempt == 3)
            throw std::runtime_error("the openssl responder did not start on port " + std::to_string(m_port));
        m_server.reset();
    }
}

// Members are destroyed in reverse order, so the server stops before its folder is removed.
DemoResponder::~DemoResponder() = default;

}  // namespace qvtest
