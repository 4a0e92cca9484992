// No credential outlives its exchange: a process that sent a password to a
// server and another to a proxy (apache2 and squid, both wanting Basic) is
// dumped with gcore once the exchange is over, and its core holds neither
// password, plain or wide, nor the Base64 of either login. (In sanitizer
// builds its memory is read through /proc instead, see below.)
#include "transport/transport_support.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// wchar_t as the library holds it (UTF-32 here).
std::string Wide(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const wchar_t w = static_cast<unsigned char>(c);
        out.append(reinterpret_cast<const char*>(&w), sizeof w);
    }
    return out;
}

std::string RandomPassword(const char* prefix)
{
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[20];
    RAND_bytes(bytes, sizeof bytes);
    std::string p = prefix;
    for (unsigned char b : bytes)
        p += alphabet[b % (sizeof alphabet - 1)];
    return p;
}

// The child, its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    ~Child()
    {
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string ReadLine(int seconds)
    {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (::read(out, &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        return line;
    }
};

void Start(Child& child, const std::vector<std::string>& args)
{
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    ASSERT_EQ(rc, 0) << "cannot start " << args[0];
}

// A sanitizer's shadow memory makes a core of terabytes: in those builds
// the child's writable memory is read through /proc instead (its registers
// then go unread).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's private writable mappings below 1 GB each (the sanitizers'
// shadow and reserved ranges are larger and hold no copies of data).
std::vector<unsigned char> WritableMemory(pid_t pid)
{
    std::vector<unsigned char> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return out;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        if (to - from > (1ul << 30))
            continue;
        std::vector<unsigned char> chunk(to - from);
        const ssize_t n = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
        if (n > 0)
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(mem);
    return out;
}

TEST(CredentialCore, NoPasswordNorLoginOutlivesTheExchange)
{
    if (!kSanitized && !qvtest::HaveProgram("gcore"))
        GTEST_SKIP() << "gcore (gdb) is not installed";
    if (!qvtest::HaveProgram("apache2") || !qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "apache2 or squid is not installed";
    const std::string password = RandomPassword("Srv-");
    const std::string proxyPassword = RandomPassword("Prx-");

    qvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    qvtest::WriteFile(dir / "basic", qvtest::BasicPasswordLine("alice", password));
    qvtest::WriteFile(dir / "proxy", qvtest::BasicPasswordLine("bob", proxyPassword));
    ::chmod((dir / "basic").c_str(), 0644);
    ::chmod((dir / "proxy").c_str(), 0644);
    qvtest::WriteFile(dir / "password", password + "\n");
    qvtest::WriteFile(dir / "proxy-password", proxyPassword + "\n");

    qvtest::LoopbackHttpServer backend([](int fd, const qvtest::HttpRequestSeen&) {
        qvtest::WriteResponse(fd, 200, "application/ocsp-response", {'o', 'k'});
        return true;
    });
    const unsigned apachePort = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("<Location /basic>\n  AuthType Basic\n  AuthName ocsp\n  AuthBasicProvider file\n"
                          "  AuthUserFile " + (dir / "basic").string() + "\n  Require valid-user\n"
                          "  ProxyPass " + backend.url("/") + "\n</Location>\n",
                          apachePort);
    ASSERT_TRUE(apache.started()) << apache.log();
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (dir / "proxy").string() +
                            "\nauth_param basic children 2\nauth_param basic realm proxy\n",
                        squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();

    Child child;
    Start(child, {QVTEST_CREDENTIAL_CHILD, "http://127.0.0.1:" + std::to_string(apachePort) + "/basic",
                  "http://127.0.0.1:" + std::to_string(squidPort), "alice", (dir / "password").string(), "bob",
                  (dir / "proxy-password").string()});
    // 407 from squid, 401 from apache, then the answer.
    ASSERT_EQ(child.ReadLine(60), "ready 200") << apache.log() << squid.log();

    std::vector<unsigned char> bytes;
    if (kSanitized) {
        bytes = WritableMemory(child.pid);
    } else {
        // The size bound keeps a runaway dump from filling the disk.
        const qvtest::RunResult dump = qvtest::Run(
            {"bash", "-c", "ulimit -f 1048576 && exec gcore -o \"$0\" \"$1\"", (dir / "core").string(),
             std::to_string(child.pid)},
            120);
        const std::filesystem::path core = dir / ("core." + std::to_string(child.pid));
        ASSERT_TRUE(std::filesystem::exists(core)) << dump.out << dump.err;
        bytes = qvtest::ReadFile(core);
        std::filesystem::remove(core);
    }
    ASSERT_GT(bytes.size(), 0u);

    const struct {
        const char* what;
        std::string text;
    } secrets[] = {
        {"the server login in Base64", Base64("alice:" + password)},
        {"the proxy login in Base64", Base64("bob:" + proxyPassword)},
        {"the server password", password},
        {"the proxy password", proxyPassword},
        {"the server password, wide", Wide(password)},
        {"the proxy password, wide", Wide(proxyPassword)},
    };
    for (const auto& s : secrets) {
        std::size_t found = 0;
        for (auto at = bytes.begin();
             (at = std::search(at, bytes.end(), s.text.begin(), s.text.end())) != bytes.end(); ++at) {
            ++found;
            const auto from = at - std::min<std::ptrdiff_t>(at - bytes.begin(), 120);
            std::string around(from, std::min(at + 60, bytes.end()));
            for (char& c : around)
                if (c < 32 || c > 126)
                    c = '.';
            ADD_FAILURE() << s.what << " at " << (at - bytes.begin()) << ": " << around;
        }
        EXPECT_EQ(found, 0u) << s.what << " is in the core";
    }
}

}  // namespace
