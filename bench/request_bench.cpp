// What an application pays for a request: constructing a CRequest (the
// policy load from hives already parsed), and a CRequest from a certificate
// and its issuer exported as DER, beside the same request built and encoded
// with OpenSSL's OCSP API. Both sides start from the two certificates' DER,
// as an application holding them would.
#include <quorvex/CRequest.h>
#include <quorvex/platform/crypt.h>

#include "bench_pki.h"
#include "platform/registry/hive_watch.h"
#include "platform/registry/registry.h"
#include "policy/ClientPolicy.h"

#include <benchmark/benchmark.h>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;

namespace {

// A typical client policy: a few values set by the administrator, the rest
// at their defaults. Kept in the user hive (the machine hive of a test
// machine is absent), so that no test hook is needed.
const char* const kUserHive =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\r\n"
    "\"NonceLength\"=dword:00000008\r\n\"UseNonceByDefault\"=dword:1\r\n\"ResponseAccuracy\"=dword:00000e10\r\n"
    "\"AuthTypeDefault\"=dword:0\r\n\"DefaultOCSPURL\"=\"http://ocsp.example/\"\r\n"
    "\"AllowedOCSPsSetted\"=dword:1\r\n"
    "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP\\AllowedOCSPs]\r\n"
    "\"1\"=\"http://ocsp.example/\"\r\n\"2\"=\"http://127.0.0.1:8888/ocsp\"\r\n";

// The test PKI (made once by the repository's script) and the policy hive.
struct Fixture {
    std::filesystem::path dir;
    std::vector<unsigned char> leaf, issuer;

    Fixture()
    {
        char pattern[] = "/tmp/quorvex-request-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        leaf = qvbench::Pki().bytes("leaf-rsa.der");
        issuer = qvbench::Pki().bytes("intermediate-ca.der");
        std::filesystem::create_directories(dir / "config" / "quorvex");
        std::ofstream(dir / "config" / "quorvex" / "user.reg", std::ios::binary) << kUserHive;
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // The hives are watched once the process has looked for a while:
        // the figures are those of a service, not of its first second.
        const auto armed = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(Os::CPathWatch::kArmDelayMs + 100);
        RegHivesVersion version;
        while (std::chrono::steady_clock::now() < armed) {
            RegGetHivesVersion(version);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        RegGetHivesVersion(version);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

const Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

void BM_CRequestConstruct(benchmark::State& state)
{
    Data();
    for (auto _ : state) {
        CRequest request;
        benchmark::DoNotOptimize(&request);
    }
}
BENCHMARK(BM_CRequestConstruct);

// The same on four threads at once (time per request across them): the
// share of the check and the load that the threads contend for.
void BM_CRequestConstructOnFourThreads(benchmark::State& state)
{
    Data();
    for (auto _ : state) {
        CRequest request;
        benchmark::DoNotOptimize(&request);
    }
}
BENCHMARK(BM_CRequestConstructOnFourThreads)->Threads(4)->UseRealTime();

// The parts of the above: the one system call that tells that nothing
// happened in the hive folders, all of the check that neither hive changed
// (that call, and the look at the environment for the user hive's place),
// and the policy load that rests on it.
void BM_HiveWatchQuietAlone(benchmark::State& state)
{
    const Fixture& data = Data();
    Registry::CHiveWatch watch;
    // A watch is made from the third request on, once the process has
    // looked for a while, as a process that looks again and again gets it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Os::CPathWatch::kArmDelayMs + 500);
    while (!watch.armed() && std::chrono::steady_clock::now() < until) {
        watch.Arm((data.dir / "absent" / "machine.reg").string(),
                  (data.dir / "config" / "quorvex" / "user.reg").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!watch.armed())
        state.SkipWithError("the hive folders cannot be watched here");
    else
        for (auto _ : state)
            benchmark::DoNotOptimize(watch.Quiet());
}
BENCHMARK(BM_HiveWatchQuietAlone);

void BM_HivesVersionUnchanged(benchmark::State& state)
{
    Data();
    RegHivesVersion version;
    for (auto _ : state)
        benchmark::DoNotOptimize(RegGetHivesVersion(version));
}
BENCHMARK(BM_HivesVersionUnchanged);

void BM_ClientPolicyLoadCurrent(benchmark::State& state)
{
    Data();
    for (auto _ : state)
        benchmark::DoNotOptimize(PKI::OCSP::Client::CClientPolicy::LoadCurrent());
}
BENCHMARK(BM_ClientPolicyLoadCurrent);

// The same beside four threads that write in the user hive's folder all
// the time, as a busy log or a trace file there would: range 0 is the quiet
// folder, 1 four writers appending to their files, 2 four writers making and
// removing files (each an entry of the folder, the adversarial case: every
// load then finds the watch unquiet and looks at the files).
class FolderWriters {
public:
    FolderWriters(int mode)
    {
        const std::filesystem::path folder = Data().dir / "config" / "quorvex";
        for (int t = 0; mode != 0 && t < 4; ++t)
            m_threads.emplace_back([this, mode, path = (folder / ("busy-" + std::to_string(t))).string()] {
                static constexpr char kLine[] = "a line of a busy log file\n";
                const int fd = mode == 1 ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
                while (!m_stop.load(std::memory_order_relaxed)) {
                    if (mode == 1) {
                        if (::write(fd, kLine, sizeof kLine - 1) < 0)
                            break;
                    } else {
                        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                        if (made >= 0)
                            ::close(made);
                        ::unlink(path.c_str());
                    }
                }
                if (fd >= 0)
                    ::close(fd);
                ::unlink(path.c_str());
            });
    }
    ~FolderWriters()
    {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

void BM_CRequestConstructBesideWriters(benchmark::State& state)
{
    Data();
    const FolderWriters writers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CRequest request;
        benchmark::DoNotOptimize(&request);
    }
}
BENCHMARK(BM_CRequestConstructBesideWriters)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Eight threads making requests beside the writers (time per request across
// them): one thread takes the watch's events while the others go on.
std::unique_ptr<FolderWriters> g_writers;
void StartWriters(const benchmark::State& state)
{
    Data();
    g_writers = std::make_unique<FolderWriters>(static_cast<int>(state.range(0)));
}
void StopWriters(const benchmark::State&) { g_writers.reset(); }

void BM_CRequestConstructBesideWritersOnEightThreads(benchmark::State& state)
{
    for (auto _ : state) {
        CRequest request;
        benchmark::DoNotOptimize(&request);
    }
}
BENCHMARK(BM_CRequestConstructBesideWritersOnEightThreads)
    ->Arg(0)->Arg(1)->Arg(2)->Threads(8)->UseRealTime()->Setup(StartWriters)->Teardown(StopWriters);

void BM_HivesVersionBesideWriters(benchmark::State& state)
{
    Data();
    const FolderWriters writers(static_cast<int>(state.range(0)));
    RegHivesVersion version;
    for (auto _ : state)
        benchmark::DoNotOptimize(RegGetHivesVersion(version));
}
BENCHMARK(BM_HivesVersionBesideWriters)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The worst case of the above: the user hive is saved anew (renamed over,
// as editors do) before every request, so that no load can take the values
// of the last one and each pays the full load, the file's parse and the
// taking of the folder's events. The save itself is timed alone beside it
// (what remains is the request's part).
void SaveUserHive(std::size_t round)
{
    const std::filesystem::path folder = Data().dir / "config" / "quorvex";
    // Two texts of the same size, so that only the content tells them apart.
    std::string text = kUserHive;
    text += round % 2 ? "\"3\"=\"a\"\r\n" : "\"3\"=\"b\"\r\n";
    std::ofstream(folder / "next.reg", std::ios::binary) << text;
    std::filesystem::rename(folder / "next.reg", folder / "user.reg");
}

void BM_CRequestConstructHiveChangedEachTime(benchmark::State& state)
{
    std::size_t round = 0;
    for (auto _ : state) {
        SaveUserHive(++round);
        CRequest request;
        benchmark::DoNotOptimize(&request);
    }
}
BENCHMARK(BM_CRequestConstructHiveChangedEachTime);

void BM_UserHiveSaveAlone(benchmark::State& state)
{
    Data();
    std::size_t round = 0;
    for (auto _ : state)
        SaveUserHive(++round);
}
BENCHMARK(BM_UserHiveSaveAlone);

// Ours: contexts from the DER, a request for the certificate with its
// issuer (policy load, CertID, nonce), the size query and the export.
void BM_CRequestFromCertExport(benchmark::State& state)
{
    const Fixture& data = Data();
    std::vector<BYTE> out(4096);
    for (auto _ : state) {
        PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data.leaf.data(),
                                                           static_cast<DWORD>(data.leaf.size()));
        PCCERT_CONTEXT issuer = CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data.issuer.data(), static_cast<DWORD>(data.issuer.size()));
        {
            CRequest request(leaf, issuer);
            DWORD size = 0;
            request.Export(nullptr, &size);
            request.Export(out.data(), &size);
            benchmark::DoNotOptimize(size);
        }
        CertFreeCertificateContext(issuer);
        CertFreeCertificateContext(leaf);
    }
}
BENCHMARK(BM_CRequestFromCertExport);

// OpenSSL: the same request (SHA-1 CertID, an 8-byte nonce) from the same
// DER.
void BM_OpenSslRequestFromCertEncode(benchmark::State& state)
{
    const Fixture& data = Data();
    std::vector<unsigned char> out(4096);
    for (auto _ : state) {
        const unsigned char* p = data.leaf.data();
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(data.leaf.size()));
        p = data.issuer.data();
        X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(data.issuer.size()));
        OCSP_REQUEST* request = OCSP_REQUEST_new();
        OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
        if (!leaf || !issuer || !request || !id || !OCSP_request_add0_id(request, id) ||
            !OCSP_request_add1_nonce(request, nullptr, 8)) {
            state.SkipWithError("OpenSSL failed to build the request");
            break;
        }
        const int size = i2d_OCSP_REQUEST(request, nullptr);
        unsigned char* q = out.data();
        benchmark::DoNotOptimize(i2d_OCSP_REQUEST(request, &q));
        benchmark::DoNotOptimize(size);
        OCSP_REQUEST_free(request);
        X509_free(issuer);
        X509_free(leaf);
    }
}
BENCHMARK(BM_OpenSslRequestFromCertEncode);

// The same pair with the certificates parsed once outside the loop: what
// building and encoding a request costs beside OpenSSL's, without the
// certificate parsing that dominates the pair above.
void BM_CRequestFromContextsExport(benchmark::State& state)
{
    const Fixture& data = Data();
    std::vector<BYTE> out(4096);
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data.leaf.data(),
                                                       static_cast<DWORD>(data.leaf.size()));
    PCCERT_CONTEXT issuer = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data.issuer.data(),
                                                         static_cast<DWORD>(data.issuer.size()));
    if (!leaf || !issuer)
        state.SkipWithError("cannot make the certificate contexts");
    else
        for (auto _ : state) {
            CRequest request(leaf, issuer);
            DWORD size = 0;
            request.Export(nullptr, &size);
            request.Export(out.data(), &size);
            benchmark::DoNotOptimize(size);
        }
    CertFreeCertificateContext(issuer);
    CertFreeCertificateContext(leaf);
}
BENCHMARK(BM_CRequestFromContextsExport);

void BM_OpenSslRequestFromX509Encode(benchmark::State& state)
{
    const Fixture& data = Data();
    std::vector<unsigned char> out(4096);
    const unsigned char* p = data.leaf.data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(data.leaf.size()));
    p = data.issuer.data();
    X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(data.issuer.size()));
    if (!leaf || !issuer)
        state.SkipWithError("cannot parse the certificates");
    else
        for (auto _ : state) {
            OCSP_REQUEST* request = OCSP_REQUEST_new();
            OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
            if (!request || !id || !OCSP_request_add0_id(request, id) ||
                !OCSP_request_add1_nonce(request, nullptr, 8)) {
                state.SkipWithError("OpenSSL failed to build the request");
                OCSP_REQUEST_free(request);
                break;
            }
            const int size = i2d_OCSP_REQUEST(request, nullptr);
            unsigned char* q = out.data();
            benchmark::DoNotOptimize(i2d_OCSP_REQUEST(request, &q));
            benchmark::DoNotOptimize(size);
            OCSP_REQUEST_free(request);
        }
    X509_free(issuer);
    X509_free(leaf);
}
BENCHMARK(BM_OpenSslRequestFromX509Encode);

}  // namespace
