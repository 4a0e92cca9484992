#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace crypttest {
namespace {

int BoundLoopbackSocket(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
{
    m_listen = BoundLoopbackSocket(m_port);
    if (::listen(m_listen, 16) != 0) {
        ::close(m_listen);
        throw std::runtime_error("listen failed");
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

LoopbackHttp::~LoopbackHttp()
{
    m_stop = true;
    m_acceptor.join();
    for (auto& t : m_workers)
        t.join();
    ::close(m_listen);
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

void LoopbackHttp::AcceptLoop()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        m_workers.emplace_back([this, fd] {
            Handle(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttp::Handle(int fd)
{
    // The request head, bounded in size and time.
    std::string head;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        if (m_stop || std::chrono::steady_clock::now() > until)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (head.rfind("GET ", 0) == 0) {
        auto end = head.find(' ', 4);
        path = head.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    }
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        ++m_hits[path];
        auto it = m_replies.find(path);
        if (it != m_replies.end())
            reply = it->second;
        else
            reply.status = 404;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: application/pkix-crl\r\nConnection: close\r\n";
    if (!reply.location.empty())
        out += "Location: " + reply.location + "\r\n";
    if (reply.sendLength)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (!SendAll(fd, out.data(), out.size()))
        return;
    for (int waited = 0; waited < reply.stallMs && !m_stop; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In pieces, so that a client that gives up stops the sending.
    std::size_t done = 0;
    while (done < reply.body.size() && !m_stop) {
        std::size_t n = std::min<std::size_t>(64 * 1024, reply.body.size() - done);
        if (!SendAll(fd, reply.body.data() + done, n))
            return;
        done += n;
    }
    ::shutdown(fd, SHUT_WR);
}

DeadPort::DeadPort() { m_fd = BoundLoopbackSocket(m_port); }
DeadPort::~DeadPort() { ::close(m_fd); }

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
    for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken)
        ::close(fd);
    return taken;
}

}  // namespace crypttest
