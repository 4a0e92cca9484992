// Servers the HTTP tests talk to, all on loopback and on ports chosen at run
// time: a small HTTP server made in the test (to misbehave on purpose, or to
// put the real `openssl ocsp` responder behind a loopback-only socket), and
// real server programs (apache2, squid) run from configuration files written
// into a temporary folder. Every server is stopped by its destructor, so a
// failing assertion stops it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// A port on 127.0.0.1 that nothing listened on a moment ago.
unsigned FreeLoopbackPort();

// Whether a program is on PATH (or an absolute path that exists).
bool HaveProgram(const std::string& name);

// The full path of a program on PATH or in the system folders (/usr/sbin,
// /sbin: server tools live there and are not on every user's PATH); empty
// when there is none.
std::string FindProgram(const std::string& name);

struct HttpRequestSeen {
    std::string head;  // request line and header lines
    std::vector<std::uint8_t> body;
};

// An HTTP/1.1 server on 127.0.0.1 answering each request with `handler`,
// which writes the whole response (or nothing) to the connection and
// returns whether the connection may carry another request.
class LoopbackHttpServer {
public:
    using Handler = std::function<bool(int fd, const HttpRequestSeen& request)>;
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned port() const { return m_port; }
    std::string url(const std::string& path = "/") const;
    int connections() const { return m_connections.load(); }
    int requests() const { return m_requests.load(); }
    // Whether the server is being stopped (handlers that stall poll it).
    bool stopping() const { return m_stop.load(); }
    // Waits up to `ms` for the stop, for handlers that hang on purpose.
    void WaitForStop(int ms) const;

private:
    void Serve(int fd);
    Handler m_handler;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0}, m_requests{0};
    std::thread m_acceptor;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> m_workers;
};

// Writes a complete response with a body.
void WriteResponse(int fd, int status, const std::string& contentType, const std::vector<std::uint8_t>& body,
                   const std::string& extraHeaders = {});

// A handler that answers each OCSP request with the real `openssl ocsp`
// responder over the test PKI (index.txt of the intermediate CA, signed by
// ocsp-responder), or over the database `index` when one is given.
LoopbackHttpServer::Handler OpenSslOcspHandler(const std::filesystem::path& index = {});

// A socket on 127.0.0.1 whose connections the kernel completes and nobody
// ever reads from or answers: a responder that has gone silent.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    unsigned port() const { return m_port; }
    std::string url(const std::string& path = "/ocsp") const;
    // The listening socket, for a test that accepts on it itself.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    unsigned m_port = 0;
};

// A server program running in its own process group; stopped (TERM, then
// KILL after a bound) on destruction.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Waits until something accepts on 127.0.0.1:port; false when the
    // process ended or the time ran out.
    bool WaitListening(unsigned port, int seconds);
    // Whether the process is still running.
    bool Running();

private:
    int m_pid = -1;
};

}  // namespace qvtest
