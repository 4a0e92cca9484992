// quorvex check --connect against apache2 with SSLUseStapling on loopback:
// apache fetches the response it staples from the demo responder the leaf's
// AIA names, as a server in service does, and the tool judges it beside its
// own online check.
#include "transport/transport_support.h"

#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "support/test_support.h"

#include <cstdlib>
#include <regex>
#include <string>

#include <sys/stat.h>

namespace {

TEST(ConnectStapling, ApacheStaplesWhatItsResponderSays)
{
    if (!qvtest::HaveProgram("apache2"))
        GTEST_SKIP() << "apache2 is not installed";
    qvtest::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("LANGUAGE", "en", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    const qvtest::DemoResponder responder;
    const auto pki = [&responder](const std::string& name) { return responder.path(name).string(); };

    const char kRevoked[] = "revoked \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ, keyCompromise\\)";
    const struct {
        const char* leaf;
        int exitCode;
        std::string out;
    } cases[] = {
        {"good", 0, "^good\\.demo \\(online\\): good\ngood\\.demo \\(stapled\\): good\n$"},
        {"revoked", 1,
         std::string("^revoked\\.demo \\(online\\): ") + kRevoked + "\nrevoked\\.demo \\(stapled\\): " + kRevoked +
             "\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        const unsigned port = qvtest::FreeLoopbackPort();
        qvtest::TempDir cache;
        ::chmod(cache.path().c_str(), 0777);
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const qvtest::Apache apache("SSLStaplingCache shmcb:" + (cache / "stapling").string() +
                                        "(65536)\n"
                                        "<VirtualHost " + host + ">\n"
                                        "SSLEngine on\n"
                                        "SSLCertificateFile " + pki(std::string(c.leaf) + ".pem") + "\n"
                                        "SSLCertificateKeyFile " + pki(std::string(c.leaf) + ".key") + "\n"
                                        "SSLCertificateChainFile " + pki("ca.pem") + "\n"
                                        "SSLCACertificateFile " + pki("ca.pem") + "\n"
                                        "SSLUseStapling on\n"
                                        "SSLStaplingResponderTimeout 10\n"
                                        "</VirtualHost>",
                                    port);
        ASSERT_TRUE(apache.started()) << apache.log();
        const qvtest::RunResult r = qvtest::Run(
            {(qvtest::BinaryDir() / "bin" / "quorvex").string(), "check", "--connect", host, "--trust", pki("ca.pem")},
            60);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err << apache.log();
        EXPECT_TRUE(std::regex_search(qvtest::VerdictLines(r.out), std::regex(c.out))) << r.out << apache.log();
    }
}

}  // namespace
