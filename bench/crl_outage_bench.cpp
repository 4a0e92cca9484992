// Eight threads check certificates of one intermediate at once while the
// server of its CRL takes connections and never answers: the wall time of
// such a round, and the connections it sent, with the CRL cold and with the
// failure already remembered. The retrieval time-out of each check is
// 1 s here (15 s by default; a fetch waits that long).
#include <quorvex/platform/crypt_verify.h>

#include "bench_pki.h"
#include "platform/crypt/owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Velkaro;

constexpr DWORD kTimeoutMs = 1000;
constexpr int kThreads = 8;

// A loopback port whose connections the kernel completes and nobody
// accepts until they are counted.
class SilentPort {
public:
    SilentPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(m_fd, 128) != 0 ||
            ::fcntl(m_fd, F_SETFL, O_NONBLOCK) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(m_fd); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int TakeConnections()
    {
        int taken = 0;
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken)
            ::close(fd);
        return taken;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The revocation test PKI with every distribution point on the silent port.
class SilentPki {
public:
    SilentPki() : m_folder("quorvex-crl-outage")
    {
        const std::string cmd = "bash '" + std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-revocation-pki.sh' '" +
                                m_folder.path().string() + "' " + m_silent.base() + " http://127.0.0.1:1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("make-revocation-pki.sh failed");
    }
    Crypt::UniqueCertContext Cert(const std::string& name) const
    {
        std::ifstream in(m_folder.path() / (name + ".der"), std::ios::binary);
        const std::vector<BYTE> der(std::istreambuf_iterator<char>(in), {});
        return Crypt::UniqueCertContext(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    }
    SilentPort& silent() { return m_silent; }

private:
    SilentPort m_silent;
    qvbench::TempFolder m_folder;
};

SilentPki& Pki()
{
    static SilentPki pki;
    return pki;
}

// One round: eight checks of leaf-good by inter-ca, released together;
// false unless every one came back offline.
bool Round()
{
    auto leaf = Pki().Cert("leaf-good");
    auto issuer = Pki().Cert("inter-ca");
    std::latch start(kThreads);
    std::atomic<int> offline{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            void* contexts[] = {const_cast<CERT_CONTEXT*>(leaf.get())};
            CERT_REVOCATION_PARA para{};
            para.cbSize = sizeof para;
            para.pIssuerCert = issuer.get();
            para.dwUrlRetrievalTimeout = kTimeoutMs;
            CERT_REVOCATION_STATUS status{};
            status.cbSize = sizeof status;
            start.arrive_and_wait();
            CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0, &para, &status);
            if (status.dwError == static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE))
                ++offline;
        });
    for (auto& t : threads)
        t.join();
    return offline == kThreads;
}

void Report(benchmark::State& state, int connections)
{
    state.counters["connections/round"] =
        benchmark::Counter(connections, benchmark::Counter::kAvgIterations);
}

// Nothing remembered: every round begins with a flush.
void BM_SilentCrlServerCold(benchmark::State& state)
{
    Pki().silent().TakeConnections();
    int connections = 0;
    for (auto _ : state) {
        CertFlushRevocationCache();
        if (!Round())
            state.SkipWithError("a check was not offline");
        connections += Pki().silent().TakeConnections();
    }
    Report(state, connections);
}
BENCHMARK(BM_SilentCrlServerCold)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The rounds after the first, within the time a failure is remembered.
void BM_SilentCrlServerAgain(benchmark::State& state)
{
    CertFlushRevocationCache();
    Round();
    Pki().silent().TakeConnections();
    int connections = 0;
    for (auto _ : state) {
        if (!Round())
            state.SkipWithError("a check was not offline");
        connections += Pki().silent().TakeConnections();
    }
    Report(state, connections);
}
BENCHMARK(BM_SilentCrlServerAgain)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
