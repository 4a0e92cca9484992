#include "support/revocation_pki.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qvtest {

DeadPort::DeadPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_fd);
        throw std::runtime_error("cannot reserve a loopback port");
    }
    m_port = ntohs(addr.sin_port);
}

DeadPort::~DeadPort() { ::close(m_fd); }

void MakeRevocationPki(const std::filesystem::path& dir, const std::string& baseUrl, const std::string& deadUrl)
{
    const auto script = SourceDir() / "tests" / "pki" / "make-revocation-pki.sh";
    const RunResult r = Run({"bash", script.string(), dir.string(), baseUrl, deadUrl}, 300);
    if (r.exitCode != 0)
        throw std::runtime_error("make-revocation-pki.sh failed: " + r.err);
}

}  // namespace qvtest
