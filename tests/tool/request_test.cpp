// quorvex request: the requests it writes, against openssl, and its errors.
#include "support/pki.h"
#include "refused_policy.h"
#include "support/test_support.h"

#include <quorvex/ui/MessageFiles.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs quorvex request as a child process and compares what it writes with openssl: byte for byte
// where both make the same request, otherwise through openssl's text form of it. All tests but the
// one for the help texts begin with a ToolEnvironment, which points the process environment at a
// temporary folder for the children to inherit and puts it back at the end. Policy tests write the
// user hive into that folder before the tool runs. Where outputs are compared as bytes, --no-nonce
// is needed, since a nonce would make the runs differ.
std::string Pki(const std::string& name) { return qvtest::TestPki().path(name).string(); }

qvtest::RunResult Quorvex(std::vector<std::string> args)
{
    return qvtest::RunTool(std::move(args));
}

// The tool reads the user hive from XDG_CONFIG_HOME: point it at a folder
// of the test's own, and English texts.
class ToolEnvironment {
public:
    ToolEnvironment()
    {
        Save("XDG_CONFIG_HOME");
        Save("XDG_DATA_HOME");
        Save("LANGUAGE");
        Save("LC_ALL");
        qvtest::UseToolEnvironment(m_dir.path());
    }
    ~ToolEnvironment()
    {
        // A variable that was unset before is removed again rather than set to an empty string,
        // which programs may treat differently. m_dir is still there at this point, as members are
        // destroyed after this body.
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void UserPolicy(const std::string& values)
    {
        std::filesystem::create_directories(m_dir / "config" / "quorvex");
        qvtest::WriteFile(m_dir / "config" / "quorvex" / "user.reg",
                          "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_CURRENT_USER\\Software\\Policies\\Velkaro\\OCSP]\n" +
                              values);
    }
    std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }
    std::string Dir() const { return m_dir.path().string(); }

private:
    void Save(const std::string& name)
    {
        // getenv returns a pointer into the environment, which later changes can invalidate, so
        // the value is copied at once. A null pointer is kept as nullopt, to tell an unset
        // variable from an empty one.
        const char* v = std::getenv(name.c_str());
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    qvtest::TempDir m_dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Gives the request openssl makes for certs, in their order, with intermediate-ca as the issuer of
// each. openssl applies -issuer and the digest to the -cert options after them, so those two come
// first. An empty digest leaves openssl's default, SHA-1.
std::vector<unsigned char> OpenSslRequest(const std::vector<std::string>& certs, const std::string& digest,
                                          const std::filesystem::path& out)
{
    std::vector<std::string> argv = {"openssl", "ocsp", "-no_nonce", "-issuer", Pki("intermediate-ca.pem")};
    if (!digest.empty())
        argv.push_back("-" + digest);
    for (const auto& c : certs) {
        argv.push_back("-cert");
        argv.push_back(Pki(c));
    }
    argv.push_back("-reqout");
    argv.push_back(out.string());
    const auto r = qvtest::Run(argv);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't
    // stand in a function that returns one.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qvtest::ReadFile(out);
}

std::string OpenSslText(const std::filesystem::path& request)
{
    const auto r = qvtest::Run({"openssl", "ocsp", "-reqin", request.string(), "-req_text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(ToolRequest, WritesTheRequestOpenSslWouldWrite)
{
    ToolEnvironment env;
    struct Case {
        const char* name;
        std::vector<std::string> certs;
        std::vector<std::string> options;
        const char* digest;
    };
    // openssl is always given intermediate-ca as the issuer, so the rows with --store or --trust
    // pass only if the tool finds the same issuer by itself: another one would change the name and
    // key hashes in the CertID. The dotted OID is SHA-256's, hence the sha256 digest beside it.
    const Case cases[] = {
        {"one certificate, issuer given", {"leaf-rsa.pem"}, {"--issuer", Pki("intermediate-ca.pem")}, ""},
        {"DER input, SHA-256", {"leaf-ec.der"}, {"--issuer", Pki("intermediate-ca.der"), "--hash", "sha256"}, "sha256"},
        {"a dotted hash OID", {"leaf-ec.der"}, {"--issuer", Pki("intermediate-ca.der"), "--hash=2.16.840.1.101.3.4.2.1"},
         "sha256"},
        {"three certificates in order",
         {"leaf-rsa.pem", "leaf-revoked.der", "leaf-ec.pem"}, {"--issuer", Pki("intermediate-ca.pem")}, ""},
        {"issuers found through --store and --trust",
         {"leaf-rsa.pem", "leaf-ec.pem"}, {"--store", Pki("intermediate-ca.pem"), "--trust", Pki("root-ca.pem")}, ""},
        {"issuers found through --store alone", {"leaf-revoked.pem"}, {"--store", Pki("chain.pem")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"request"};
        for (const auto& cert : c.certs)
            args.push_back(Pki(cert));
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--no-nonce", "-o", (env / "ours.der").string()});
        const auto r = Quorvex(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(qvtest::ReadFile(env / "ours.der"), OpenSslRequest(c.certs, c.digest, env / "theirs.der"));
    }
}

TEST(ToolRequest, ExtensionsOnRequest)
{
    ToolEnvironment env;
    const auto r = Quorvex({"request", Pki("leaf-rsa.pem"), Pki("leaf-revoked.pem"), "--issuer",
                            Pki("intermediate-ca.pem"), "--nonce", "--acceptable-responses", "--service-locator",
                            "--crl-locator", "-o", (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = OpenSslText(env / "r.der");
    // [^]* also runs across line breaks, which a dot would not in this regex grammar. The
    // extension is looked up by its dotted OID, between a certificate's ID and its service
    // locator.
    const std::regex each("Certificate ID:[^]*1\\.2\\.643\\.2\\.2\\.47\\.2:[^]*OCSP Service Locator:");
    const std::regex locator("OCSP Service Locator:");
    // Two certificates make two single requests, each with a locator of its own; the default-made
    // iterator marks the end of the matches.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), locator), std::sregex_iterator()), 2)
        << text;
    EXPECT_TRUE(std::regex_search(text, each)) << text;
    EXPECT_NE(text.find("OCSP Nonce:"), std::string::npos) << text;
    EXPECT_NE(text.find("Basic OCSP Response"), std::string::npos) << text;
}

TEST(ToolRequest, DefaultsComeFromPolicy)
{
    ToolEnvironment env;
    // A machine hive could set these same values, and the test can't move that path aside as it
    // does the user's folder.
    if (std::filesystem::exists("/etc/quorvex/machine.reg"))
        GTEST_SKIP() << "this machine has a machine policy of its own";
    // The hash value holds an OID followed by a name; the test expects sha256 from it. The nonce
    // is switched off and the acceptable responses on, so that the second run below can turn all
    // three round with options.
    env.UserPolicy("\"UseNonceByDefault\"=dword:00000000\n\"UseAcceptRespByDefault\"=dword:00000001\n"
                   "\"CertIDHashAlg\"=\"2.16.840.1.101.3.4.2.1 SHA-256\"\n");
    auto r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "-o",
                      (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string text = OpenSslText(env / "r.der");
    EXPECT_EQ(text.find("OCSP Nonce"), std::string::npos) << text;
    EXPECT_NE(text.find("Acceptable OCSP Responses"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
    // Options win over the policy's defaults.
    r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--nonce",
                 "--no-acceptable-responses", "--hash", "sha1", "-o", (env / "r.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    text = OpenSslText(env / "r.der");
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;
    EXPECT_EQ(text.find("Acceptable OCSP Responses"), std::string::npos) << text;
    EXPECT_NE(text.find("Hash Algorithm: sha1"), std::string::npos) << text;
}

// --base64 writes what the viewer's save button writes. The requests grow
// a single request at a time until one ends where that layout differs from
// plain 76-column lines: its whole groups fill their last line exactly (a
// length of 57 bytes times a line count), and that line keeps its CR LF.
TEST(ToolRequest, Base64FormIsTheViewersForm)
{
    ToolEnvironment env;
    bool lineBreakAtTheEnd = false;
    // The hashes' single requests differ in length by other remainders of 3,
    // so one of them reaches every length modulo 57.
    for (const std::string hash : {"sha1", "sha256", "sha512"}) {
        // Without a nonce, the DER run and the Base64 run below encode the same bytes, which makes
        // their comparison possible.
        std::vector<std::string> args = {"request", "--issuer", Pki("intermediate-ca.pem"), "--no-nonce", "--hash", hash};
        // Each round repeats the same certificate once more, which lengthens the request. The flag
        // ends this loop as soon as a length fits, and keeps the later hashes from starting
        // theirs.
        for (int singles = 1; singles <= 60 && !lineBreakAtTheEnd; ++singles) {
            args.push_back(Pki("leaf-rsa.pem"));
            auto der = args;
            der.insert(der.end(), {"-o", (env / "r.der").string()});
            ASSERT_EQ(Quorvex(der).exitCode, 0);
            const std::vector<unsigned char> bytes = qvtest::ReadFile(env / "r.der");
            const std::size_t n = bytes.size();
            // 57 bytes are 19 groups of 3, or 76 Base64 characters. The first request of a hash is
            // compared at any length; after that only multiples of 57 are, such as 570 bytes for
            // ten full lines, which saves a second run of the tool for the others.
            if (singles > 1 && n % 57 != 0)
                continue;
            SCOPED_TRACE(std::to_string(n) + " bytes");
            lineBreakAtTheEnd = n % 57 == 0;
            auto text = args;
            text.insert(text.end(), {"--base64", "-o", (env / "r.b64").string()});
            ASSERT_EQ(Quorvex(text).exitCode, 0);
            const auto written = qvtest::ReadFile(env / "r.b64");
            EXPECT_EQ(std::string(written.begin(), written.end()),
                      Velkaro::PKI::OCSP::UI::MessageFileBase64(Velkaro::CBlob(std::span<const Velkaro::BYTE>(bytes))));
        }
    }
    EXPECT_TRUE(lineBreakAtTheEnd) << "no request of these lengths fills its last line";
}

TEST(ToolRequest, HashByNameOrOid)
{
    ToolEnvironment env;
    struct Case {
        const char* hash;
        const char* shown;  // as openssl names it
    };
    // Names are accepted in either case, and a dotted OID leads to the same algorithm as its name.
    const Case cases[] = {
        {"sha1", "sha1"},     {"sha256", "sha256"}, {"sha384", "sha384"},
        {"sha512", "sha512"}, {"SHA384", "sha384"}, {"Sha512", "sha512"},
        {"2.16.840.1.101.3.4.2.2", "sha384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        const auto r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--hash",
                                c.hash, "-o", (env / "r.der").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string text = OpenSslText(env / "r.der");
        // The line break ends the name, so that a longer one beginning the same way is not taken
        // for it.
        EXPECT_NE(text.find(std::string("Hash Algorithm: ") + c.shown + "\n"), std::string::npos) << text;
    }
}

TEST(ToolRequest, Errors)
{
    ToolEnvironment env;
    const std::string out = (env / "r.der").string();
    const std::string fifo = (env / "fifo").string();
    // The test never opens the FIFO for writing, so a tool that opened it for reading in the usual
    // way would block instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (env / "big.pem").string();
    qvtest::WriteFile(big, "");
    // One byte over 16 MiB, 16777217 in all. resize_file needs an existing file, hence the empty
    // one written first, and extends it without the test having to build the contents.
    std::filesystem::resize_file(big, (16u << 20) + 1);
    qvtest::WriteFile(env / "noise.bin", "just some text\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // 3 for a run that failed, 64 for a command line the tool rejects.
        int exit;
        std::string err;  // regex over standard error
    };
    const std::string issuer = Pki("intermediate-ca.pem");
    // Patterns are searched for, so a short one such as "exclude" may match anywhere, while ^ and
    // $ tie a message to the start and end of the output. /dev/full can be opened, but writing to
    // it fails for lack of space, which is how the disk error is provoked. In the row about --hash
    // without a value, -o must still be read as an option, not as the hash.
    const Case cases[] = {
        {"no CRL distribution points",
         {"request", Pki("leaf-ec.pem"), "--issuer", issuer, "--crl-locator", "-o", out}, 3,
         "^quorvex: .*leaf-ec\\.pem: has no CRL distribution points, which --crl-locator needs\n$"},
        {"issuer not found", {"request", Pki("leaf-lone.pem"), "-o", out}, 3,
         "^quorvex: .*leaf-lone\\.pem: its issuer's certificate was not found \\(give it with --issuer FILE, or .*"
         "--store PATH\\): 0x8009100E: .+\n$"},
        {"issuer whose subject is not the issuer name",
         {"request", Pki("leaf-rsa.pem"), "--issuer", Pki("root-ca.pem"), "-o", out}, 3,
         "^quorvex: .*root-ca\\.pem: not the issuer of .*leaf-rsa\\.pem \\(.*\\)\n$"},
        {"issuer whose key does not verify the signature",
         {"request", Pki("leaf-badsig.pem"), "--issuer", issuer, "-o", out}, 3,
         "^quorvex: .*intermediate-ca\\.pem: not the issuer of .*leaf-badsig\\.pem"},
        {"missing certificate file", {"request", (env / "nothing.pem").string(), "-o", out}, 3,
         "^quorvex: .*nothing\\.pem: 0x80070002: The system cannot find the file specified\\.\n$"},
        {"missing issuer file", {"request", Pki("leaf-rsa.pem"), "--issuer", (env / "no.pem").string(), "-o", out},
         3, "^quorvex: .*no\\.pem: 0x80070002: "},
        {"a directory", {"request", env.Dir(), "-o", out}, 3, "^quorvex: .*: is a directory, not a file\n$"},
        {"a FIFO is refused, not waited on", {"request", fifo, "-o", out}, 3,
         "^quorvex: .*fifo: is not a regular file"},
        {"a key, not a certificate", {"request", Pki("intermediate-ca.key"), "-o", out}, 3,
         "^quorvex: .*intermediate-ca\\.key: holds no certificate \\(PEM: PRIVATE KEY\\)\n$"},
        {"neither PEM nor DER", {"request", (env / "noise.bin").string(), "-o", out}, 3,
         "^quorvex: .*noise\\.bin: is neither a PEM nor a DER certificate\n$"},
        {"too large", {"request", big, "-o", out}, 3,
         "^quorvex: .*big\\.pem: 0x800700DF: The file size exceeds the limit allowed and cannot be saved\\.\n$"},
        {"output into a directory", {"request", Pki("leaf-rsa.pem"), "--issuer", issuer, "-o", env.Dir()}, 3,
         "^quorvex: .*: is a directory, not a file\n$"},
        {"output on a full device", {"request", Pki("leaf-rsa.pem"), "--issuer", issuer, "-o", "/dev/full"}, 3,
         "^quorvex: /dev/full: 0x80070070: There is not enough space on the disk\\.\n$"},
        {"no certificate", {"request", "-o", out}, 64, "CERT"},
        {"nonce both ways", {"request", Pki("leaf-rsa.pem"), "--nonce", "--no-nonce", "-o", out}, 64, "exclude"},
        {"unknown hash", {"request", Pki("leaf-rsa.pem"), "--hash", "md17", "-o", out}, 64, "--hash"},
        {"OID that is no hash", {"request", Pki("leaf-rsa.pem"), "--hash", "1.2.840.113549.1.1.11", "-o", out}, 64,
         "^quorvex: --hash: 1\\.2\\.840\\.113549\\.1\\.1\\.11 is not the OID of a hash"},
        {"unknown OID", {"request", Pki("leaf-rsa.pem"), "--hash", "1.2.3.4", "-o", out}, 64, "--hash"},
        {"a value option does not swallow the next option",
         {"request", Pki("leaf-rsa.pem"), "--hash", "-o", out}, 64, "^quorvex: option --hash needs a value\n"},
        {"stdin twice", {"request", "-", "--issuer", "-", "-o", out}, 64, "standard input"},
        {"unknown option", {"request", Pki("leaf-rsa.pem"), "--frobnicate", "x", "-o", out}, 64, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier row would spoil the check below that a failed run creates
        // none. remove accepts that there may be nothing to delete.
        std::filesystem::remove(out);
        const auto r = Quorvex(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The row that writes to /dev/full must leave the device node itself in place: deleting the
    // target after the failed write, or putting a regular file there, would show here.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// A malformed policy hive stops the request, and the tool says which file
// and line.
TEST(ToolRequest, MalformedHiveNamedWithItsLine)
{
    ToolEnvironment env;
    if (std::filesystem::exists("/etc/quorvex/machine.reg"))
        GTEST_SKIP() << "this machine has a machine policy of its own";
    env.UserPolicy("\"NonceLength\"=dword:00000010\n\"X\"=hex:1g\n");
    const auto r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "-o",
                            (env / "r.der").string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^quorvex: 0x[0-9A-F]{8}: .+\nquorvex: user hive .*user\\.reg: "
                                                    "line 5: bad hex byte")))
        << r.err;
}

// A policy value the library refuses is named on the error's line, as
// `quorvex policy` explains it.
TEST(ToolRequest, RefusedPolicyValueIsExplained)
{
    ToolEnvironment env;
    for (const auto& c : tooltest::kRefusedPolicies) {
        SCOPED_TRACE(c.policy);
        env.UserPolicy(c.policy);
        // --nonce makes the run depend on the NonceLength policy, and leaving out --hash makes it
        // depend on the CertIDHashAlg one.
        const auto r = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--nonce",
                                "-o", (env / "r.der").string()});
        EXPECT_EQ(r.exitCode, 3);
        // regex_match has to take in the whole of standard error, so a second line or any stray
        // output fails the test.
        EXPECT_TRUE(std::regex_match(r.err, tooltest::RefusedPolicyLine(c))) << r.err;
    }
}

// "-" reads a certificate from standard input and writes to standard
// output; without -o the request goes to standard output too.
TEST(ToolRequest, StandardStreams)
{
    ToolEnvironment env;
    const std::vector<std::string> common = {"--issuer", Pki("intermediate-ca.pem"), "--no-nonce"};
    auto args = std::vector<std::string>{"request", Pki("leaf-rsa.pem")};
    args.insert(args.end(), common.begin(), common.end());
    auto file = args;
    file.insert(file.end(), {"-o", (env / "r.der").string()});
    ASSERT_EQ(Quorvex(file).exitCode, 0);
    const auto expected = qvtest::ReadFile(env / "r.der");
    const std::string der(expected.begin(), expected.end());

    auto toStdout = args;
    toStdout.insert(toStdout.end(), {"-o", "-"});
    auto r = Quorvex(toStdout);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, der);
    r = Quorvex(args);  // no -o
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, der);

    const auto pem = qvtest::ReadFile(Pki("leaf-rsa.pem"));
    // Quorvex takes arguments only, so the run that needs standard input calls Run with the tool's
    // path itself.
    std::vector<std::string> fromStdin = {qvtest::ToolPath(), "request", "-"};
    fromStdin.insert(fromStdin.end(), common.begin(), common.end());
    r = qvtest::Run(fromStdin, 30, std::string(pem.begin(), pem.end()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, der);

    // DER is refused on a terminal; the Base64 text is not.
    if (qvtest::Run({"script", "--version"}).exitCode != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    // script runs its -c command through a shell, so the arguments form one string here. -e passes
    // on the command's exit code, and /dev/null takes the typescript.
    std::string line = qvtest::ToolPath() + " request " + Pki("leaf-rsa.pem") + " --issuer " + Pki("intermediate-ca.pem");
    r = qvtest::Run({"script", "-qec", line, "/dev/null"}, 30);
    EXPECT_EQ(r.exitCode, 3) << r.out;
    // The terminal carries both of the tool's streams, so the error message turns up in out.
    EXPECT_NE(r.out.find("not writing DER to a terminal"), std::string::npos) << r.out;
    r = qvtest::Run({"script", "-qec", line + " --base64", "/dev/null"}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The request's DER starts with the SEQUENCE tag 0x30, whose upper six bits are 12, the letter
    // M in Base64. An M at position 0 also shows that no header line precedes the text.
    EXPECT_EQ(r.out.rfind("M", 0), 0u) << r.out;
}

// --trace gives the library's trace lines of this run on standard error,
// marked by their category; the policy values' loading only with a second
// --trace.
TEST(ToolRequest, Trace)
{
    ToolEnvironment env;
    const auto quiet = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "-o",
                                (env / "r.der").string()});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const auto traced = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--trace",
                                 "-o", (env / "r.der").string()});
    ASSERT_EQ(traced.exitCode, 0) << traced.err;
    // The pattern has to cover the whole output, so each line must carry the library's name and
    // the category.
    EXPECT_TRUE(std::regex_match(traced.err, std::regex("(libquorvex\\.so\\.0: VKTraceGeneral: [^\n]*\n)+"))) << traced.err;
    EXPECT_NE(traced.err.find("Making request... OK."), std::string::npos) << traced.err;
    EXPECT_EQ(traced.err.find("CertIDHashAlg"), std::string::npos) << traced.err;
    const auto more = Quorvex({"request", Pki("leaf-rsa.pem"), "--issuer", Pki("intermediate-ca.pem"), "--trace",
                               "--trace", "-o", (env / "r.der").string()});
    ASSERT_EQ(more.exitCode, 0) << more.err;
    EXPECT_NE(more.err.find("libquorvex.so.0: VKTraceGeneral: Loading policy \"CertIDHashAlg\""), std::string::npos)
        << more.err;
}

TEST(ToolRequest, Help)
{
    const auto r = Quorvex({"request", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: quorvex request CERT... [-o FILE]"), std::string::npos) << r.out;
    // Both ways of asking for help must give the same text.
    EXPECT_EQ(Quorvex({"help", "request"}).out, r.out);
    const auto overview = Quorvex({"--help"});
    EXPECT_NE(overview.out.find("request"), std::string::npos);
}

}  // namespace
