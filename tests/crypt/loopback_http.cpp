#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace crypttest {
namespace {

// The caller owns the returned socket, which is bound but not yet listening; on failure it is
// closed here before the throw.
int BoundLoopbackSocket(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port; getsockname below reads the choice back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// send may take only part of the data, so this loops until nothing is left. MSG_NOSIGNAL turns a
// peer that has gone into a false return instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const void* data, std::size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LoopbackHttp::LoopbackHttp()
    : m_server([this](int fd, const qvtest::HttpRequestSeen& request) { return Answer(fd, request); })
{
}

void LoopbackHttp::Serve(const std::string& path, Reply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(reply);
}

int LoopbackHttp::Hits(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
}

bool LoopbackHttp::Answer(int fd, const qvtest::HttpRequestSeen& request)
{
    const std::string& head = request.head;
    std::string path;
    if (head.rfind("GET ", 0) == 0) {
        // For "GET /inter.crl HTTP/1.1" end is 14, giving the 10 characters of "/inter.crl". Other
        // methods leave the path empty.
        auto end = head.find_first_of(" \r", 4);
        path = head.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    }
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        // Counted before anything is sent, so a request whose client gives up still shows in Hits.
        ++m_hits[path];
        auto it = m_replies.find(path);
        if (it != m_replies.end())
            reply = it->second;
        else
            reply.status = 404;
    }
    // One answer per connection: a body without a length ends only when the
    // connection closes, and the stall tests time single exchanges.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: application/pkix-crl\r\nConnection: close\r\n";
    if (!reply.location.empty())
        out += "Location: " + reply.location + "\r\n";
    if (reply.sendLength)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (!SendAll(fd, out.data(), out.size()))
        return false;
    // Sleeps in 20 ms steps so that a stopping server need not wait out a long stall; 50 ms rounds
    // up to three steps.
    for (int waited = 0; waited < reply.stallMs && !m_server.stopping(); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In pieces, so that a client that gives up stops the sending.
    std::size_t done = 0;
    while (done < reply.body.size() && !m_server.stopping()) {
        std::size_t n = std::min<std::size_t>(64 * 1024, reply.body.size() - done);
        if (!SendAll(fd, reply.body.data() + done, n))
            return false;
        done += n;
    }
    ::shutdown(fd, SHUT_WR);
    return false;
}

SilentPort::SilentPort()
{
    m_fd = BoundLoopbackSocket(m_port);
    // Room for every connection a test makes before it counts them.
    if (::listen(m_fd, 128) != 0 || ::fcntl(m_fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(m_fd);
        throw std::runtime_error("listen failed");
    }
}

SilentPort::~SilentPort() { ::close(m_fd); }

int SilentPort::TakeConnections()
{
    int taken = 0;
    // The socket is non-blocking, so accept4 fails once the queue is empty, which ends the loop.
    for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken)
        ::close(fd);
    return taken;
}

}  // namespace crypttest
