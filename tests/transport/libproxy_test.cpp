// Proxy discovery through libproxy: GNOME's proxy settings written to a
// private GSettings keyfile, read by libproxy's GSettings module when the
// session names the GNOME desktop. Every check runs in a fresh `quorvex
// check` process with only the environment made here (the library asks
// libproxy once per process, so each set of settings needs its own), with
// no proxy given by the caller or by the proxy environment; squid shows in
// its access log which exchanges went through it.
#include "transport/transport_support.h"

#include "support/demo_responder.h"
#include "support/pki.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qvtest::RunResult;

std::string Tool() { return (qvtest::BinaryDir() / "bin" / "quorvex").string(); }

// Whether a line with `what` reaches the log in time: squid writes a
// request's line once it has answered it, and a loaded machine keeps it
// back for seconds.
bool Logged(const std::filesystem::path& log, const std::string& what)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (const std::string& line : qvtest::FileLines(log))
            if (line.find(what) != std::string::npos)
                return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Replaces each "{name}" in `text` by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
            text.replace(at, name.size() + 2, value);
    return text;
}

// GNOME's proxy settings in manual mode, ignoring no host (GNOME's own
// default ignores 127.0.0.0/8, where every server of these tests is).
std::string Manual(const std::string& sections)
{
    return "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n" + sections;
}

// A home of its own for one run of the tool: the GSettings keyfile under
// XDG_CONFIG_HOME (where the tool finds no policy hive), empty user stores
// under XDG_DATA_HOME (or the TLS test root in "ROOT").
class Desktop {
public:
    explicit Desktop(const std::string& keyfile, bool trustTlsRoot = false)
    {
        std::filesystem::create_directories(m_home / "config/glib-2.0/settings");
        qvtest::WriteFile(m_home / "config/glib-2.0/settings/keyfile", keyfile);
        std::filesystem::create_directories(m_home / "data/quorvex/stores/ROOT");
        if (trustTlsRoot)
            std::filesystem::copy_file(qvtest::TestPki().path("root-ca.pem"),
                                       m_home / "data/quorvex/stores/ROOT/root-ca.pem");
    }

    // `program` run with the environment of a GNOME session (unless
    // `extra` says otherwise: a later NAME=VALUE wins, "-NAME" removes it).
    RunResult Run(const std::vector<std::string>& program, const std::vector<std::string>& extra = {},
                  const std::string& input = {}) const
    {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", m_home.path().string()},
            {"XDG_CONFIG_HOME", (m_home / "config").string()},
            {"XDG_DATA_HOME", (m_home / "data").string()},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"DESKTOP_SESSION", "gnome"},
            {"LANGUAGE", "en"},
            {"LC_ALL", "C.UTF-8"},
        };
        // A sanitizer build's settings go along to the child.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env[name] = value;
        for (const std::string& e : extra) {
            if (e.starts_with("-"))
                env.erase(e.substr(1));
            else
                env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        }
        std::vector<std::string> argv{"env", "-i"};
        for (const auto& [name, value] : env)
            argv.push_back(name + "=" + value);
        argv.insert(argv.end(), program.begin(), program.end());
        return qvtest::Run(argv, 30, input);
    }

    const qvtest::TempDir& home() const { return m_home; }

    // The user's policy values (.reg lines; "[sub]" opens a subkey).
    void Policy(const std::vector<std::string>& lines) const
    {
        const std::string key = "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP";
        std::string text = "Windows Registry Editor Version 5.00\n\n" + key + "]\n";
        for (const std::string& line : lines)
            text += line.starts_with("[") ? "\n" + key + "\\" + line.substr(1) + "\n" : line + "\n";
        std::filesystem::create_directories(m_home / "config/quorvex");
        qvtest::WriteFile(m_home / "config/quorvex/user.reg", text);
    }

private:
    qvtest::TempDir m_home;
};

class LibProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_responder = std::make_unique<qvtest::DemoResponder>();
        // libproxy itself, as its own tool sees the settings: without it
        // (or its GSettings module) there is nothing of ours to test.
        const unsigned port = qvtest::FreeLoopbackPort();
        const Desktop desktop(Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(port) + "\n"));
        const RunResult r = desktop.Run({"proxy"}, {}, "http://127.0.0.1:1/\n");
        s_haveLibProxy = r.exitCode == 0 && r.out == "http://127.0.0.1:" + std::to_string(port) + "\n";
    }
    static void TearDownTestSuite() { s_responder.reset(); }

    void RequireLibProxy()
    {
        if (!s_haveLibProxy)
            GTEST_SKIP() << "libproxy with its GSettings module is not installed (libproxy1v5, "
                            "libproxy1-plugin-gsettings, gsettings-desktop-schemas, libproxy-tools)";
    }

    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }

    // `quorvex check` of the good demo certificate at `url`, with traces.
    static RunResult Check(const Desktop& desktop, const std::string& url, const std::vector<std::string>& extra = {})
    {
        return desktop.Run({Tool(), "check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--url", url, "--json",
                            "--trace"},
                           extra);
    }

    static inline std::unique_ptr<qvtest::DemoResponder> s_responder;
    static inline bool s_haveLibProxy = false;
};

// The variables libproxy 0.4 decides by: the GNOME module answers for a
// session whose DESKTOP_SESSION is "gnome" (or that has
// GNOME_DESKTOP_SESSION_ID); XDG_CURRENT_DESKTOP alone is not enough.
TEST_F(LibProxy, ItsOwnToolReadsTheKeyfileForAGnomeSession)
{
    if (!qvtest::HaveProgram("proxy"))
        GTEST_SKIP() << "libproxy-tools is not installed";
    RequireLibProxy();
    const Desktop desktop(Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=3999\n"
                                 "[system/proxy/socks]\nhost='127.0.0.1'\nport=1080\n"));
    const struct {
        std::vector<std::string> env;
        const char* answer;
    } cases[] = {
        {{}, "http://127.0.0.1:3999 socks://127.0.0.1:1080\nsocks://127.0.0.1:1080\n"},
        {{"-DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID=this-is-deprecated"},
         "http://127.0.0.1:3999 socks://127.0.0.1:1080\nsocks://127.0.0.1:1080\n"},
        {{"-DESKTOP_SESSION", "XDG_CURRENT_DESKTOP=GNOME"}, "direct://\ndirect://\n"},
        {{"-DESKTOP_SESSION"}, "direct://\ndirect://\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "DESKTOP_SESSION=gnome" : c.env.back());
        const RunResult r = desktop.Run({"proxy"}, c.env, "http://127.0.0.1:1/\nhttps://127.0.0.1:1/\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.answer);
    }
}

// The settings name a proxy: the check goes through it, or straight to the
// responder where the settings (or their absence) say so. A proxy that a
// check must not use is one nobody listens on, so using it fails the check.
TEST_F(LibProxy, ChecksGoThroughTheDesktopsProxyOrDirect)
{
    RequireLibProxy();
    if (!qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "squid is not installed";
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("", squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();
    // An empty file where the loader looks first: libproxy cannot be loaded.
    qvtest::TempDir hidden;
    qvtest::WriteFile(hidden / "libproxy.so.1", std::string());
    const std::map<std::string, std::string> values{{"squid", std::to_string(squidPort)},
                                                    {"dead", std::to_string(qvtest::FreeLoopbackPort())},
                                                    {"hidden", hidden.path().string()}};
    const std::string url = s_responder->url();

    const struct {
        const char* name;
        std::string keyfile;
        std::vector<std::string> env;
        bool proxied;
    } cases[] = {
        {"manual http proxy", Manual("[system/proxy/http]\nhost='127.0.0.1'\nport={squid}\n"), {}, true},
        {"http proxy beside a socks one", Manual("[system/proxy/socks]\nhost='127.0.0.1'\nport={dead}\n"
                                                 "[system/proxy/http]\nhost='127.0.0.1'\nport={squid}\n"),
         {}, true},
        {"ignored host", "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8']\n"
                         "[system/proxy/http]\nhost='127.0.0.1'\nport={dead}\n", {}, false},
        {"mode none", "[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='127.0.0.1'\nport={dead}\n", {}, false},
        {"automatic, no script runner", "[system/proxy]\nmode='auto'\n"
                                        "autoconfig-url='http://127.0.0.1:{dead}/proxy.pac'\n", {}, false},
        {"socks only", Manual("[system/proxy/socks]\nhost='127.0.0.1'\nport={dead}\n"), {}, false},
        {"no desktop session", Manual("[system/proxy/http]\nhost='127.0.0.1'\nport={dead}\n"), {"-DESKTOP_SESSION"},
         false},
        {"libproxy not installed", Manual("[system/proxy/http]\nhost='127.0.0.1'\nport={dead}\n"),
         {"LD_LIBRARY_PATH={hidden}"}, false},
        // Outside a desktop libproxy reads HTTP_PROXY like http_proxy. Under
        // CGI that variable is the client's "Proxy:" header.
        {"HTTP_PROXY, no CGI", "", {"-DESKTOP_SESSION", "HTTP_PROXY=http://127.0.0.1:{squid}"}, true},
        {"HTTP_PROXY under CGI", "",
         {"-DESKTOP_SESSION", "HTTP_PROXY=http://127.0.0.1:{dead}", "GATEWAY_INTERFACE=CGI/1.1",
          "REQUEST_METHOD=POST"},
         false},
    };

    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks at an address of its own, so squid's log tells them
        // apart (the responder answers at any path).
        const std::string caseUrl = url + "/" + std::to_string(++round);
        const Desktop desktop(Fill(c.keyfile, values));
        std::vector<std::string> env;
        for (const std::string& e : c.env)
            env.push_back(Fill(e, values));
        const RunResult r = Check(desktop, caseUrl, env);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\"httpStatus\":200"), std::string::npos) << r.out;
        if (c.proxied) {
            EXPECT_TRUE(Logged(squid.dir() / "access.log", "POST " + caseUrl + " ")) << r.err;
        }
    }
}

// An HTTPS responder behind the desktop's HTTPS proxy: a tunnel through
// squid, with the server still verified.
TEST_F(LibProxy, HttpsResponderThroughATunnel)
{
    RequireLibProxy();
    if (!qvtest::HaveProgram("squid") || !qvtest::HaveProgram("apache2"))
        GTEST_SKIP() << "squid or apache2 is not installed";
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("", squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();
    const auto& tls = qvtest::TlsDir();
    const unsigned apachePort = qvtest::FreeLoopbackPort();
    qvtest::Apache apache("SSLEngine on\nSSLCertificateFile " + (tls / "tls-server-chain.pem").string() +
                              "\nSSLCertificateKeyFile " + (tls / "tls-server.key").string() +
                              "\nProxyPass /ocsp " + s_responder->url() + "\n",
                          apachePort);
    ASSERT_TRUE(apache.started()) << apache.log();
    const std::string url = "https://127.0.0.1:" + std::to_string(apachePort) + "/ocsp";

    // The HTTP proxy of the settings is one nobody listens on: only the
    // HTTPS one may carry the check.
    const Desktop desktop(Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                                     std::to_string(qvtest::FreeLoopbackPort()) +
                                     "\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(squidPort) +
                                     "\n"),
                          true);
    const RunResult r = Check(desktop, url);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"httpStatus\":200"), std::string::npos) << r.out;
    EXPECT_TRUE(Logged(squid.dir() / "access.log", "CONNECT 127.0.0.1:" + std::to_string(apachePort))) << r.err;

    // Without the TLS root the tunnel is made and the server refused.
    const Desktop untrusting(Manual("[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(squidPort) +
                                    "\n"));
    const RunResult refused = Check(untrusting, url);
    EXPECT_EQ(refused.exitCode, 3) << refused.out;
    EXPECT_NE(refused.out.find("\"verdict\":\"0x80072F0D\""), std::string::npos) << refused.out;
}

// A found proxy with a user name and password in its address (libproxy
// hands the desktop's proxy credentials over that way; the proxy
// environment has them so too): they answer squid's challenge, are not sent
// before squid asks, and never show in a trace.
TEST_F(LibProxy, CredentialsInAFoundProxyAnswerTheChallenge)
{
    RequireLibProxy();
    if (!qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "squid is not installed";
    qvtest::TempDir secrets;
    qvtest::WriteFile(secrets / "passwd", qvtest::BasicPasswordLine("bob", "pr0xy-s3cret"));
    std::filesystem::permissions(secrets.path(), std::filesystem::perms::all);
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (secrets / "passwd").string() +
                            "\nauth_param basic children 2\nauth_param basic realm proxy\n",
                        squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();
    const std::string proxy = "127.0.0.1:" + std::to_string(squidPort);
    const auto settings = [&](const std::string& password) {
        return Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(squidPort) +
                      "\nuse-authentication=true\nauthentication-user='bob'\nauthentication-password='" + password +
                      "'\n");
    };

    const struct {
        const char* name;
        std::string keyfile;
        std::vector<std::string> env;
        const char* password;
        const char* source;
        unsigned status;
    } cases[] = {
        {"desktop", settings("pr0xy-s3cret"), {}, "pr0xy-s3cret", "libproxy", 200},
        {"desktop, wrong password", settings("wrong-s3cret"), {}, "wrong-s3cret", "libproxy", 407},
        {"environment", "", {"-DESKTOP_SESSION", "http_proxy=http://bob:pr0xy-s3cret@" + proxy}, "pr0xy-s3cret",
         "the environment", 200},
        {"environment, short form", "", {"-DESKTOP_SESSION", "http_proxy=bob:pr0xy-s3cret@" + proxy}, "pr0xy-s3cret",
         "the environment", 200},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string caseUrl = s_responder->url() + "/" + std::to_string(++round);
        const Desktop desktop(c.keyfile);
        const RunResult r = Check(desktop, caseUrl, c.env);
        EXPECT_EQ(r.exitCode, c.status == 200 ? 0 : 3) << r.out << r.err;
        EXPECT_NE(r.out.find("\"httpStatus\":" + std::to_string(c.status)), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("Proxy from ") + c.source + ": http://" + proxy + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(c.password), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
        // The first send carried no credentials: squid refused it as
        // anonymous (user "-") before it saw bob's, and only that one.
        EXPECT_TRUE(Logged(squid.dir() / "access.log", "TCP_DENIED/407 ")) << r.err;
        EXPECT_TRUE(Logged(squid.dir() / "access.log", "POST " + caseUrl + " - ")) << r.err;
        const std::vector<std::string> lines = qvtest::FileLines(squid.dir() / "access.log");
        const auto anonymous = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("POST " + caseUrl + " - ") != std::string::npos;
        });
        EXPECT_EQ(anonymous, 1) << ::testing::PrintToString(lines);
        if (c.status == 200) {
            EXPECT_TRUE(Logged(squid.dir() / "access.log", "POST " + caseUrl + " bob ")) << r.err;
        }
    }
}

// Group policy judges a found proxy's login as it judges a named proxy's:
// a login that came with the proxy (in the proxy environment's address or
// the desktop's settings) and is refused is dropped, with a trace line, and
// the proxy is asked without it, so squid sees no credentials at all; a
// login the caller gave is refused with the rule's code before anything is
// sent.
TEST_F(LibProxy, PolicyJudgesTheLoginOfAFoundProxy)
{
    if (!qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "squid is not installed";
    qvtest::TempDir secrets;
    qvtest::WriteFile(secrets / "passwd", qvtest::BasicPasswordLine("bob", "pr0xy-s3cret"));
    qvtest::WriteFile(secrets / "proxy-password", "pr0xy-s3cret\n");
    std::filesystem::permissions(secrets.path(), std::filesystem::perms::all);
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (secrets / "passwd").string() +
                            "\nauth_param basic children 2\nauth_param basic realm proxy\n",
                        squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(squidPort);
    const std::string inEnvironment = "http_proxy=http://bob:pr0xy-s3cret@127.0.0.1:" + std::to_string(squidPort);
    const std::string desktop = Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(squidPort) +
                                       "\nuse-authentication=true\nauthentication-user='bob'\n"
                                       "authentication-password='pr0xy-s3cret'\n");
    const std::vector<std::string> ownLogin{"--proxy-auth", "basic", "--proxy-user", "bob", "--proxy-password-file",
                                            (secrets / "proxy-password").string()};
    const std::string denyBasic = "\"ProxyAuthDenyBasic\"=dword:00000001";
    const std::string listInForce = "\"AllowedProxiesSetted\"=dword:00000001";

    const struct {
        const char* name;
        std::string keyfile;  // empty: no desktop session
        std::string environment;
        std::vector<std::string> policy;
        std::vector<std::string> options;
        const char* verdict;
        unsigned status;
        bool loginSent;
        bool dropped;
    } cases[] = {
        {"environment, Basic denied", "", inEnvironment, {denyBasic}, {}, "0xC2110100", 407, false, true},
        {"desktop, Basic denied", desktop, "", {denyBasic}, {}, "0xC2110100", 407, false, true},
        {"environment, not in the allowed list", "", inEnvironment, {listInForce, "[AllowedProxies]", "\"1\"=\"\""},
         {}, "0xC2110100", 407, false, true},
        {"environment, in the allowed list", "", inEnvironment,
         {listInForce, "[AllowedProxies]", "\"1\"=\"\"", "\"2\"=\"" + proxy + "\""}, {}, "0x00000000", 200, true,
         false},
        {"environment, Digest denied", "", inEnvironment, {"\"ProxyAuthDenyDigest\"=dword:00000001"}, {},
         "0x00000000", 200, true, false},
        {"caller's own login, Basic denied", "", "http_proxy=" + proxy, {denyBasic}, ownLogin, "0xC2110102", 0, false,
         false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.keyfile.empty() && !s_haveLibProxy)
            continue;  // the desktop's row needs libproxy with its GSettings module
        const std::string caseUrl = s_responder->url() + "/judged-" + std::to_string(++round);
        const Desktop home(c.keyfile);
        home.Policy(c.policy);
        std::vector<std::string> env;
        if (c.keyfile.empty())
            env.push_back("-DESKTOP_SESSION");
        if (!c.environment.empty())
            env.push_back(c.environment);
        std::vector<std::string> program{Tool(), "check", Pki("good.pem"), "--trust", Pki("ca.pem"), "--url", caseUrl,
                                         "--json", "--trace"};
        program.insert(program.end(), c.options.begin(), c.options.end());
        const RunResult r = home.Run(program, env);
        EXPECT_NE(r.out.find(std::string("\"verdict\":\"") + c.verdict + "\""), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("\"httpStatus\":" + std::to_string(c.status)), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("pr0xy-s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("The login found with the proxy " + proxy + " is not used: group policy refuses it") !=
                      std::string::npos,
                  c.dropped)
            << r.err;
        if (c.status == 0) {
            // Refused before the exchange: squid never heard of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (const std::string& line : qvtest::FileLines(squid.dir() / "access.log"))
                EXPECT_EQ(line.find(caseUrl), std::string::npos) << line;
            continue;
        }
        EXPECT_TRUE(Logged(squid.dir() / "access.log", "POST " + caseUrl + " - ")) << r.err;
        if (c.loginSent) {
            EXPECT_TRUE(Logged(squid.dir() / "access.log", "POST " + caseUrl + " bob ")) << r.err;
        } else {
            // Every send went without credentials: squid names no user.
            for (const std::string& line : qvtest::FileLines(squid.dir() / "access.log"))
                EXPECT_EQ(line.find(caseUrl + " bob "), std::string::npos) << line;
        }
    }
}

// A process that checks several certificates (one request object each)
// asks libproxy once for the responder: the later checks take what it
// answered, and still go through the proxy it named.
TEST_F(LibProxy, OneAnswerServesTheChecksOfAProcess)
{
    RequireLibProxy();
    if (!qvtest::HaveProgram("squid"))
        GTEST_SKIP() << "squid is not installed";
    const unsigned squidPort = qvtest::FreeLoopbackPort();
    qvtest::Squid squid("", squidPort);
    ASSERT_TRUE(squid.started()) << squid.log();
    const Desktop desktop(Manual("[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(squidPort) + "\n"));
    const std::string url = s_responder->url() + "/remembered";
    const RunResult r = desktop.Run({Tool(), "check", Pki("good.pem"), Pki("good.pem"), Pki("good.pem"), "--trust",
                                     Pki("ca.pem"), "--url", url, "--json", "--trace"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const std::string proxy = "http://127.0.0.1:" + std::to_string(squidPort) + "\n";
    EXPECT_EQ(count("Proxy from libproxy: " + proxy), 1u) << r.err;
    EXPECT_EQ(count("Proxy from libproxy (remembered): " + proxy), 2u) << r.err;
    const auto lines = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::vector<std::string> all = qvtest::FileLines(squid.dir() / "access.log");
            const auto n = std::count_if(all.begin(), all.end(), [&](const std::string& l) {
                return l.find("POST " + url + " ") != std::string::npos;
            });
            if (n >= 3 || std::chrono::steady_clock::now() >= until)
                return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }();
    EXPECT_EQ(lines, 3) << r.err;
}

}  // namespace
