// quorvex show over requests and the answers of a real openssl responder on
// loopback, in every form a message file comes in: the text tree, its JSON
// form, the filters, the languages, files that hold no message, standard
// input past the bound, a filling that stops part way, going online for the
// responder's CRLs; and quorvex view finding (or missing) the viewer.
#include "support/demo_responder.h"
#include "support/http_servers.h"
#include "support/response_builder.h"
#include "support/revocation_pki.h"
#include "support/test_support.h"

#include <quorvex/ui/MessageFiles.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::RunResult;
using Bytes = std::vector<unsigned char>;

// Encodes through the UI library's own MessageFileBase64, so the text forms the tests feed to the
// tool are spelled as that library spells them.
std::string Base64(const Bytes& der)
{
    return Velkaro::PKI::OCSP::UI::MessageFileBase64(Velkaro::CBlob(std::span<const Velkaro::BYTE>(der)));
}

// Puts the byte order mark first, then widens each character with a zero high byte, which is right
// for ASCII input alone. 'A' (0x41) becomes 00 41 in big-endian order and 41 00 in little-endian
// order.
Bytes Utf16(const std::string& ascii, bool bigEndian)
{
    Bytes out = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    for (const char c : ascii) {
        const auto u = static_cast<unsigned char>(c);
        if (bigEndian)
            out.insert(out.end(), {0, u});
        else
            out.insert(out.end(), {u, 0});
    }
    return out;
}

// The forms of one message, as files NAME.EXT under `dir`.
std::vector<std::filesystem::path> WriteForms(const std::filesystem::path& dir, const std::string& name,
                                              const std::string& ext, const Bytes& der)
{
    const std::string text = Base64(der);
    // An extension other than ".orq" is labelled as a response, so a caller passing a request must
    // pass exactly ".orq" or the armour will contradict the DER inside it.
    const std::string label = ext == ".orq" ? "OCSP REQUEST" : "OCSP RESPONSE";
    const std::string armoured = "-----BEGIN " + label + "-----\n" + text + "\n-----END " + label + "-----\n";
    // The two UTF-16 forms differ in more than byte order: the little-endian one carries the bare
    // base64 and the big-endian one the armoured text, so both kinds of text are tried in a wide
    // encoding.
    const std::vector<std::pair<std::string, Bytes>> forms = {
        {"der", der},
        {"base64", Bytes(text.begin(), text.end())},
        {"armoured", Bytes(armoured.begin(), armoured.end())},
        {"utf8-bom", [&] {
             Bytes b{0xEF, 0xBB, 0xBF};
             b.insert(b.end(), armoured.begin(), armoured.end());
             return b;
         }()},
        {"utf16le", Utf16(text, false)},
        {"utf16be", Utf16(armoured, true)},
    };
    std::vector<std::filesystem::path> paths;
    for (const auto& [form, bytes] : forms) {
        // With name "m" and ext ".ors" the first path is "m-der.ors". A second call with the same
        // directory, name and extension writes over the files of the first.
        paths.push_back(dir / (name + "-" + form + ext));
        qvtest::WriteFile(paths.back(), bytes);
    }
    return paths;
}

// The responder and the messages fetched from it are made once for the suite and shared by its
// tests, which read them and write their own files into separate temporary directories.
class ShowTest : public ::testing::Test {
protected:
    // The order matters: the home directory must exist before the tool's environment can point at
    // it, and the responder must be up before openssl can ask it. Each run of openssl leaves both
    // halves of the exchange, the request through -reqout and the answer through -respout.
    static void SetUpTestSuite()
    {
        s_home = std::make_unique<qvtest::TempDir>();
        qvtest::UseToolEnvironment(s_home->path());
        s_responder = std::make_unique<qvtest::DemoResponder>();
        for (const std::string name : {"good", "revoked"}) {
            const auto req = s_home->path() / ("req-" + name + ".der");
            const auto resp = s_home->path() / ("resp-" + name + ".der");
            const RunResult r = qvtest::Run({"openssl", "ocsp", "-url", s_responder->url(), "-issuer", Pki("ca.pem"),
                                             "-cert", Pki(name + ".pem"), "-reqout", req.string(), "-respout",
                                             resp.string(), "-CAfile", Pki("ca.pem")},
                                            60);
            // A revoked certificate is still a successful query, so both names must end with exit
            // code 0. Throwing here stops the suite's setup, as the tests would otherwise go on to
            // read message files that may not exist.
            if (r.exitCode != 0)
                throw std::runtime_error("openssl ocsp: " + r.err);
        }
    }
    // Takes things down in the reverse of the order they were made, the responder before the home
    // directory.
    static void TearDownTestSuite()
    {
        s_responder.reset();
        s_home.reset();
    }
    // Dereferences s_responder, so it may be called only between the suite's setup and its
    // teardown.
    static std::string Pki(const std::string& name) { return s_responder->path(name).string(); }
    static Bytes Message(const std::string& name) { return qvtest::ReadFile(s_home->path() / name); }

    // Takes the arguments by value because it puts the tool's path and "show" in front of them. A
    // test passes just what follows the subcommand, and `input` becomes the tool's standard input.
    static RunResult Show(std::vector<std::string> args, const std::string& input = {})
    {
        args.insert(args.begin(), {qvtest::ToolPath(), "show"});
        return qvtest::Run(args, 60, input);
    }
    // The JSON form checked by python's own parser; prints what the test
    // asks of it (`expression` over the object `o`).
    static std::string Json(const std::string& json, const std::string& expression)
    {
        qvtest::TempDir dir;
        qvtest::WriteFile(dir / "out.json", json);
        const RunResult r = qvtest::Run({"python3", "-c",
                                         "import json,sys\n"
                                         "o = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                         "def rows(r):\n"
                                         "    for x in r:\n"
                                         "        yield x\n"
                                         "        yield from rows(x['children'])\n"
                                         "print(" +
                                             expression + ")",
                                         (dir / "out.json").string()});
        EXPECT_EQ(r.exitCode, 0) << r.err << json;
        std::string out = r.out;
        // print ends its output with a newline; dropping it lets callers compare against a plain
        // literal.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    static inline std::unique_ptr<qvtest::TempDir> s_home;
    static inline std::unique_ptr<qvtest::DemoResponder> s_responder;
};

// In UTF-8 the letters from U+0400 to U+047F begin with byte 0xD0 or 0xD1, and neither value can
// occur as a continuation byte. 'Я', for example, is D0 AF. Looking for the two bytes is therefore
// enough, without decoding the text.
bool HasCyrillic(const std::string& text) { return text.find("\xD0") != std::string::npos || text.find("\xD1") != std::string::npos; }

TEST_F(ShowTest, EveryFormShowsTheSamePage)
{
    qvtest::TempDir dir;
    struct Case {
        std::string message, ext;
    } cases[] = {{"resp-good.der", ".ors"}, {"resp-revoked.der", ".ors"}, {"req-good.der", ".orq"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Bytes der = Message(c.message);
        // The page of the plain DER file is the yardstick: every other form of the same message
        // must reproduce it byte for byte.
        const RunResult reference = Show({(s_home->path() / c.message).string(), "--trust", Pki("ca.pem")});
        ASSERT_EQ(reference.exitCode, 0) << reference.err;
        ASSERT_FALSE(reference.out.empty());
        // rfind with position 0 can match only at the start, so this is a "begins with" test; the
        // same idiom recurs through the file. A row opens with its icon's meaning in brackets, and
        // a child row is indented by two spaces.
        EXPECT_EQ(reference.out.rfind("[", 0), 0u) << reference.out;
        EXPECT_NE(reference.out.find("\n  ["), std::string::npos) << "no row one level down:\n" << reference.out;
        // Both response cases use the name "m" and the extension ".ors", so the second replaces
        // the files of the first. Each form is shown before that happens.
        for (const auto& file : WriteForms(dir.path(), "m", c.ext, der)) {
            SCOPED_TRACE(file.filename().string());
            const RunResult r = Show({file.string(), "--trust", Pki("ca.pem")});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, reference.out);
        }
        // Standard input, and a name that says nothing.
        const std::string text = Base64(der);
        // Standard input has no extension to hint at request or response, so the kind has to come
        // from the content, as it does for message.bin below.
        const RunResult piped = Show({"-", "--trust", Pki("ca.pem")}, text);
        EXPECT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(piped.out, reference.out);
        qvtest::WriteFile(dir / "message.bin", der);
        EXPECT_EQ(Show({(dir / "message.bin").string(), "--trust", Pki("ca.pem")}).out, reference.out);
    }
}

TEST_F(ShowTest, JsonTreeAndVerdicts)
{
    const std::string good = (s_home->path() / "resp-good.der").string();
    const std::string revoked = (s_home->path() / "resp-revoked.der").string();
    const std::string request = (s_home->path() / "req-good.der").string();

    const RunResult g = Show({good, "--json", "--trust", Pki("ca.pem")});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    // A page that filled whole reports null for both error fields, which python prints as None;
    // FillingErrorPrintsTheRowsBeforeIt checks the opposite case.
    EXPECT_EQ(Json(g.out, "o['kind'], o['filter'], o['error'], o['errorText']"), "response all None None");
    // The keys are compared as a set for equality, so a key added to the rows fails here just as a
    // missing one does.
    EXPECT_EQ(Json(g.out, "all(set(x) == {'text','icon','meaning','value','fixedPitch','children'} and "
                          "isinstance(x['fixedPitch'], bool) and x['icon'].startswith('Icon') and x['meaning'] "
                          "for x in rows(o['rows']))"),
              "True");
    EXPECT_EQ(Json(g.out, "'IconResponseGood' in [x['icon'] for x in rows(o['rows'])]"), "True");
    EXPECT_EQ(Json(g.out, "'IconSignatureValid' in [x['icon'] for x in rows(o['rows'])]"), "True");
    // The text form is the same tree: a line per row.
    const RunResult text = Show({good, "--trust", Pki("ca.pem")});
    std::size_t lines = 0;
    // Counts the "] " that closes the bracketed meaning, one per row, and steps one character past
    // each match. The count equals the number of rows only while no row's own text contains "] ".
    for (std::size_t at = 0; (at = text.out.find("] ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(std::to_string(lines), Json(g.out, "len(list(rows(o['rows'])))")) << text.out;

    const RunResult r = Show({revoked, "--json", "--trust", Pki("ca.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r.out, "'IconResponseBad' in [x['icon'] for x in rows(o['rows'])]"), "True");
    // Checks that the good icon is absent as well as that the bad one is present, so a page
    // showing both would fail.
    EXPECT_EQ(Json(r.out, "'IconResponseGood' in [x['icon'] for x in rows(o['rows'])]"), "False");

    // No --trust is given here: a request is shown with exit code 0 without a trusted certificate.
    const RunResult q = Show({request, "--json"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_EQ(Json(q.out, "o['kind']"), "request");
    EXPECT_EQ(Json(q.out, "'IconRequest' in [x['icon'] for x in rows(o['rows'])]"), "True");
}

TEST_F(ShowTest, Filters)
{
    const std::string good = (s_home->path() / "resp-good.der").string();
    const RunResult all = Show({good, "--json", "--trust", Pki("ca.pem")});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // The unfiltered number of rows is the ceiling for the loop below, where each narrower filter
    // must give strictly fewer.
    const std::string allCount = Json(all.out, "len(list(rows(o['rows'])))");
    for (const std::string f : {"all", "properties", "singles", "extensions", "critical", "certificates"}) {
        SCOPED_TRACE(f);
        const RunResult r = Show({good, "--json", "--filter", f, "--trust", Pki("ca.pem")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Json(r.out, "o['filter']"), f);
        if (f != "all") {
            EXPECT_LT(std::stoi(Json(r.out, "len(list(rows(o['rows'])))")), std::stoi(allCount)) << r.out;
        }
    }
    const RunResult singles = Show({good, "--json", "--filter", "singles", "--trust", Pki("ca.pem")});
    EXPECT_EQ(Json(singles.out, "'IconResponseGood' in [x['icon'] for x in rows(o['rows'])]"), "True");
    const RunResult certificates = Show({good, "--json", "--filter", "certificates", "--trust", Pki("ca.pem")});
    // Looks at o['rows'] directly and not through rows(), so the rule binds the top level alone;
    // rows beneath a certificate may carry other icons.
    EXPECT_EQ(Json(certificates.out, "{x['icon'] for x in o['rows']} <= {'IconCertificate'}"), "True");

    // Exit code 64 marks a command line the tool rejects: here an unknown filter, then no file at
    // all, then two files. Contents that cannot be shown end with 3 instead.
    const RunResult bad = Show({good, "--filter", "everything"});
    EXPECT_EQ(bad.exitCode, 64);
    EXPECT_NE(bad.err.find("--filter"), std::string::npos) << bad.err;
    EXPECT_EQ(Show({}).exitCode, 64);
    EXPECT_EQ(Show({good, good}).exitCode, 64);
}

TEST_F(ShowTest, LanguageFollowsTheLocale)
{
    const std::string good = (s_home->path() / "resp-good.der").string();
    const RunResult en = Show({good, "--trust", Pki("ca.pem")});
    ASSERT_EQ(en.exitCode, 0) << en.err;
    EXPECT_FALSE(HasCyrillic(en.out)) << en.out;
    // Declared outside the block so that the result outlives the locale override, which is meant
    // to cover the one run inside it.
    RunResult ru;
    {
        qvtest::LocaleEnv locale({{"LANGUAGE", "ru"}, {"LC_ALL", "C.UTF-8"}});
        ru = Show({good, "--trust", Pki("ca.pem")});
    }
    ASSERT_EQ(ru.exitCode, 0) << ru.err;
    EXPECT_TRUE(HasCyrillic(ru.out)) << ru.out;
    // The same tree in both.
    auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(count(ru.out), count(en.out));
}

TEST_F(ShowTest, WhatIsNotAMessage)
{
    qvtest::TempDir dir;
    qvtest::WriteFile(dir / "hello.ors", std::string("hello, world\n"));
    qvtest::WriteFile(dir / "text.orq", std::string("MIIBnot a request at all"));
    qvtest::WriteFile(dir / "no-footer.ors", "-----BEGIN OCSP RESPONSE-----\n" + Base64(Message("resp-good.der")));
    const struct {
        std::string path;
        std::string code;
    } cases[] = {
        {(dir / "hello.ors").string(), ""},
        {(dir / "text.orq").string(), ""},
        {(dir / "no-footer.ors").string(), "0x80004005"},
        {(dir / "missing.ors").string(), "0x80070002"},
    };
    // Each failure must leave standard output empty and print one message naming the file and a
    // hexadecimal code. The size check uses 0x12345678 as a sample because every such code has the
    // same ten characters; the message must be at least five characters longer than that, which
    // leaves room for ": " and some words.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult r = Show({c.path});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(r.err.rfind("quorvex: " + c.path + ": 0x", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
        // The error's text, not its code alone.
        EXPECT_GT(r.err.size(), ("quorvex: " + c.path + ": 0x12345678\n").size() + 4) << r.err;
    }
    RunResult ru;
    {
        qvtest::LocaleEnv locale({{"LANGUAGE", "ru"}, {"LC_ALL", "C.UTF-8"}});
        ru = Show({(dir / "missing.ors").string()});
    }
    EXPECT_EQ(ru.exitCode, 3);
    EXPECT_TRUE(HasCyrillic(ru.err)) << ru.err;
}

// The tool's path is handed to sh as $0, so it needs no quoting inside the script. A pipeline's
// exit status is that of its last command, so the 3 is the tool's own, and `yes` ends once nobody
// reads its pipe.
TEST_F(ShowTest, StandardInputPastTheBoundIsRefused)
{
    // An endless stream: refused once past the bound, not read to its end.
    const RunResult r = qvtest::Run({"sh", "-c", "yes MMMMMMMMMMMMMMM | \"$0\" show -", qvtest::ToolPath()}, 60);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err.rfind("quorvex: standard input: 0x800700DF", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(more than 4194304 bytes; a message file holds at most 4194304 bytes)"), std::string::npos)
        << r.err;
}

// The value of a DER element of definite length.
Bytes ContentsOf(const Bytes& tlv)
{
    std::size_t at = 1, length = tlv.at(at++);
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | tlv.at(at++);
    }
    if (at + length > tlv.size())
        throw std::runtime_error("DER element longer than its bytes");
    return Bytes(tlv.begin() + static_cast<std::ptrdiff_t>(at), tlv.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// The bytes of a DER element at the start of `bytes`.
Bytes FirstElement(const Bytes& bytes)
{
    const std::size_t header = bytes.at(1) & 0x80 ? 2 + (bytes[1] & 0x7F) : 2;
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header + ContentsOf(bytes).size()));
}

TEST_F(ShowTest, FillingErrorPrintsTheRowsBeforeIt)
{
    // openssl's request with a requestor named by a URI: it imports, but
    // the page names a requestor by its X.500 name only, so the filling
    // stops at that row.
    const Bytes request = Message("req-good.der");
    // An OCSPRequest is a SEQUENCE of tbsRequest and an optional signature. Stripping the outer
    // header leaves tbsRequest as the first element of `outer`.
    const Bytes outer = ContentsOf(request);
    const Bytes tbs = FirstElement(outer);
    Bytes tbsContents = ContentsOf(tbs);
    // The version and the requestor name are optional and tagged 0xA0 and 0xA1; the request list
    // that follows them is a plain SEQUENCE, 0x30. Seeing 0x30 first proves that neither is there,
    // so a requestor can be put at the front without a duplicate or a wrong order.
    ASSERT_EQ(tbsContents.at(0), 0x30) << "a version or requestor already";
    const std::string uri = "http://requestor.example/";
    // 0xA1 is the explicit tag [1] of requestorName, and 0x86 is the URI choice [6] of a
    // GeneralName.
    Bytes named = qvtest::Der(0xA1, qvtest::Der(0x86, Bytes(uri.begin(), uri.end())));
    named.insert(named.end(), tbsContents.begin(), tbsContents.end());
    // The message is rebuilt from the inside out, because the added field changes the length in
    // both enclosing headers. Whatever followed tbsRequest in the original is carried over
    // unchanged, and the outer SEQUENCE is added when the file is written.
    Bytes message = qvtest::Der(0x30, named);
    message.insert(message.end(), outer.begin() + static_cast<std::ptrdiff_t>(tbs.size()), outer.end());
    qvtest::TempDir dir;
    const std::string path = (dir / "uri-requestor.orq").string();
    qvtest::WriteFile(path, qvtest::Der(0x30, message));

    const RunResult r = Show({path});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The version row comes before the requestor row, so it is the one row finished when the
    // filling stops. It is still printed although the exit code is 3.
    EXPECT_EQ(r.out, "[a field] Version: V1\n");
    EXPECT_EQ(r.err.rfind("quorvex: " + path + ": 0x8009310B: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), ("quorvex: " + path + ": 0x8009310B: \n").size()) << r.err;

    const RunResult json = Show({path, "--json"});
    EXPECT_EQ(json.exitCode, 3) << json.err;
    EXPECT_EQ(Json(json.out, "o['error'], len(o['rows']), bool(o['errorText'])"), "0x8009310B 1 True");
    // The choice of output form affects standard output alone: the message on standard error is
    // the same for text and JSON.
    EXPECT_EQ(json.err, r.err);
    // Another part of the page fills whole.
    EXPECT_EQ(Show({path, "--filter", "singles"}).exitCode, 0);
}

// A revocation PKI of the test's own, whose delegated responder's
// certificate names its CRL on a server of this test that counts what it is
// asked; the CRLs of the PKI are all it serves.
class RevocationPki {
public:
    // The PKI is made in the body, after the server has started, because the certificates must
    // contain the server's address. The handler captures `this` and reads files from m_dir at the
    // time of each request.
    RevocationPki()
        : m_server([this](int fd, const qvtest::HttpRequestSeen& request) {
              const std::string& head = request.head;
              // Cuts the file name out of the request line: "GET /a.crl HTTP/1.1" gives "a.crl",
              // and a query after '?' is dropped. Another method gives an empty name, which is
              // answered with 404.
              const std::string name =
                  head.rfind("GET /", 0) == 0 ? head.substr(5, head.find_first_of(" ?\r", 5) - 5) : "";
              const auto file = m_dir / "crl" / name;
              // A name containing a slash is refused, so a request cannot climb out of the crl
              // folder; ".." alone fails the regular file test.
              if (name.empty() || name.find('/') != std::string::npos || !std::filesystem::is_regular_file(file))
                  qvtest::WriteResponse(fd, 404, "text/plain", {}, "Connection: close\r\n");
              else
                  qvtest::WriteResponse(fd, 200, "application/pkix-crl", qvtest::ReadFile(file),
                                        "Connection: close\r\n");
              return false;
          })
    {
        qvtest::MakeRevocationPki(m_dir.path(), m_server.url(""), m_dead.base());
    }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    int fetches() const { return m_server.requests(); }

private:
    // Keep this order. Members are destroyed last to first, so the server goes before the
    // directory its handler reads from.
    qvtest::TempDir m_dir;
    qvtest::DeadPort m_dead;
    qvtest::LoopbackHttpServer m_server;
};

// Returns the first line that contains `start` at any position, without its newline, or an empty
// string if there is none. The caller relies on this: "] Signature: " comes after the icon's
// meaning, not at the beginning of the row.
std::string LineStartingWith(const std::string& text, const std::string& start)
{
    for (std::size_t at = 0; at < text.size();) {
        // The last line may have no newline; find then gives npos, and the minimum turns that into
        // the end of the text.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(start) != std::string::npos)
            return line;
        at = end + 1;
    }
    return {};
}

TEST_F(ShowTest, OnlineFetchesTheRespondersCrlsOfflineNot)
{
    const RevocationPki pki;
    qvtest::ResponseSpec spec;
    spec.signerCert = pki.path("resp-delegated.pem");
    spec.signerKey = pki.path("ee.key");
    spec.singles.push_back(qvtest::Single(pki.path("leaf-good.pem"), pki.path("inter-ca.pem")));
    qvtest::TempDir dir;
    const std::string file = (dir / "delegated.ors").string();
    qvtest::WriteFile(file, qvtest::BuildResponse(spec));
    const std::vector<std::string> trust = {"--trust", pki.path("root-ca.pem"), "--store", pki.path("inter-ca.pem")};

    std::vector<std::string> args = {file};
    args.insert(args.end(), trust.begin(), trust.end());
    const RunResult offline = Show(args);
    EXPECT_EQ(offline.exitCode, 0) << offline.err;
    // Must be checked before the online run, since the same server counts the requests of both.
    EXPECT_EQ(pki.fetches(), 0);
    const std::string offlineRow = LineStartingWith(offline.out, "] Signature: ");
    EXPECT_EQ(offlineRow.rfind("[a signature that did not verify or could not be checked] Signature: ", 0), 0u) << offline.out;
    EXPECT_NE(offlineRow.find("; revocation not checked offline"), std::string::npos) << offline.out;

    // The file, trust and store stay as they were, so a difference between the two pages comes
    // from going online.
    args.push_back("--online");
    const RunResult online = Show(args);
    EXPECT_EQ(online.exitCode, 0) << online.err;
    EXPECT_GT(pki.fetches(), 0);
    // Compares the whole line, so a remark about revocation left after "Valid" would fail.
    EXPECT_EQ(LineStartingWith(online.out, "] Signature: "), "[a signature that verified] Signature: Valid") << online.out;
}

// ---- view ----------------------------------------------------------------------

// A copy of the tool in a folder of its own, so that what lies beside it is
// the test's.
class ViewTest : public ::testing::Test {
protected:
    // Runs before each test, so the viewer that one test places beside its copy of the tool is not
    // there for the test that needs it missing.
    void SetUp() override
    {
        std::filesystem::copy_file(qvtest::ToolPath(), m_dir / "quorvex");
    }
    RunResult View(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {(m_dir / "quorvex").string(), "view"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::Run(argv, 60);
    }
    qvtest::TempDir m_dir;
};

TEST_F(ViewTest, RunsTheViewerBesideItWithTheFileAndStores)
{
    // The viewer's stand-in writes its words one a line and exits 7.
    qvtest::WriteFile(m_dir / "quorvex-view",
                      "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/words\"\nexit 7\n");
    ::chmod((m_dir / "quorvex-view").c_str(), 0755);
    // The spaces, the semicolon and $(x) would be split or expanded if a shell handled the
    // command, so getting them back whole shows the words are passed on as they are.
    const RunResult r = View({"a file; $(x).ors", "--store", "s p.pem", "--trust=t.pem", "--trace"});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    // The words differ from those given in two ways: "--trust=t.pem" arrives as two words, and
    // --trace is not handed on.
    EXPECT_EQ(qvtest::FileLines(m_dir / "words"),
              (std::vector<std::string>{(m_dir / "quorvex-view").string(), "a file; $(x).ors", "--store", "s p.pem",
                                        "--trust", "t.pem"}));
    EXPECT_EQ(View({}).exitCode, 64);
    // --online belongs to show; view rejects it as a bad command line.
    EXPECT_EQ(View({"a.ors", "--online"}).exitCode, 64);
}

TEST_F(ViewTest, MissingViewerNamesWhatToInstall)
{
    const RunResult r = View({"a.ors"});
    // A missing viewer has an exit code of its own, apart from the 64 of a bad command line, so a
    // script can tell the two apart.
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_NE(r.err.find("quorvex-view"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("install"), std::string::npos) << r.err;
}

}  // namespace
