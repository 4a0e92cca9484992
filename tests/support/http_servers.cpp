#include "support/http_servers.h"

#include "support/pki.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// With port 0 the kernel chooses a free port at bind, and the callers learn which from
// getsockname.
sockaddr_in Loopback(unsigned port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE would
        // by default end the whole test process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

unsigned FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("no free loopback port");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Nothing is accepted here: the kernel completes connections into the backlog, so a client
// connects and then gets no answer.
SilentListener::SilentListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    m_port = ntohs(a.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(m_fd);
}

std::string SilentListener::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

bool HaveProgram(const std::string& name)
{
    return !FindProgram(name).empty();
}

std::string FindProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_handler(std::move(handler))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // The thread starts last, once the descriptors it uses exist. It alone touches m_workers while
    // it runs, which is why there is no lock.
    m_acceptor = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (m_stop.load() || (fds[1].revents & POLLIN))
                return;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                ++m_connections;
                // Workers whose connection ended are joined here: a server
                // that sees thousands of connections keeps no thousands of
                // finished threads.
                for (auto w = m_workers.begin(); w != m_workers.end();) {
                    if (w->done->load()) {
                        w->thread.join();
                        w = m_workers.erase(w);
                    } else {
                        ++w;
                    }
                }
                // The flag is shared by the thread and its entry in m_workers, so it stays valid
                // wherever the entry is moved. It is set after Serve returns, so joining a flagged
                // worker hardly waits.
                auto done = std::make_shared<std::atomic<bool>>(false);
                m_workers.push_back({std::thread([this, fd, done] {
                                         Serve(fd);
                                         done->store(true);
                                     }),
                                     done});
            }
        }
    });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Order matters: the flag ends waiting workers, the pipe byte wakes the acceptor from its
    // endless poll, and joining the acceptor first means that no worker is added while the list is
    // joined. The descriptors are closed when no thread uses them.
    m_stop.store(true);
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!::write(m_wake[1], &c, 1);
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto& w : m_workers)
        w.thread.join();
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// A handler can delay its answer with this: it returns within about 20 ms of the stop flag, where
// a plain sleep would hold up the destructor's join.
void LoopbackHttpServer::WaitForStop(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void LoopbackHttpServer::Serve(int fd)
{
    std::string buffer;
    // One deadline covers the whole connection, not each request. Together with the 100 ms poll it
    // keeps a silent client from holding the worker for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto readMore = [&]() {
        while (!m_stop.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r == 0)
                continue;
            if (r < 0)
                return false;
            char chunk[16384];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    for (;;) {
        std::size_t headEnd;
        // Bytes beyond the current request stay in the buffer, so a second request sent along with
        // the first is served from it without reading.
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!readMore())
                goto done;
        {
            HttpRequestSeen request;
            // The head keeps the line end of its last header, and the blank line is dropped. For
            // "GET / HTTP/1.1\r\nHost: x\r\n\r\n" headEnd is 23, the head takes 25 bytes and 27
            // leave the buffer.
            request.head = buffer.substr(0, headEnd + 2);
            const std::string lower = Lower(request.head);
            std::size_t length = 0;
            // 17 is the length of the searched text with its CR and LF; strtoul skips the space
            // before the number. Without this header the body counts as empty.
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
            buffer.erase(0, headEnd + 4);
            while (buffer.size() < length)
                if (!readMore())
                    goto done;
            request.body.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
            buffer.erase(0, length);
            ++m_requests;
            if (!m_handler(fd, request) || lower.find("\r\nconnection: close") != std::string::npos)
                goto done;
        }
    }
done:
    ::close(fd);
}

// `extraHeaders` goes right before the blank line, so each header in it has to end with CR LF, as
// in "X-A: 1\r\n". A failed write is not reported.
void WriteResponse(int fd, int status, const std::string& contentType, const std::vector<std::uint8_t>& body,
                   const std::string& extraHeaders)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n";
    if (WriteAll(fd, head.data(), head.size()) && !body.empty())
        WriteAll(fd, body.data(), body.size());
}

// `index` is captured by value, so the handler can outlive the argument. Each request gets a
// folder of its own, so connections answered at the same time do not overwrite each other's files.
LoopbackHttpServer::Handler OpenSslOcspHandler(const std::filesystem::path& index)
{
    return [index](int fd, const HttpRequestSeen& request) {
        const Pki& pki = TestPki();
        TempDir dir;
        WriteFile(dir / "req.der", request.body);
        RunResult r = Run({"openssl", "ocsp", "-index", index.empty() ? pki.path("index.txt").string() : index.string(), "-CA",
                           pki.path("intermediate-ca.pem").string(), "-rsigner", pki.path("ocsp-responder.pem").string(),
                           "-rkey", pki.path("ocsp-responder.key").string(), "-reqin", (dir / "req.der").string(),
                           "-respout", (dir / "resp.der").string(), "-nmin", "10"},
                          30);
        if (r.exitCode != 0 || !std::filesystem::exists(dir / "resp.der")) {
            WriteResponse(fd, 500, "text/plain", std::vector<std::uint8_t>(r.err.begin(), r.err.end()));
            return true;
        }
        WriteResponse(fd, 200, "application/ocsp-response", ReadFile(dir / "resp.der"));
        return true;
    };
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    // The arguments and the log path are prepared before fork: in a process with several threads
    // the child may call only async-signal-safe functions until exec, and allocating memory is not
    // one.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string logPath = log.string();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (in >= 0)
            ::dup2(in, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and the destructor's
    // kill of -m_pid reaches it.
    if (m_pid > 0)
        ::setpgid(m_pid, m_pid);
}

ServerProcess::~ServerProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The group's other members (worker processes) go too.
            ::kill(-m_pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool ServerProcess::Running()
{
    int status = 0;
    // waitpid reaps an ended child, after which the system may give its number to another process;
    // -1 keeps later calls from signalling that one.
    if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid > 0;
}

// True means that something accepts connections on the port, not that it is this child;
// DemoResponder therefore pauses and asks Running() as well. A child that ends early gives false
// at once.
bool ServerProcess::WaitListening(unsigned port, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qvtest
