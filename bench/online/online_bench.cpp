// The online check end to end over loopback, against a real `openssl ocsp`
// responder (which closes the connection after each answer) and against a
// keep-alive server handing out a response that responder signed:
//   - first check: a new request (so a new session) per check;
//   - new requests on eight threads to the keep-alive server (the idle
//     connections of the process taken again);
//   - repeated checks on one request (its session kept);
//   - the same check made with OpenSSL's own OCSP client API;
//   - the tool as a whole process beside `openssl ocsp -url`: wall time and the
//     children's CPU per check.
// The CPU time of the in-process benchmarks is that of the checking thread:
// the client's own cost, without the responder's signing.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/platform/crypt.h>

#include "platform/crypt/owners.h"
#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

using namespace Velkaro;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::CResponse;

namespace {

// QUORVEX_BENCH_TOOL names another build of the tool to time in its place
// (an earlier one, say), in the same run as openssl.
std::string ToolPath()
{
    const char* other = std::getenv("QUORVEX_BENCH_TOOL");
    return other && *other ? other : std::string(QUORVEX_BINARY_DIR) + "/bin/quorvex";
}

struct Fixture {
    std::unique_ptr<qvtest::TempDir> home;
    std::unique_ptr<qvtest::DemoResponder> responder;
    Crypt::UniqueCertContext good, ca;
    Crypt::UniqueCertStore roots;
    Crypt::UniqueChainEngine engine;
    std::vector<unsigned char> canned;  // a signed answer for `good`, without a nonce
    std::unique_ptr<qvtest::LoopbackHttpServer> keepAlive;

    Fixture()
    {
        home = std::make_unique<qvtest::TempDir>();
        setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        responder = std::make_unique<qvtest::DemoResponder>();
        good.reset(CertCreateCertificateContextFromFile(responder->path("good.pem").c_str()));
        ca.reset(CertCreateCertificateContextFromFile(responder->path("ca.pem").c_str()));
        if (!good || !ca)
            throw std::runtime_error("demo certificates unreadable");
        // The demo CA is trusted for this run, as --trust does in the tool.
        roots.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        CertAddCertificateContextToStore(roots.get(), ca.get(), CERT_STORE_ADD_ALWAYS, nullptr);
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hAdditionalRoot = roots.get();
        HCERTCHAINENGINE h = nullptr;
        if (!CertCreateCertificateChainEngine(&config, &h))
            throw std::runtime_error("no chain engine");
        engine.reset(h);
        CertSetDefaultChainEngine(h);

        // openssl signs one answer to a request without nonce, served again
        // and again on kept connections.
        const auto dir = home->path();
        const auto run = qvtest::Run({"openssl", "ocsp", "-issuer", responder->path("ca.pem").string(), "-cert",
                                      responder->path("good.pem").string(), "-no_nonce", "-reqout",
                                      (dir / "q.der").string()});
        const auto sign = qvtest::Run(
            {"openssl", "ocsp", "-index", responder->path("index.txt").string(), "-CA",
             responder->path("ca.pem").string(), "-rsigner", responder->path("responder.pem").string(), "-rkey",
             responder->path("responder.key").string(), "-reqin", (dir / "q.der").string(), "-respout",
             (dir / "r.der").string(), "-ndays", "2"});
        if (run.exitCode != 0 || sign.exitCode != 0)
            throw std::runtime_error("openssl could not make the kept answer: " + run.err + sign.err);
        canned = qvtest::ReadFile(dir / "r.der");
        keepAlive = std::make_unique<qvtest::LoopbackHttpServer>([this](int fd, const qvtest::HttpRequestSeen&) {
            // Head and body leave in two writes: without this the body
            // waits for the client's delayed acknowledgement (40 ms).
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            qvtest::WriteResponse(fd, 200, "application/ocsp-response", canned);
            return true;
        });
    }
    ~Fixture() { CertSetDefaultChainEngine(nullptr); }
};

Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

void Check(CRequest& request, benchmark::State& state)
{
    try {
        CResponse& response = request.Send(true);
        benchmark::DoNotOptimize(&response);
    } catch (const CAtlException& e) {
        state.SkipWithError(("check failed: 0x" + std::to_string(static_cast<unsigned>(e.m_hr))).c_str());
    }
}

void PerCheck(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A new request per check: policy, CertID, nonce, a new session (and TCP
// connection: openssl closes each one), the certificate's AIA, full
// verification.
void BM_CheckFirst_Quorvex(benchmark::State& state)
{
    Fixture& data = Data();
    for (auto _ : state) {
        CRequest request(data.good.get(), data.ca.get());
        Check(request, state);
    }
    PerCheck(state);
}
BENCHMARK(BM_CheckFirst_Quorvex)->UseRealTime()->MinTime(2.0);

// One request checked again and again against the real responder; the
// request keeps its encoding and nonce, openssl closes each connection.
void BM_CheckRepeated_Quorvex(benchmark::State& state)
{
    Fixture& data = Data();
    CRequest request(data.good.get(), data.ca.get());
    for (auto _ : state)
        Check(request, state);
    PerCheck(state);
}
BENCHMARK(BM_CheckRepeated_Quorvex)->UseRealTime()->MinTime(2.0);

// One request without nonce on a kept session: one TCP connection for all
// checks, the answer verified in full each time.
void BM_CheckRepeated_Quorvex_KeptSession(benchmark::State& state)
{
    Fixture& data = Data();
    CRequest request(data.good.get(), data.ca.get());
    request.put_UseNonce(false);
    const std::string narrow = data.keepAlive->url("/ocsp");
    const std::wstring url(narrow.begin(), narrow.end());
    request.put_OCSPAddress(url.c_str());
    const int before = data.keepAlive->connections();
    for (auto _ : state)
        Check(request, state);
    PerCheck(state);
    state.counters["connections"] = data.keepAlive->connections() - before;
}
BENCHMARK(BM_CheckRepeated_Quorvex_KeptSession)->UseRealTime()->MinTime(2.0);

// A new request per check on eight threads, all to the keep-alive server,
// as a service checking its clients does: the request objects come and go,
// the connections to the responder stay for the next ones.
void BM_CheckNewRequests_KeepAliveResponder(benchmark::State& state)
{
    Fixture& data = Data();
    const std::string narrow = data.keepAlive->url("/ocsp");
    const std::wstring url(narrow.begin(), narrow.end());
    for (auto _ : state) {
        CRequest request(data.good.get(), data.ca.get());
        request.put_UseNonce(false);
        request.put_OCSPAddress(url.c_str());
        Check(request, state);
    }
    PerCheck(state);
    // All the server accepted since the fixture began, once.
    if (state.thread_index() == 0)
        state.counters["connections"] = data.keepAlive->connections();
}
BENCHMARK(BM_CheckNewRequests_KeepAliveResponder)->Threads(8)->UseRealTime()->MinTime(2.0);

// The same check with OpenSSL's client API: CertID and nonce, the POST over
// a new connection, the response's signature and the responder's chain to
// the demo CA, the status.
void OpenSslCheck(benchmark::State& state, const std::string& port, X509* cert, X509* issuer, X509_STORE* store)
{
    OCSP_REQUEST* req = OCSP_REQUEST_new();
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert, issuer);
    OCSP_CERTID* find = OCSP_CERTID_dup(id);
    OCSP_request_add0_id(req, id);
    OCSP_request_add1_nonce(req, nullptr, 8);
    BIO* bio = BIO_new_connect(("127.0.0.1:" + port).c_str());
    OCSP_RESPONSE* resp = bio != nullptr && BIO_do_connect(bio) > 0 ? OCSP_sendreq_bio(bio, "/ocsp", req) : nullptr;
    OCSP_BASICRESP* basic = resp != nullptr ? OCSP_response_get1_basic(resp) : nullptr;
    int status = -1, reason = 0;
    ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
    const bool ok = basic != nullptr && OCSP_check_nonce(req, basic) > 0 &&
                    OCSP_basic_verify(basic, nullptr, store, 0) > 0 &&
                    OCSP_resp_find_status(basic, find, &status, &reason, &rev, &thisUpd, &nextUpd) > 0 &&
                    OCSP_check_validity(thisUpd, nextUpd, 300, -1) > 0 && status == V_OCSP_CERTSTATUS_GOOD;
    if (!ok)
        state.SkipWithError("openssl's check failed");
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    BIO_free_all(bio);
    OCSP_CERTID_free(find);
    OCSP_REQUEST_free(req);
}

void BM_CheckFirst_OpenSslApi(benchmark::State& state)
{
    Fixture& data = Data();
    const unsigned char* p = data.good->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &p, data.good->cbCertEncoded);
    p = data.ca->pbCertEncoded;
    X509* issuer = d2i_X509(nullptr, &p, data.ca->cbCertEncoded);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, issuer);
    const std::string port = std::to_string(data.responder->port());
    for (auto _ : state)
        OpenSslCheck(state, port, cert, issuer, store);
    PerCheck(state);
    X509_STORE_free(store);
    X509_free(issuer);
    X509_free(cert);
}
BENCHMARK(BM_CheckFirst_OpenSslApi)->UseRealTime()->MinTime(2.0);

// A whole process per check: its wall time, and from the kernel its CPU
// (user + system). Peak memory is not taken from here: a child's maximum
// resident size counts the pages of this (large) process it was spawned
// from; measure it with /usr/bin/time -v from a shell instead.
void RunProcesses(benchmark::State& state, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double cpuUs = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the check did not succeed");
            break;
        }
        cpuUs += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    posix_spawn_file_actions_destroy(&actions);
    PerCheck(state);
    state.counters["cpu_us_per_check"] = benchmark::Counter(cpuUs, benchmark::Counter::kAvgIterations);
}

void BM_Process_QuorvexCheck(benchmark::State& state)
{
    Fixture& data = Data();
    RunProcesses(state, {ToolPath(), "check", data.responder->path("good.pem").string(), "--issuer",
                         data.responder->path("ca.pem").string(), "--trust", data.responder->path("ca.pem").string(),
                         "--url", data.responder->url()});
}
BENCHMARK(BM_Process_QuorvexCheck)->UseRealTime()->MinTime(2.0);

void BM_Process_OpenSslOcspUrl(benchmark::State& state)
{
    Fixture& data = Data();
    RunProcesses(state, {"/usr/bin/openssl", "ocsp", "-issuer", data.responder->path("ca.pem").string(), "-cert",
                         data.responder->path("good.pem").string(), "-CAfile", data.responder->path("ca.pem").string(),
                         "-url", data.responder->url()});
}
BENCHMARK(BM_Process_OpenSslOcspUrl)->UseRealTime()->MinTime(2.0);

// Four certificates: the tool sends a request for each, openssl one
// request for the four.
void BM_Process_QuorvexCheckFour(benchmark::State& state)
{
    Fixture& data = Data();
    std::vector<std::string> argv{ToolPath(), "check"};
    for (const char* name : {"good.pem", "good.pem", "good.pem", "good.pem"})
        argv.push_back(data.responder->path(name).string());
    argv.insert(argv.end(), {"--issuer", data.responder->path("ca.pem").string(), "--trust",
                             data.responder->path("ca.pem").string(), "--url", data.responder->url()});
    RunProcesses(state, argv);
}
BENCHMARK(BM_Process_QuorvexCheckFour)->UseRealTime()->MinTime(2.0);

void BM_Process_OpenSslOcspUrlFour(benchmark::State& state)
{
    Fixture& data = Data();
    std::vector<std::string> argv{"/usr/bin/openssl", "ocsp", "-issuer", data.responder->path("ca.pem").string()};
    for (const char* name : {"good.pem", "good.pem", "good.pem", "good.pem"})
        argv.insert(argv.end(), {"-cert", data.responder->path(name).string()});
    argv.insert(argv.end(), {"-CAfile", data.responder->path("ca.pem").string(), "-url", data.responder->url()});
    RunProcesses(state, argv);
}
BENCHMARK(BM_Process_OpenSslOcspUrlFour)->UseRealTime()->MinTime(2.0);

// One or four certificates, each sent to the responder its AIA names, as a
// user would check them.
void BM_Process_QuorvexCheckByAia(benchmark::State& state)
{
    Fixture& data = Data();
    std::vector<std::string> argv{ToolPath(), "check"};
    for (std::int64_t i = 0; i < state.range(0); ++i)
        argv.push_back(data.responder->path("good.pem").string());
    argv.insert(argv.end(), {"--trust", data.responder->path("ca.pem").string()});
    RunProcesses(state, argv);
}
BENCHMARK(BM_Process_QuorvexCheckByAia)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

// libcurl's start-up alone (loaded, set up, one handle), to be taken off
// the tool's figures: what remains is ours.
void BM_Process_CurlStartAlone(benchmark::State& state)
{
    Data();
    RunProcesses(state, {QUORVEX_CURL_START});
}
BENCHMARK(BM_Process_CurlStartAlone)->UseRealTime()->MinTime(1.0);

// The tool's start-up alone: a subcommand that touches neither network nor
// stores.
void BM_Process_QuorvexVersion(benchmark::State& state)
{
    Data();
    RunProcesses(state, {ToolPath(), "--version"});
}
BENCHMARK(BM_Process_QuorvexVersion)->UseRealTime()->MinTime(1.0);

}  // namespace
