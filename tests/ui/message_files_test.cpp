// Message files: the Base64 layout of the save button, the recognition of
// every form a .orq or .ors file comes in (over requests and answers of the
// real openssl ocsp), reading files and standard input within the bound,
// and writing.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/ui/MessageFiles.h>

#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

using Bytes = std::vector<unsigned char>;

// The demo PKI with a request and the answer of openssl's responder for a
// good and for a revoked certificate, made once.
class Messages {
public:
    // The messages are made on first use, so tests that need none do not wait for the openssl
    // runs. If the constructor throws, the flag stays unset and the next caller tries again.
    static const Messages& Get()
    {
        static std::once_flag once;
        static std::unique_ptr<Messages> made;
        std::call_once(once, [] { made = std::make_unique<Messages>(); });
        return *made;
    }
    Messages()
    {
        const auto& d = m_dir.path();
        const std::string scripts = (qvtest::SourceDir() / "tests" / "pki").string();
        Must({"bash", scripts + "/make-demo-pki.sh", d.string(), "http://127.0.0.1:9/ocsp"});
        // The order fixes the indexes: requests[0] and responses[0] belong to the good
        // certificate, [1] to the revoked one.
        for (const std::string name : {"good", "revoked"}) {
            const std::string req = (d / ("req-" + name + ".der")).string();
            const std::string resp = (d / ("resp-" + name + ".der")).string();
            Must({"openssl", "ocsp", "-issuer", (d / "ca.pem").string(), "-cert", (d / (name + ".pem")).string(),
                  "-reqout", req});
            // -index makes openssl act as the responder and look the status up in the CA's index.
            // With -reqin and -respout it works from file to file, so no port is opened. The
            // request must therefore have been written by the run before.
            Must({"openssl", "ocsp", "-index", (d / "index.txt").string(), "-CA", (d / "ca.pem").string(),
                  "-rsigner", (d / "responder.pem").string(), "-rkey", (d / "responder.key").string(), "-reqin",
                  req, "-respout", resp, "-ndays", "1"});
            requests.push_back(qvtest::ReadFile(req));
            responses.push_back(qvtest::ReadFile(resp));
        }
    }
    std::vector<Bytes> requests, responses;

private:
    // Throws rather than asserts, since it runs inside a constructor; the tool's error output
    // becomes the message of the test that first asked for the messages.
    static void Must(const std::vector<std::string>& argv)
    {
        const auto r = qvtest::Run(argv, 120);
        if (r.exitCode != 0)
            throw std::runtime_error(argv[0] + ": " + r.err);
    }
    qvtest::TempDir m_dir;
};

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Base64(const Bytes& der) { return UI::MessageFileBase64(CBlob(std::span<const BYTE>(der))); }

// Base64 broken into lines of 64 with LF, as PEM writers do.
std::string PemLines(const std::string& base64)
{
    // The input may already be broken into lines of another length, so its line ends are dropped
    // before it is cut anew. 100 characters come out as lines of 64 and 36, and an empty text
    // stays empty.
    std::string flat;
    for (const char c : base64)
        if (c != '\r' && c != '\n')
            flat.push_back(c);
    std::string out;
    for (std::size_t at = 0; at < flat.size(); at += 64)
        out.append(flat, at, 64).append("\n");
    return out;
}

Bytes Utf16(const std::string& ascii, bool bigEndian, bool mark)
{
    Bytes out;
    // Appends one 16-bit unit in the chosen byte order: 'M' (0x4D) becomes 4D 00 little-endian and
    // 00 4D big-endian. The mark 0xFEFF goes the same way and comes out as FF FE or FE FF.
    auto unit = [&](unsigned u) {
        if (bigEndian)
            out.insert(out.end(), {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
        else
            out.insert(out.end(), {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)});
    };
    if (mark)
        unit(0xFEFF);
    // Going through unsigned char keeps a char above 0x7F from being sign-extended into the upper
    // byte.
    for (const char c : ascii)
        unit(static_cast<unsigned char>(c));
    return out;
}

struct Decoded {
    HRESULT hr;
    Bytes bytes;
};

// The bytes are copied out whatever the result was, so callers look at hr first.
Decoded Decode(const Bytes& content)
{
    CBlob message;
    const HRESULT hr =
        UI::DecodeMessageFileContent(content.data(), static_cast<DWORD>(content.size()), message);
    return {hr, Bytes(message.pbData(), message.pbData() + message.cbData())};
}

// Failure codes are negative as HRESULT; as unsigned values they compare directly with literals
// such as 0x80004005.
std::uint32_t U(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// ---- The save button's Base64 -----------------------------------------------

std::vector<std::size_t> LineLengths(const std::string& text)
{
    // Counts the piece after the last CR LF as a line too: "ab" CR LF "cd" gives 2 and 2, "ab" CR
    // LF gives 2 and 0, and an empty text gives a single 0.
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find("\r\n", start);
        lengths.push_back((end == std::string::npos ? text.size() : end) - start);
        if (end == std::string::npos)
            return lengths;
        start = end + 2;
    }
}

TEST(MessageFileBase64, LayoutOfEveryLength)
{
    // Lengths of the lines between CR LF; a last 0 is a text that ends with
    // CR LF (the whole groups filled their last line exactly).
    struct Case {
        // Three bytes make four characters, so 57 bytes are 19 groups and fill a line of 76. 58
        // bytes leave one over, which becomes a padded group of 4 on the next line. 56 bytes also
        // reach 76 characters, but the last group is a padded one and no CR LF follows it.
        std::size_t n;
        std::vector<std::size_t> lines;
    } cases[] = {
        {0, {0}},         {1, {4}},           {2, {4}},           {3, {4}},
        {57, {76, 0}},    {58, {76, 4}},      {59, {76, 4}},      {60, {76, 4}},
        {114, {76, 76, 0}}, {115, {76, 76, 4}}, {116, {76, 76, 4}}, {117, {76, 76, 4}},
        {56, {76}},       {1000, std::vector<std::size_t>(17, 76)},
    };
    // 1000 bytes are 333 whole groups and one byte over, 1336 characters in all: 17 lines of 76
    // hold 1292, which leaves 44. The row must stay last, as it is reached by its position.
    cases[std::size(cases) - 1].lines.push_back(44);
    qvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Bytes bytes(c.n);
        // The step 37 is odd, so the values run through all 256 bytes before they repeat.
        for (std::size_t i = 0; i < c.n; ++i)
            bytes[i] = static_cast<unsigned char>(i * 37 + 11);
        const std::string text = Base64(bytes);
        EXPECT_EQ(LineLengths(text), c.lines);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"),
                  std::string::npos);

        // The characters themselves are the standard ones.
        qvtest::WriteFile(dir / "in.bin", bytes);
        // -A makes openssl write one unbroken line. Line ends are therefore taken out of our text,
        // and any newline at the end of openssl's, before the two are compared.
        const auto r = qvtest::Run({"openssl", "base64", "-A", "-in", (dir / "in.bin").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string flat;
        for (const char ch : text)
            if (ch != '\r' && ch != '\n')
                flat.push_back(ch);
        std::string expected = r.out;
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_EQ(flat, expected);
    }
    EXPECT_EQ(Base64(Of("ab")), "YWI=");
    // A single whole group gets no CR LF, because it does not fill its line.
    EXPECT_EQ(Base64(Of("abc")), "YWJj");
}

// ---- Recognition --------------------------------------------------------------

// Every form a message file comes in, made from the DER.
struct Form {
    // The name goes into the trace of a failing test; make turns the DER into the content of such
    // a file.
    const char* name;
    std::function<Bytes(const Bytes&)> make;
};

std::vector<Form> Forms()
{
    // The lambdas below that use this one capture it by value, since they are called after Forms()
    // has returned.
    const auto armour = [](const std::string& label, const std::string& base64) {
        return "-----BEGIN " + label + "-----\n" + PemLines(base64) + "-----END " + label + "-----\n";
    };
    return {
        {"DER", [](const Bytes& der) { return der; }},
        {"Base64", [](const Bytes& der) { return Of(Base64(der)); }},
        {"Base64 with LF lines", [](const Bytes& der) { return Of(PemLines(Base64(der))); }},
        {"armoured", [=](const Bytes& der) { return Of(armour("OCSP RESPONSE", Base64(der))); }},
        {"armoured, odd label", [=](const Bytes& der) { return Of(armour("x y z", Base64(der)) + "trailer\n"); }},
        {"armoured, CR LF", [](const Bytes& der) { return Of("-----BEGIN X-----\r\n" + Base64(der) + "\r\n-----END X-----"); }},
        {"UTF-8 with BOM", [](const Bytes& der) { return Of("\xEF\xBB\xBF" + Base64(der)); }},
        {"UTF-8 with BOM, armoured", [=](const Bytes& der) { return Of("\xEF\xBB\xBF" + armour("A", Base64(der))); }},
        {"UTF-16 LE", [](const Bytes& der) { return Utf16(Base64(der), false, false); }},
        {"UTF-16 LE with BOM", [](const Bytes& der) { return Utf16(Base64(der), false, true); }},
        {"UTF-16 BE", [](const Bytes& der) { return Utf16(Base64(der), true, false); }},
        {"UTF-16 BE with BOM", [](const Bytes& der) { return Utf16(Base64(der), true, true); }},
        {"UTF-16 LE armoured", [=](const Bytes& der) { return Utf16(armour("R", Base64(der)), false, false); }},
        {"UTF-16 BE armoured with BOM", [=](const Bytes& der) { return Utf16(armour("R", Base64(der)), true, true); }},
        {"UTF-16 LE, odd last byte", [](const Bytes& der) {
             // The 'Z' is half of a UTF-16 unit. In little-endian text such a leftover byte is
             // expected to be ignored, while RulesAndErrors expects big-endian text of odd length
             // to be refused.
             Bytes b = Utf16(Base64(der), false, true);
             b.push_back('Z');
             return b;
         }},
    };
}

TEST(DecodeMessageFileContent, EveryFormOfRealMessages)
{
    const Messages& m = Messages::Get();
    // The armour labels are fixed, so requests also travel under "OCSP RESPONSE" and must decode
    // all the same: the label does not decide what the message is.
    for (const Form& form : Forms()) {
        SCOPED_TRACE(form.name);
        for (const Bytes& der : m.requests) {
            const Decoded d = Decode(form.make(der));
            ASSERT_EQ(U(d.hr), 0u);
            ASSERT_EQ(d.bytes, der);
            // Importing the result shows that the bytes are a message the library itself accepts,
            // beyond being equal to the input.
            Client::CRequest request;
            EXPECT_HRESULT(S_OK, request.Import(d.bytes.data(), static_cast<DWORD>(d.bytes.size())));
        }
        for (const Bytes& der : m.responses) {
            const Decoded d = Decode(form.make(der));
            ASSERT_EQ(U(d.hr), 0u);
            ASSERT_EQ(d.bytes, der);
            Client::CResponse response;
            EXPECT_HRESULT(S_OK, response.Import(d.bytes.data(), static_cast<DWORD>(d.bytes.size()), nullptr));
        }
    }
}

TEST(DecodeMessageFileContent, RulesAndErrors)
{
    const std::string body = Base64(Messages::Get().responses[0]);
    const Bytes der = Messages::Get().responses[0];
    // UTF-16 text has an even length, so one byte added here, or one taken from the marked text
    // below, makes it odd.
    Bytes oddBigEndian = Utf16(body, true, false);
    oddBigEndian.push_back(0);
    Bytes oddBigEndianMarked = Utf16(body, true, true);
    oddBigEndianMarked.pop_back();
    // "M" then an unpaired high surrogate, little-endian.
    const Bytes loneSurrogate = {'M', 0, 'I', 0, 0x00, 0xD8, 'I', 0};
    // After the mark and 'M' comes 0xDC00, a low surrogate with no high one before it.
    const Bytes loneSurrogateBigEndian = {0xFE, 0xFF, 0, 'M', 0xDC, 0x00};
    // Several rows build on "MIIB", whose Base64 values 12, 8, 8 and 1 make 0x308201, the bytes 30
    // 82 01. Of a last group cut short, "MII" still gives 30 82 and "MI" gives 30, while a lone
    // "M" holds six bits and gives nothing. Texts with a NUL inside are built with an explicit
    // length, as the literal would otherwise end there. The last two rows must keep their places,
    // because the expected bytes of the last but one are filled in by position.
    struct Case {
        const char* name;
        Bytes content;
        std::uint32_t hr;
        Bytes expected;
    } cases[] = {
        {"empty", {}, 0, {}},
        {"footer missing", Of("-----BEGIN OCSP RESPONSE-----\n" + body + "\n"), 0x80004005, {}},
        {"footer missing, UTF-16", Utf16("-----BEGIN X-----\n" + body, false, true), 0x80004005, {}},
        {"dashes only", Of("-----"), 0x80004005, {}},
        {"header only", Of("-----BEGIN X-----"), 0x80004005, {}},
        {"one dash", Of("-"), 0x80004005, {}},
        {"odd big-endian", oddBigEndian, 0x80070057, {}},
        {"odd big-endian with BOM", oddBigEndianMarked, 0x80070057, {}},
        {"unpaired surrogate", loneSurrogate, 0x80070459, {}},
        {"unpaired surrogate, big-endian", loneSurrogateBigEndian, 0x80070459, {}},
        // Only "M" and "-" make text: a blank or an empty first line is binary.
        {"leading blank", Of(" " + body), 0, Of(" " + body)},
        {"empty first line", Of("\r\n" + body), 0, Of("\r\n" + body)},
        {"byte-order mark alone", Of("\xEF\xBB\xBF"), 0, Of("\xEF\xBB\xBF")},
        {"UTF-16 mark alone", {0xFF, 0xFE}, 0, {0xFF, 0xFE}},
        // A NUL where a group begins ends the text; inside a group it is skipped.
        {"NUL ends the body", Of(std::string("MIIB\0MIIB", 9)), 0, {0x30, 0x82, 0x01}},
        {"NUL inside a group", Of(std::string("MI\0IBMIIB", 9)), 0, {0x30, 0x82, 0x01, 0x30, 0x82, 0x01}},
        {"padding and blanks skipped", Of("M I=I\tB"), 0, {0x30, 0x82, 0x01}},
        {"last group of 3", Of("MIIBMII"), 0, {0x30, 0x82, 0x01, 0x30, 0x82}},
        {"last group of 2", Of("MIIBMI"), 0, {0x30, 0x82, 0x01, 0x30}},
        {"last group of 1", Of("MIIBM"), 0, {0x30, 0x82, 0x01}},
        {"a dash inside the label ends the header", Of("--a-MIIB\n--c--"), 0, {0x30, 0x82, 0x01}},
        {"text that is not a message", Of("Mary had a little lamb"), 0, {}},
        {"DER", der, 0, der},
    };
    // "Mary had a little lamb" decodes as Base64 all the same: the message
    // decoder refuses it later.
    cases[std::size(cases) - 2].expected = Decode(Of("Maryhadalittlelamb")).bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(c.content);
        EXPECT_EQ(U(d.hr), c.hr);
        // The expected bytes count for successful rows; for a failure the code alone is compared.
        if (c.hr == 0) {
            EXPECT_EQ(d.bytes, c.expected);
        }
    }
}

// ---- Reading ------------------------------------------------------------------

Decoded Read(const std::string& path)
{
    // The same recognition as in Decode is expected to apply to what the file holds, so the result
    // has the same form.
    CBlob message;
    const HRESULT hr = UI::ReadMessageFile(path.c_str(), message);
    return {hr, Bytes(message.pbData(), message.pbData() + message.cbData())};
}

TEST(ReadMessageFile, FilesAndTheirErrors)
{
    const Bytes der = Messages::Get().responses[1];
    qvtest::TempDir dir;
    // A marked UTF-16 file shows that reading decodes the content instead of handing back the raw
    // bytes.
    qvtest::WriteFile(dir / "answer.ors", Utf16(Base64(der), false, true));
    qvtest::WriteFile(dir / "empty.ors", std::string());
    qvtest::WriteFile(dir / "no-footer.ors", "-----BEGIN X-----\n" + Base64(der));
    // The byte 0x30 is neither 'M' nor '-', so the content counts as binary and comes back
    // unchanged. That is why the size read below can be compared with the bound itself; the next
    // file is one byte longer, the smallest size to be refused.
    qvtest::WriteFile(dir / "bound.ors", Bytes(UI::kMaxMessageFileBytes, 0x30));
    qvtest::WriteFile(dir / "past-bound.ors", Bytes(UI::kMaxMessageFileBytes + 1, 0x30));
    // The folder and the FIFO exist but are not regular files. Nothing opens the FIFO for writing,
    // so an ordinary blocking open for reading would hang the test.
    std::filesystem::create_directory(dir / "folder.ors");
    ::mkfifo((dir / "fifo.ors").c_str(), 0600);

    const Decoded ok = Read((dir / "answer.ors").string());
    EXPECT_EQ(U(ok.hr), 0u);
    EXPECT_EQ(ok.bytes, der);
    const Decoded empty = Read((dir / "empty.ors").string());
    EXPECT_EQ(U(empty.hr), 0u);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(Read((dir / "bound.ors").string()).bytes.size(), UI::kMaxMessageFileBytes);

    // Each name is taken relative to the temporary folder, so the last row fails on a missing
    // directory rather than a missing file, with the same code expected.
    const struct {
        const char* name;
        std::uint32_t hr;
    } errors[] = {
        {"missing.ors", 0x80070002},
        {"no-footer.ors", 0x80004005},
        {"past-bound.ors", static_cast<std::uint32_t>(UI::kMessageFileTooLarge)},
        {"folder.ors", 0x80070005},
        {"fifo.ors", 0x8007065E},  // refused, never waited on
        {"missing/answer.ors", 0x80070002},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(U(Read((dir / e.name).string()).hr), e.hr);
    }
    // The table above uses the constant itself; this pins its number.
    EXPECT_EQ(U(UI::kMessageFileTooLarge), 0x800700DFu);
}

// Standard input in a child of its own: the bytes `feed` writes go to its
// standard input (it returns how many the reader took); the child exits 0
// when `check` holds for what ReadMessageFile("-") gave and that count.
int WithStandardInput(const std::function<std::size_t(int)>& feed,
                      const std::function<bool(const Decoded&, std::size_t)>& check)
{
    // The child keeps the exchange of standard input away from the test process. It exits with 10
    // when there is no pipe and 1 when the check fails, so the two can be told apart.
    return qvtest::RunInChild(
        [&] {
            int fds[2];
            if (::pipe(fds) != 0)
                return 10;
            // With SIGPIPE ignored, a write to a pipe without a reader returns -1 instead of
            // killing the child, which lets an endless feed come to its end.
            std::signal(SIGPIPE, SIG_IGN);
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            std::size_t written = 0;
            // Feeding needs a thread of its own: a pipe holds a limited amount, and a longer write
            // would block before the reader had begun. Closing the write end afterwards gives the
            // reader its end of file.
            std::thread writer([&] {
                written = feed(fds[1]);
                ::close(fds[1]);
            });
            const Decoded d = Read("-");
            // The writer of an endless stream stops at the broken pipe.
            ::close(STDIN_FILENO);
            // Standard input is closed before this join because it is the last read end of the
            // pipe. With it still open, a writer blocked on a full pipe would never wake. The
            // count is read after the join, once the writer no longer changes it.
            writer.join();
            return check(d, written) ? 0 : 1;
        },
        60);
}

TEST(ReadMessageFile, StandardInput)
{
    const Bytes der = Messages::Get().requests[0];
    // The feed below writes this in one call and raises a failed write's -1 to 0, so that the
    // conversion to size_t cannot wrap to a huge count.
    const std::string text = "-----BEGIN OCSP REQUEST-----\n" + PemLines(Base64(der)) + "-----END OCSP REQUEST-----\n";
    EXPECT_EQ(WithStandardInput(
                  [&](int fd) { return static_cast<std::size_t>(std::max<ssize_t>(0, ::write(fd, text.data(), text.size()))); },
                  [&](const Decoded& d, std::size_t) { return d.hr == 0 && d.bytes == der; }),
              0);

    // An endless stream is refused once it passed the bound, without being
    // read much further: what the pipe holds and one piece of reading.
    EXPECT_EQ(WithStandardInput(
                  [](int fd) {
                      const std::string piece(65536, 'M');
                      std::size_t total = 0;
                      // No length ends this loop: it runs until the reader closes its end and
                      // write fails. Adding up what write returned also counts a piece that was
                      // taken in part.
                      for (ssize_t n; (n = ::write(fd, piece.data(), piece.size())) > 0;)
                          total += static_cast<std::size_t>(n);
                      return total;
                  },
                  [](const Decoded& d, std::size_t written) {
                      // The lower limit shows that the stream was not refused too early. The upper
                      // one allows 1 MiB beyond the bound, room for what was still in the pipe or
                      // in the reader's last piece.
                      return d.hr == UI::kMessageFileTooLarge && written > UI::kMaxMessageFileBytes &&
                             written < UI::kMaxMessageFileBytes + (1u << 20);
                  }),
              0);
}

// ---- Save dialog's file types and writing -----------------------------------

TEST(MessageFileTypes, DerThenBase64)
{
    // The order matters: DER first and Base64 second match the format numbers 1 and 2 that the
    // WriteMessageFile test passes.
    const auto requests = UI::MessageFileTypes(237, L".orq", 1049);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].description, L"OCSP-запрос в кодировке DER (*.orq)");
    EXPECT_EQ(requests[0].pattern, L"*.orq");
    EXPECT_EQ(requests[1].description, L"OCSP-запрос в кодировке BASE64 (*.orq)");
    EXPECT_EQ(requests[1].pattern, L"*.orq");
    const auto responses = UI::MessageFileTypes(238, L".ors", 1049);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].description, L"OCSP-ответ в кодировке DER (*.ors)");
    EXPECT_EQ(responses[1].description, L"OCSP-ответ в кодировке BASE64 (*.ors)");
    EXPECT_EQ(responses[1].pattern, L"*.ors");
    // English has the same two types.
    const auto english = UI::MessageFileTypes(238, L".ors", 1033);
    ASSERT_EQ(english.size(), 2u);
    EXPECT_EQ(english[0].pattern, L"*.ors");
    // For English the test looks for "DER" alone, so the rest of the wording is free to change.
    EXPECT_NE(english[0].description.find(L"DER"), std::wstring::npos);
}

TEST(WriteMessageFile, DerOrBase64UnderTheTrimmedName)
{
    const CBlob der(std::span<const BYTE>(Messages::Get().responses[0]));
    qvtest::TempDir dir;
    const std::wstring folder = dir.path().wstring();

    // Blanks, a tab and a newline surround the path. Finding the file as a.ors shows that they
    // were trimmed and did not become part of the name.
    EXPECT_EQ(U(UI::WriteMessageFile(L"  \t" + folder + L"/a.ors \n", 1, der)), 0u);
    EXPECT_EQ(qvtest::ReadFile(dir / "a.ors"), der.bytes());
    // Replacing an existing file.
    EXPECT_EQ(U(UI::WriteMessageFile(folder + L"/a.ors", 2, der)), 0u);
    // Format 2 must write the very text that MessageFileBase64 gives, and reading that file must
    // lead back to the DER.
    const Bytes text = qvtest::ReadFile(dir / "a.ors");
    EXPECT_EQ(std::string(text.begin(), text.end()), UI::MessageFileBase64(der));
    EXPECT_EQ(Read((dir / "a.ors").string()).bytes, der.bytes());

    // Writing below a missing folder has a code of its own, 0x80070003, where reading from such a
    // path gave 0x80070002.
    EXPECT_EQ(U(UI::WriteMessageFile(folder + L"/missing/a.ors", 1, der)), 0x80070003u);
    std::filesystem::create_directory(dir / "folder.ors");
    EXPECT_EQ(U(UI::WriteMessageFile(folder + L"/folder.ors", 1, der)), 0x80070005u);
    // A name of blanks is empty once trimmed. Any failure will do here, and failures are the
    // negative HRESULTs.
    EXPECT_LT(UI::WriteMessageFile(L"   ", 1, der), 0);
    // Nothing is left beside the files on success or failure.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared. A
    // temporary file left by one of the writes would show up as an extra name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.ors", "folder.ors"}));
}

}  // namespace
