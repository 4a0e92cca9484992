// quorvex check --connect against a real `openssl s_server -status_file` on
// loopback, which presents a demo leaf and staples a response made by the
// real `openssl ocsp`; the online check beside it asks the demo responder.
#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::DemoResponder;
using qvtest::RunResult;

// Runs the tool as a child process against servers on loopback and compares its exit code,
// standard output and standard error with what each case expects. The suite setup creates a home
// directory, a responder and three response files, which the tests then share through static
// pointers. A typical test starts a TlsServer with a leaf and one of those files, calls Connect
// with its address and matches the verdict lines. Servers that stay silent or answer in plain HTTP
// cover the failures, and the usage errors need no server at all.
class ConnectTest : public ::testing::Test {
protected:
    // The order matters: Pki reads s_responder and Staple reads s_home, so both must exist before
    // the loop builds its command lines.
    static void SetUpTestSuite()
    {
        s_home = std::make_unique<qvtest::TempDir>();
        qvtest::UseToolEnvironment(s_home->path());
        s_responder = std::make_unique<DemoResponder>();
        // Responses as a server would have fetched them to staple: for
        // good.demo and revoked.demo, and one for good.demo signed by a
        // responder without authority over the demo CA.
        const struct {
            const char* file;
            const char* leaf;
            // The base name of the signing pair; ".pem" and ".key" are added to it below.
            const char* signer;
        } staples[] = {
            {"good.der", "good.pem", "responder"},
            {"revoked.der", "revoked.pem", "responder"},
            {"rogue.der", "good.pem", "rogue-responder"},
        };
        for (const auto& s : staples) {
            // The command gets no URL: it takes the certificate's status from index.txt, signs the
            // response itself and writes it to the staple file. A response made in advance cannot
            // echo a client's nonce, hence -no_nonce. Issuer and CA are the same for each row, so
            // rogue.der differs from good.der in its signer and not in the certificate it speaks
            // of.
            const RunResult made = qvtest::Run(
                {"openssl", "ocsp", "-index", Pki("index.txt"), "-CA", Pki("ca.pem"), "-rsigner",
                 Pki(std::string(s.signer) + ".pem"), "-rkey", Pki(std::string(s.signer) + ".key"), "-issuer",
                 Pki("ca.pem"), "-cert", Pki(s.leaf), "-no_nonce", "-ndays", "1", "-respout", Staple(s.file)});
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
    }
    // Pki and Staple must not be called after this, since the pointers they dereference are null
    // again.
    static void TearDownTestSuite()
    {
        s_responder.reset();
        s_home.reset();
    }

    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }
    static std::string Staple(const std::string& name) { return (s_home->path() / name).string(); }

    // An s_server on 127.0.0.1 presenting `leaf` (and the CA) and stapling
    // `staple` (none when empty); with `sniLeaf`, that leaf is presented to
    // a client naming "revoked.demo".
    class TlsServer {
    public:
        // The port is chosen in the initializer list because the argument list below already
        // contains it. When the constructor returns, the server is listening, so a test may
        // connect at once.
        TlsServer(const std::string& leaf, const std::string& staple, const std::string& sniLeaf = {},
                  bool tls12 = false, bool withChain = true)
            : m_port(qvtest::FreeLoopbackPort())
        {
            std::vector<std::string> argv{"openssl", "s_server", "-quiet", "-accept",
                                          "127.0.0.1:" + std::to_string(m_port), "-cert", Pki(leaf + ".pem"),
                                          "-key", Pki(leaf + ".key")};
            // Without this the server sends its leaf alone, and the client has to find the issuer
            // elsewhere.
            if (withChain)
                argv.insert(argv.end(), {"-cert_chain", Pki("ca.pem")});
            if (!staple.empty())
                argv.insert(argv.end(), {"-status_file", Staple(staple)});
            // TLS 1.2 staples in a message of its own, TLS 1.3 inside the
            // certificate message.
            if (tls12)
                argv.push_back("-tls1_2");
            // s_server keeps the -cert pair for other clients and switches to the -cert2 pair when
            // the name sent is the one given by -servername.
            if (!sniLeaf.empty())
                argv.insert(argv.end(), {"-servername", "revoked.demo", "-cert2", Pki(sniLeaf + ".pem"), "-key2",
                                         Pki(sniLeaf + ".key")});
            m_server = std::make_unique<qvtest::ServerProcess>(argv, m_dir / "s_server.log");
            // A constructor cannot use the fatal ASSERT macros, which return from the function, so
            // a failed start is thrown and ends the test.
            if (!m_server->WaitListening(m_port, 20))
                throw std::runtime_error("openssl s_server did not start");
        }
        std::string at() const { return "127.0.0.1:" + std::to_string(m_port); }
        unsigned port() const { return m_port; }

    private:
        qvtest::TempDir m_dir;
        unsigned m_port;
        // Declared last and so destroyed first: the process object goes before the directory that
        // holds its log.
        std::unique_ptr<qvtest::ServerProcess> m_server;
    };

    // Adds the demo CA as trust to each run, with the extra options after it. A test that needs a
    // run without that trust, or without --connect, has to build its own argument list.
    static RunResult Connect(const std::string& at, std::vector<std::string> more = {})
    {
        std::vector<std::string> args{qvtest::ToolPath(), "check", "--connect", at, "--trust", Pki("ca.pem")};
        args.insert(args.end(), more.begin(), more.end());
        return qvtest::Run(args, 60);
    }

    // Held by pointer so that the suite setup and teardown decide when these are created and
    // released, not the start and end of the program.
    static inline std::unique_ptr<qvtest::TempDir> s_home;
    static inline std::unique_ptr<DemoResponder> s_responder;
};

// A fragment to be joined into larger patterns, so it has no anchors. The parentheses are escaped
// because they are part of the printed text; the time may be any value of the right shape.
const char kRevoked[] = "revoked \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ, keyCompromise\\)";

// The rows fix the meaning of the exit codes: 0 for good, 1 for revoked, 2 when there is no staple
// or an unknown status to go by, and 3 when a response is rejected. With both sources in play, a
// missing staple does not spoil a good online verdict, but a rejected one turns the run into a
// failure.
TEST_F(ConnectTest, StapledAndOnlineVerdicts)
{
    struct Case {
        const char* what;
        const char* leaf;
        const char* staple;  // empty: none
        bool stapledOnly;
        bool tls12;
        int exitCode;
        std::string out;  // the whole standard output, as a pattern
    };
    // Shared by two rows that print the same line but end differently: exit code 0 when the online
    // check also ran, 2 with --stapled-only.
    const std::string none = "good\\.demo \\(stapled\\): none \\(the server staples no response\\)\n";
    const Case cases[] = {
        {"good, stapled", "good", "good.der", false, false, 0,
         "^good\\.demo \\(online\\): good\ngood\\.demo \\(stapled\\): good\n$"},
        {"good, stapled, TLS 1.2", "good", "good.der", false, true, 0,
         "^good\\.demo \\(online\\): good\ngood\\.demo \\(stapled\\): good\n$"},
        {"revoked, stapled", "revoked", "revoked.der", false, false, 1,
         std::string("^revoked\\.demo \\(online\\): ") + kRevoked + "\nrevoked\\.demo \\(stapled\\): " + kRevoked +
             "\n$"},
        {"no staple: the online verdict decides", "good", "", false, false, 0,
         "^good\\.demo \\(online\\): good\n" + none + "$"},
        {"no staple, stapled only", "good", "", true, false, 2, "^" + none + "$"},
        {"revoked, stapled only", "revoked", "revoked.der", true, false, 1,
         std::string("^revoked\\.demo \\(stapled\\): ") + kRevoked + "\n$"},
        {"revoked, stapled only, TLS 1.2", "revoked", "revoked.der", true, true, 1,
         std::string("^revoked\\.demo \\(stapled\\): ") + kRevoked + "\n$"},
        // The server staples a good response, but for another certificate:
        // it says nothing of the leaf.
        {"a staple for another certificate", "revoked", "good.der", true, false, 2,
         "^revoked\\.demo \\(stapled\\): unknown\n$"},
        // Well formed and good, signed without authority: rejected, while the
        // online check beside it is good.
        {"a staple from a rogue responder", "good", "rogue.der", false, false, 3, "^good\\.demo \\(online\\): good\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a server of its own, which lives until the end of the iteration. The empty
        // third argument means no second certificate.
        const TlsServer server(c.leaf, c.staple, {}, c.tls12);
        const RunResult r = Connect(server.at(), c.stapledOnly ? std::vector<std::string>{"--stapled-only"}
                                                               : std::vector<std::string>{});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(std::regex_search(qvtest::VerdictLines(r.out), std::regex(c.out))) << r.out;
    }
}

// With the right issuer supplied, the leaf gets the same two verdicts as it would with its chain.
// With the wrong issuer, or with none, the run fails with exit code 3.
TEST_F(ConnectTest, ALeafPresentedAloneFindsItsIssuerInTheRun)
{
    // Many servers leave their chain out: the issuer then comes from the
    // run's certificates (--store, --issuer), both for the staple and online.
    const TlsServer server("revoked", "revoked.der", {}, false, false);
    const std::string both = std::string("^revoked\\.demo \\(online\\): ") + kRevoked +
                             "\nrevoked\\.demo \\(stapled\\): " + kRevoked + "\n$";
    // The patterns are searched for, so an empty one matches any output. The row without options
    // therefore checks the exit code alone, and the first two rows put no demand on standard
    // error.
    const struct {
        std::vector<std::string> options;
        int exitCode;
        std::string out, err;
    } cases[] = {
        {{"--store", Pki("ca.pem"), "--trust", Pki("ca.pem")}, 1, both, ""},
        {{"--issuer", Pki("ca.pem"), "--trust", Pki("ca.pem")}, 1, both, ""},
        {{"--issuer", Pki("rogue-ca.pem")}, 3, "^$", "rogue-ca\\.pem: not the issuer of the certificate 127"},
        {{}, 3, "", ""},
    };
    for (const auto& c : cases) {
        // Reading options[1] relies on each row having either no options or at least two words.
        SCOPED_TRACE(c.options.empty() ? "nothing" : c.options[0] + " " + c.options[1]);
        // Connect is not used here because it would add --trust to the rows that are meant to go
        // without it.
        std::vector<std::string> args{qvtest::ToolPath(), "check", "--connect", server.at()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = qvtest::Run(args, 60);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(std::regex_search(qvtest::VerdictLines(r.out), std::regex(c.out))) << r.out;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
    }
}

TEST_F(ConnectTest, JsonHasBothResults)
{
    const TlsServer server("revoked", "revoked.der");
    const RunResult r = Connect(server.at(), {"--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Describes one result object up to its verdict field. It accepts either source, so it can be
    // used twice below without fixing which result comes first. Reason 1 is the standard code for
    // keyCompromise, and both forms must appear.
    const std::string result = "\\{\"name\":\"revoked\\.demo\",\"serial\":\"1002\",\"source\":\"(online|stapled)\","
                               "\"status\":\"revoked\",\"revocationTime\":\"[^\"]+\",\"reason\":1,"
                               "\"reasonName\":\"keyCompromise\",\"verdict\":\"0xC2110126\"";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\{\"results\":\\[" + result + ".*\\}," + result)))
        << r.out;
    // The pattern above would also accept two results from the same source; these two searches
    // make sure that each source is present.
    EXPECT_NE(r.out.find("\"source\":\"online\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"source\":\"stapled\""), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    // A missing staple is still reported as a result, with status "none", and not as an empty
    // list. In the pattern, [^}]* cannot pass a closing brace, which keeps the match inside the
    // first object.
    const TlsServer bare("good", "");
    const RunResult b = Connect(bare.at(), {"--json", "--stapled-only"});
    EXPECT_EQ(b.exitCode, 2) << b.err;
    EXPECT_TRUE(std::regex_search(b.out, std::regex("^\\{\"results\":\\[\\{\"name\":\"good\\.demo\",[^}]*"
                                                    "\"source\":\"stapled\",\"status\":\"none\"")))
        << b.out;
}

TEST_F(ConnectTest, TheNameSentChoosesTheCertificate)
{
    // The server presents revoked.demo to a client naming "revoked.demo" and
    // good.demo to any other; neither matches the address connected to, and
    // neither is refused for it.
    const TlsServer server("good", "", "revoked");
    // The host is what the tool connects to, while --servername sets the name sent. A trailing dot
    // must still select revoked.demo. The empty name is written with '=' and leaves the server on
    // its default certificate. The patterns stop after the online verdict, since nothing is
    // stapled here and the stapled line is of no interest.
    const struct {
        std::vector<std::string> options;
        std::string host;
        const char* line;
    } cases[] = {
        {{}, "127.0.0.1", "^good\\.demo \\(online\\): good\n"},
        {{"--servername", "revoked.demo"}, "127.0.0.1", "^revoked\\.demo \\(online\\): revoked"},
        {{"--servername", "revoked.demo."}, "127.0.0.1", "^revoked\\.demo \\(online\\): revoked"},
        {{}, "localhost", "^good\\.demo \\(online\\): good\n"},
        {{"--servername="}, "localhost", "^good\\.demo \\(online\\): good\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = Connect(c.host + ":" + std::to_string(server.port()), c.options);
        SCOPED_TRACE(c.host + (c.options.empty() ? "" : " " + c.options.back()));
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.line))) << r.out << r.err;
    }
}

TEST_F(ConnectTest, AServerThatNeverAnswersIsGivenUpOnInTime)
{
    // The kernel completes the TCP connection for a listening socket even if nobody accepts it, so
    // the connect succeeds and it is the handshake that has to time out.
    const qvtest::SilentListener silent;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Connect("127.0.0.1:" + std::to_string(silent.port()), {"--timeout", "1"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(silent.port()) + ": TLS handshake timed out"),
              std::string::npos)
        << r.err;
    // The limit is 1 second; the bound of 6 leaves room for starting the process on a slow machine
    // while still catching a timeout that is ignored.
    EXPECT_LT(took, std::chrono::seconds(6));
}

// A server that speaks another protocol: it writes a plain HTTP answer as a
// connection comes, whatever the client sends (a server that first waited
// for a whole request line would leave a ClientHello hanging).
class PlainAnswerer {
public:
    // The thread starts during construction and uses the other two members at once, which is why
    // it is initialized after them.
    PlainAnswerer() : m_thread([this] { Serve(); }) {}
    // Stops the serving thread, which may be blocked in accept, by setting the flag and then
    // making one connection of its own.
    ~PlainAnswerer()
    {
        // This must come before the connection below. The other way round, the thread could answer
        // that connection, find the flag still false and block in accept again, and the join would
        // never return.
        m_stop = true;
        // Wakes the accept up.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_listener.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        // The thread has to end before the listener and the flag are destroyed, and destroying a
        // std::thread that is still joinable would terminate the program.
        m_thread.join();
    }
    unsigned port() const { return m_listener.port(); }

private:
    // Handles one connection at a time and tests the flag between them, so the connection that
    // wakes it for shutdown gets the answer too.
    void Serve()
    {
        while (!m_stop) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept goes back to the loop condition, so the flag is looked at again
            // before the next try.
            if (fd < 0)
                continue;
            static constexpr char kAnswer[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error result
            // instead of a SIGPIPE that would kill the test program. The size leaves out the
            // literal's terminating zero.
            [[maybe_unused]] const auto n = ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
    qvtest::SilentListener m_listener;
    // Atomic because the destructor writes it on one thread while Serve reads it on another.
    std::atomic<bool> m_stop{false};
    // Keep this last: members are constructed in the order of declaration, and Serve uses the
    // listener and the flag from its first step.
    std::thread m_thread;
};

TEST_F(ConnectTest, NoTlsServerIsAFailureNamingTheAddress)
{
    // Nothing listening, and a server that answers in plain HTTP.
    const PlainAnswerer plain;
    // Only the number is taken and no server is started on it, so the connection should be
    // refused.
    const std::string closed = "127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort());
    const std::string http = "127.0.0.1:" + std::to_string(plain.port());
    // The messages are patterns. The refused connection has a fixed text, while the handshake row
    // accepts any wording after the colon.
    const struct {
        std::string at;
        std::string message;
    } cases[] = {
        {closed, "quorvex: " + closed + ": cannot connect: Connection refused\n"},
        {http, "quorvex: " + http + ": TLS handshake failed: .+\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const RunResult r = Connect(c.at);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << r.err;
        // Failures are reported on standard error only, so a script reading the output sees no
        // partial verdict.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Each row must end with exit code 64, which keeps a wrong command line apart from a failed check,
// which ends with 3.
TEST_F(ConnectTest, UsageErrors)
{
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. An empty port, a signed
    // one, an unclosed bracket, a port joined to the bracket without a colon and a missing host
    // are refused as well.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--servername", "a.example", "x.pem"}, "go with --connect"},
        {{"--stapled-only", "x.pem"}, "go with --connect"},
        {{"--connect", "a.example", "x.pem"}, "no CERT with it"},
        {{"--connect", "a.example:0"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "a.example:65536"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "a.example:"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "a.example:+1"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "[::1"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "[::1]443"}, "--connect takes HOST[:PORT]"},
        {{"--connect", ":443"}, "--connect takes HOST[:PORT]"},
        {{"--connect", "a.example", "--stapled-only", "--url", "http://127.0.0.1:1/"}, "no --url with it"},
        {{"--connect", "a.example", "--save-response", "r.der"}, "do not go with --connect"},
        {{"--connect", "a.example", "--servername", "a b"}, "--servername: not a host name"},
        {{"--connect", "a.example", "--timeout", "soon"}, "--timeout takes a positive number"},
    };
    for (const auto& c : cases) {
        // Built by hand because some rows leave out --connect, which Connect would add.
        std::vector<std::string> argv{qvtest::ToolPath(), "check"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = qvtest::Run(argv);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.exitCode, 64) << r.err;
        // The message is looked for as plain text, so the brackets in HOST[:PORT] need no escaping
        // here, unlike in the patterns of the other tests.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
