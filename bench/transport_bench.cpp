// What one exchange costs the client over loopback: a POST of a request and
// the read of a stored response, on a kept session (one connection reused)
// and on a new session each time (the connection the last one left idle),
// and the same with the response decoded. The server runs on its own threads and answers
// from memory, so the CPU column is the client's own work. Beside them,
// `openssl ocsp -url` doing the same check as a program of its own (its CPU
// is in the child, so only the wall time compares).
#include <quorvex/CResponse.h>

#include "transport/http_settings.h"

#include "bench_pki.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP::Client;

namespace {

std::vector<BYTE> Fixture(const char* name)
{
    return qvbench::Pki().bytes(name);
}

// A keep-alive HTTP server on 127.0.0.1 answering every POST with `body`.
class FixedServer {
public:
    explicit FixedServer(std::vector<BYTE> body) : m_body(std::move(body))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port was left at zero, so bind takes a free one and getsockname reads back which.
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_listen, 128) != 0)
            throw std::runtime_error("cannot listen on loopback");
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_head = "HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
                 std::to_string(m_body.size()) + "\r\n\r\n";
        // Head and body share one buffer, so a single send answers a request.
        m_head.append(m_body.begin(), m_body.end());
        // Started last: the threads read the socket, m_head and m_stop without a lock, which holds
        // because the first two are set by now and stay unchanged while the threads run.
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~FixedServer()
    {
        // The order matters. The flag ends the loops, which look at it at least every 100 ms while
        // they wait; the acceptor is joined first because it adds to m_workers, and only then can
        // the list be walked.
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        for (auto& t : m_workers)
            t.join();
        ::close(m_listen);
    }
    std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(m_port) + L"/ocsp"; }

private:
    void Accept()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // One thread for each connection. A finished one stays in the list until the
            // destructor joins it.
            m_workers.emplace_back([this, fd] { Serve(fd); });
        }
    }
    // Gathers bytes until a whole request is there, answers it, and keeps any surplus for the
    // next, so requests may arrive in pieces or several at once.
    void Serve(int fd)
    {
        std::string in;
        char buf[8192];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            // Only a timeout goes round again to look at m_stop; an error falls through to recv,
            // which reports it.
            if (::poll(&p, 1, 100) == 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                std::size_t length = 0;
                // The name must lie before the end of the head, so the same text in a body does
                // not count. 16 is the length of "Content-Length: ", and stoul stops at the line's
                // end. Without the field the length stays 0.
                if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
                    length = std::stoul(in.substr(at + 16));
                // With the head ending at 120 and a length of 76, the request takes 120 + 4 + 76 =
                // 200 bytes; at 150 the loop goes back to recv for the rest.
                if (in.size() < end + 4 + length)
                    break;
                // HTTP/1.0 and "Connection: close" clients wait for the close.
                const std::string head = in.substr(0, end);
                // The first letter is left off so that both "Connection" and "connection" match.
                const bool close = head.find(" HTTP/1.0\r\n") != std::string::npos ||
                                   head.find("onnection: close") != std::string::npos;
                in.erase(0, end + 4 + length);
                // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE,
                // which would end the benchmark. The goto leaves both loops at once.
                if (::send(fd, m_head.data(), m_head.size(), MSG_NOSIGNAL) < 0 || close)
                    goto done;
            }
        }
    done:
        ::close(fd);
    }

    std::vector<BYTE> m_body;
    std::string m_head;
    int m_listen = -1;
    unsigned m_port = 0;
    // Written by the destructor's thread and read by the acceptor and the workers, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::list<std::thread> m_workers;
};

// Started at the first call and shared by the benchmarks after it, until the program exits.
FixedServer& Server()
{
    static FixedServer server(Fixture("ocsp/response.der"));
    return server;
}

CHttpSettings Settings()
{
    CHttpSettings s;
    s.responderAddress = Server().url();
    s.proxyAddressSet = true;
    return s;
}

const wchar_t kAgent[] = L"Velkaro quorvex.dll";
const wchar_t kHeader[] = L"Content-type: application/ocsp-request";

void BM_ExchangeKeptSession(benchmark::State& state)
{
    const CBlob request(Fixture("ocsp/request.der"));
    // Made outside the loop, so whatever SendRequest keeps in the settings carries over to the
    // next pass.
    CHttpSettings settings = Settings();
    for (auto _ : state)
        benchmark::DoNotOptimize(SendRequest(settings, kAgent, kHeader, request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeKeptSession);

void BM_ExchangeNewSession(benchmark::State& state)
{
    const CBlob request(Fixture("ocsp/request.der"));
    for (auto _ : state) {
        // Made and destroyed inside the loop, so the cost of setting up and dropping the settings
        // is part of the measured time.
        CHttpSettings settings = Settings();
        benchmark::DoNotOptimize(SendRequest(settings, kAgent, kHeader, request));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeNewSession);

void BM_ExchangeKeptSessionAndDecode(benchmark::State& state)
{
    const CBlob request(Fixture("ocsp/request.der"));
    CHttpSettings settings = Settings();
    for (auto _ : state) {
        const CBlob body = SendRequest(settings, kAgent, kHeader, request);
        // A fresh object each pass, so no decoded state is reused. The difference from
        // BM_ExchangeKeptSession is the cost of the decoding.
        CResponse response;
        response.Import(body.pbData(), body.cbData(), nullptr);
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeKeptSessionAndDecode);

void BM_OpenSslOcspUrl(benchmark::State& state)
{
    const std::string data = qvbench::Pki().dir().string() + "/";
    std::string url = "http://127.0.0.1:";
    for (wchar_t c : Server().url().substr(17))
        url += static_cast<char>(c);
    // A stored response cannot echo a fresh nonce, so none is sent, and the response's signature
    // is not verified.
    std::vector<std::string> args{"openssl", "ocsp",     "-issuer",   data + "intermediate-ca.der",
                                  "-cert",   data + "leaf-rsa.der", "-no_nonce", "-noverify",
                                  "-url",    url,      "-respout",  "/dev/null"};
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // the last spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's output and error streams go to /dev/null, so its text does not mix with the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // posix_spawnp returns an error number, not -1. Waiting inside the loop puts the child's
        // whole life into the wall time and leaves no zombie. The break, unlike a return, still
        // reaches the cleanup below.
        if (posix_spawnp(&pid, "openssl", &quiet, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("openssl ocsp -url failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
    state.SetItemsProcessed(state.iterations());
}
// The parent mostly sleeps in waitpid, so its CPU time would make the library choose far too many
// iterations; wall time sets the count instead.
BENCHMARK(BM_OpenSslOcspUrl)->UseRealTime();

}  // namespace
