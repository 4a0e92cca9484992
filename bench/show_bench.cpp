// `quorvex show` of a real response file against what openssl takes to
// print and verify the same file (`openssl ocsp -respin F -resp_text
// -CAfile CA -issuer CA -cert LEAF -no_nonce`: without a request there is no
// nonce to compare), as whole processes: start, library
// loading, reading, decoding, verifying and printing. The two run in turn
// in every iteration, so that a shared machine's changes of speed weigh on
// both alike; the counters give each one's wall and CPU time per run and
// their ratio (target: show at most 1.5 times openssl).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Timing {
    double wall = 0, cpu = 0;  // seconds
};

// Runs a program with its output to /dev/null; the wall time and the CPU
// time (user and system) of the child.
Timing RunProgram(const std::vector<std::string>& argv, bool mustSucceed = true)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("wait4 failed");
    const auto end = std::chrono::steady_clock::now();
    if (mustSucceed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        throw std::runtime_error(argv[0] + " failed");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(end - start).count(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The demo PKI and openssl responder's answer for its good leaf, made once.
class ShowFiles {
public:
    static const ShowFiles& Get()
    {
        static ShowFiles files;
        return files;
    }
    fs::path dir;
    std::string Path(const std::string& name) const { return (dir / name).string(); }

private:
    ShowFiles()
    {
        char pattern[] = "/tmp/quorvex-show-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        RunProgram({"bash", std::string(QUORVEX_SOURCE_DIR) + "/tests/pki/make-demo-pki.sh", dir.string(),
                    "http://127.0.0.1:9/ocsp"});
        RunProgram({"openssl", "ocsp", "-issuer", Path("ca.pem"), "-cert", Path("good.pem"), "-reqout",
                    Path("req.der")});
        RunProgram({"openssl", "ocsp", "-index", Path("index.txt"), "-CA", Path("ca.pem"), "-rsigner",
                    Path("responder.pem"), "-rkey", Path("responder.key"), "-reqin", Path("req.der"), "-respout",
                    Path("resp.ors"), "-ndays", "1"});
        // The tool's own policy hive and stores: none.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    ~ShowFiles() { std::filesystem::remove_all(dir); }
};

void BM_ShowVersusOpensslOcsp(benchmark::State& state)
{
    const ShowFiles& f = ShowFiles::Get();
    const std::vector<std::string> show = {QUORVEX_TOOL, "show", f.Path("resp.ors"), "--trust", f.Path("ca.pem")};
    const std::vector<std::string> openssl = {"openssl", "ocsp", "-respin", f.Path("resp.ors"), "-resp_text",
                                              "-CAfile", f.Path("ca.pem"), "-issuer", f.Path("ca.pem"), "-cert",
                                              f.Path("good.pem"), "-no_nonce"};
    // Once each before timing: the page cache holds both programs.
    RunProgram(show);
    RunProgram(openssl);
    Timing ours, theirs;
    for (auto _ : state) {
        const Timing a = RunProgram(show);
        const Timing b = RunProgram(openssl);
        ours.wall += a.wall;
        ours.cpu += a.cpu;
        theirs.wall += b.wall;
        theirs.cpu += b.cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["show_ms"] = ours.wall / n * 1e3;
    state.counters["openssl_ms"] = theirs.wall / n * 1e3;
    state.counters["show_cpu_ms"] = ours.cpu / n * 1e3;
    state.counters["openssl_cpu_ms"] = theirs.cpu / n * 1e3;
    state.counters["ratio_wall"] = ours.wall / theirs.wall;
    state.counters["ratio_cpu"] = ours.cpu / theirs.cpu;
}
BENCHMARK(BM_ShowVersusOpensslOcsp)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
