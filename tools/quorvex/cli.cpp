/*
 * Parses the words of a command line, reads certificates, writes results and turns codes, texts
 * and times to and from their printed form. Args sorts the words into options and positional words
 * and throws UsageError for those it cannot place. Input goes from ReadInput, which bounds its
 * size, to CertificateOf, which explains bytes that are no certificate; file failures become
 * ToolError with an HRESULT. The parsers of codes and times return an empty optional instead,
 * leaving the message to the caller.
 */
#include "cli.h"

#include "ToolSupport.h"

#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvex::cli {

namespace {

using namespace Velkaro;

// Returns a pointer into the caller's table, null when nothing matches; the first match wins.
const OptionSpec* FindSpec(std::span<const OptionSpec> options, std::string_view word)
{
    for (const auto& o : options)
        if (word == o.name || (o.alias != nullptr && word == o.alias))
            return &o;
    return nullptr;
}

// "-" is a standard stream and "-5" a negative number: words, not options.
bool LooksLikeOption(std::string_view word)
{
    // Only the character after the dash is looked at, so "-5x" is a word too, while "-.5" counts
    // as an option.
    const bool number = word.size() >= 2 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
    return word.size() >= 2 && word[0] == '-' && !number;
}

// Args falls back to this entry, so that subcommands accept --trace without listing it.
constexpr OptionSpec kTrace{"--trace", false, true};

// One --trace: the steps and details of the run (levels 2 and 3); a second
// adds the loading of every policy value (level 4), some fifty lines.
constexpr unsigned kTraceLevel = 3;
constexpr unsigned kTraceLevelWithPolicy = 4;

std::string Cat(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto p : pieces)
        out.append(p);
    return out;
}

}  // namespace

// One pass from left to right; the words are copied, so the object does not depend on the argument
// array afterwards.
Args::Args(std::span<char* const> words, std::span<const OptionSpec> options)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // "--" itself looks like an option and is handled below; a second "--" after it is an
        // ordinary word.
        if (optionsEnded || !LooksLikeOption(word)) {
            m_positional.emplace_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = word;
        std::optional<std::string_view> inlineValue;
        // Only long options are split, at the first '=': "--hash=sha1" gives "--hash" and "sha1",
        // but "-o=x" is looked up whole. "--hash=" gives an empty value, which is not the same as
        // none.
        if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
            name = word.substr(0, eq);
            inlineValue = word.substr(eq + 1);
        }
        const OptionSpec* spec = FindSpec(options, name);
        if (spec == nullptr && name == kTrace.name)
            spec = &kTrace;
        if (spec == nullptr)
            throw UsageError("unknown option " + std::string(name));
        // The key is the main name even when the alias was typed, so Has and Value are asked by
        // main name and mixing both spellings counts as giving the option twice.
        auto& values = m_options[spec->name];
        if (!values.empty() && !spec->repeatable)
            throw UsageError(Cat({"option ", spec->name, " given twice"}));
        if (!spec->takesValue) {
            if (inlineValue)
                throw UsageError(Cat({"option ", spec->name, " takes no value"}));
            // A flag stores one empty string per use; this is what the check for a second use and
            // the count of --trace below rest on.
            values.emplace_back();
            // Tracing starts during parsing, before the remaining words are read. The first use
            // sets level 3, a second and further ones level 4.
            if (spec == &kTrace)
                tool::EnableTraceForRun(values.size() == 1 ? kTraceLevel : kTraceLevelWithPolicy);
            continue;
        }
        // An inline value may begin with a dash. A separate word may not look like an option, so a
        // forgotten value is reported instead of swallowing the next option; "-" and "-5" are
        // still accepted.
        if (inlineValue) {
            values.emplace_back(*inlineValue);
        } else if (i + 1 < words.size() && !LooksLikeOption(words[i + 1])) {
            values.emplace_back(words[++i]);
        } else {
            throw UsageError(Cat({"option ", spec->name, " needs a value"}));
        }
    }
}

bool Args::Has(std::string_view name) const { return m_options.find(name) != m_options.end(); }

std::optional<std::string> Args::Value(std::string_view name) const
{
    // A flag that was given yields an empty string, not an empty optional; for a repeatable option
    // the last value counts.
    const auto it = m_options.find(name);
    if (it == m_options.end() || it->second.empty())
        return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Args::Values(std::string_view name) const
{
    // Static, because a reference to it is returned and has to outlive the call.
    static const std::vector<std::string> kNone;
    const auto it = m_options.find(name);
    return it == m_options.end() ? kNone : it->second;
}

void Args::ExpectPositional(std::size_t min, std::size_t max, const char* what) const
{
    if (m_positional.size() < min)
        throw UsageError(std::string("missing ") + what);
    // More than `max` words means that index `max` exists; it is the first surplus one.
    if (m_positional.size() > max)
        throw UsageError("unexpected argument " + m_positional[max]);
}

// Takes the three usual spellings of a code: "0x80070002", "-2147024894" and "2147942402" all give
// the same HRESULT. Blanks, a plus sign or trailing characters make it empty.
std::optional<HRESULT> ParseResultCode(std::string_view text)
{
    std::uint32_t value = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto digits = text.substr(2);
        // Eight digits fill 32 bits; longer input is refused even when the extra digits are
        // leading zeros.
        if (digits.size() > 8)
            return std::nullopt;
        // from_chars does not accept the 0x prefix, hence the cut, and it stops quietly at the
        // first foreign character, hence the comparison of `end`.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec != std::errc{} || end != digits.data() + digits.size())
            return std::nullopt;
        return static_cast<HRESULT>(value);
    }
    if (!text.empty() && text[0] == '-') {
        // Read in 64 bits so that a value below INT32_MIN can be seen and refused; "-0" is refused
        // as well.
        std::int64_t negative = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), negative);
        if (ec != std::errc{} || end != text.data() + text.size() || negative < INT32_MIN || negative >= 0)
            return std::nullopt;
        return static_cast<HRESULT>(negative);
    }
    // Unsigned, so codes with the top bit set are accepted up to 4294967295; a larger number fails
    // with an out-of-range error.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<HRESULT>(value);
}

std::string FormatResultCode(HRESULT hr)
{
    char text[16];
    // The cast makes a negative code print as its eight hex digits: E_FAIL becomes 0x80004005.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string DescribeResultCode(HRESULT hr)
{
    const std::wstring text = GetErrorText(hr);
    // A code without a known text is shown as the number alone.
    return text.empty() ? FormatResultCode(hr) : FormatResultCode(hr) + ": " + tool::ToUtf8(text);
}

void PrintLine(std::wstring_view text)
{
    const std::string utf8 = tool::ToUtf8(text) + "\n";
    // Written by length, so a null character inside the text does not cut the line short.
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void PrintErrorLine(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

void ReportError(HRESULT hr, std::string_view about, std::string_view detail)
{
    // `detail` follows the description directly, so it has to bring its own separator; an empty
    // `about` drops its colon.
    PrintErrorLine(Cat({"quorvex: ", about, about.empty() ? "" : ": ", DescribeResultCode(hr), detail}));
    // The hive's text quotes what the file holds: shown escaped.
    for (const std::string& line : tool::HiveProblems())
        PrintErrorLine("quorvex: " + EscapeControls(line));
}

namespace {

constexpr long kErrorFileTooLarge = 223;

// Being noreturn, it lets callers end a branch without a return value.
[[noreturn]] void FailFile(const std::string& path, std::string_view why, HRESULT code = E_FAIL)
{
    throw ToolError(Cat({path == "-" ? "standard input" : path, ": ", why}), code);
}

enum class Io { Read, Write };

[[noreturn]] void FailFileErrno(const std::string& path, int err, Io io = Io::Read)
{
    // A directory gets plain words. Other errors are mapped to a Windows code and described like
    // the library's own: ENOENT ends up as 0x80070002. An errno not listed becomes a general read
    // or write fault, according to `io`.
    if (err == EISDIR)
        FailFile(path, "is a directory, not a file");
    long code = io == Io::Read ? 30 : 29;  // ERROR_READ_FAULT, ERROR_WRITE_FAULT
    switch (err) {
    case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
    case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
    case EACCES:
    case EPERM:
    case EROFS: code = ERROR_ACCESS_DENIED; break;
    case ENOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
    case ENOSPC: code = 112; break;  // ERROR_DISK_FULL
    default: break;
    }
    FailFile(path, DescribeResultCode(HResultFromWin32(code)), HResultFromWin32(code));
}

// Closes the descriptor on all ways out, including the exceptions of the checks after opening. A
// negative value owns nothing, and copying is forbidden because two owners would close the same
// number twice.
class Fd {
public:
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

std::vector<unsigned char> ReadAll(int fd, const std::string& path)
{
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any byte was read, so nothing is lost by trying again.
            if (errno == EINTR)
                continue;
            FailFileErrno(path, errno);
        }
        if (n == 0)
            return out;
        // Counted before the bytes are added, so the buffer stays within kInputLimit. Standard
        // input has no size known beforehand, and a file may grow after its size was checked.
        if (out.size() + static_cast<std::size_t>(n) > kInputLimit)
            FailFile(path, DescribeResultCode(HResultFromWin32(kErrorFileTooLarge)));
        out.insert(out.end(), buf, buf + n);
    }
}

bool Contains(std::span<const unsigned char> bytes, std::string_view what)
{
    return std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) != bytes.end();
}

// The labels of the PEM blocks of a text ("PRIVATE KEY, X509 CRL").
std::string PemLabels(std::span<const unsigned char> bytes)
{
    const std::string text(bytes.begin(), bytes.end());
    std::string labels;
    static constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
        const std::size_t start = at + kBegin.size();
        const std::size_t end = text.find("-----", start);
        // An opening without closing dashes, or with a label of more than 64 characters, is left
        // out, which keeps the error message short.
        if (end == std::string::npos || end - start > 64)
            continue;
        if (!labels.empty())
            labels += ", ";
        labels += text.substr(start, end - start);
    }
    return labels;
}

}  // namespace

std::vector<unsigned char> ReadInput(const std::string& path)
{
    if (path == "-")
        return ReadAll(STDIN_FILENO, path);
    // Opened without blocking, so that a FIFO at the path is refused below
    // instead of waiting for a writer.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        FailFileErrno(path, errno);
    struct stat st {};
    // Asked of the open descriptor rather than the path, so the answers are about the very file
    // that is read below.
    if (::fstat(fd.get(), &st) != 0)
        FailFileErrno(path, errno);
    // Opening a directory for reading succeeds, so it has to be refused here and not by the error
    // of open.
    if (S_ISDIR(st.st_mode))
        FailFile(path, "is a directory, not a file");
    if (!S_ISREG(st.st_mode))
        FailFile(path, "is not a regular file (a FIFO, socket or device)");
    // Refuses a large file before reading any of it; ReadAll still counts what really arrives.
    if (static_cast<std::uint64_t>(st.st_size) > kInputLimit)
        FailFile(path, DescribeResultCode(HResultFromWin32(kErrorFileTooLarge)));
    return ReadAll(fd.get(), path);
}

namespace {

// The bytes are examined only after parsing has failed, to choose the message; what the library
// accepts is not second-guessed.
CertPtr CertificateOf(const std::string& path, const std::vector<unsigned char>& bytes)
{
    CertPtr cert(CertCreateCertificateContextFromBlob(bytes.data(), static_cast<DWORD>(bytes.size())));
    if (cert)
        return cert;
    // Taken at once, before another call can replace the last error.
    const HRESULT hr = HResultFromLastError();
    // Has to come before the look at bytes[0] below.
    if (bytes.empty())
        FailFile(path, "is empty, not a certificate");
    if (Contains(bytes, "-----BEGIN ")) {
        const std::string labels = PemLabels(bytes);
        // A file with only a CRL gives "holds no certificate (PEM: X509 CRL)". The word is
        // searched anywhere in the labels, so related labels that contain it lead to the
        // "malformed" message instead.
        if (labels.find("CERTIFICATE") == std::string::npos)
            FailFile(path, "holds no certificate (PEM: " + labels + ")");
        FailFile(path, "holds a malformed PEM certificate: " + DescribeResultCode(hr));
    }
    // 0x30 is the tag of a DER SEQUENCE, with which a certificate begins.
    if (bytes[0] != 0x30)
        FailFile(path, "is neither a PEM nor a DER certificate");
    FailFile(path, "is not a DER certificate: " + DescribeResultCode(hr));
}

}  // namespace

CertPtr ReadCertificate(const std::string& path) { return CertificateOf(path, ReadInput(path)); }

std::vector<CertPtr> ReadCertificates(const std::string& path)
{
    const std::vector<unsigned char> bytes = ReadInput(path);
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<CertPtr> certs;
    // Text between the blocks is skipped, but one malformed block fails the whole file. Each block
    // is parsed alone, which gives one certificate per block in the order of the file.
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
        const std::size_t end = text.find(kEnd, at);
        // An opening without an end stops the search and keeps the certificates found so far. If
        // it was the first, the whole input is parsed below and yields the error.
        if (end == std::string_view::npos)
            break;
        const std::string_view block = text.substr(at, end + kEnd.size() - at);
        certs.push_back(CertificateOf(path, std::vector<unsigned char>(block.begin(), block.end())));
        // Moves past the block; without this the next search would find the same opening again.
        at = end + kEnd.size();
    }
    // No block was found: DER, or something that CertificateOf will explain. The result is
    // therefore never empty.
    if (certs.empty())
        certs.push_back(CertificateOf(path, bytes));
    return certs;
}

void WriteOutput(const std::optional<std::string>& path, std::span<const unsigned char> bytes, bool binary)
{
    if (!path || *path == "-") {
        // Only binary output is held back from a terminal; text, and DER into a pipe or file,
        // pass.
        if (binary && ::isatty(STDOUT_FILENO))
            throw ToolError("not writing DER to a terminal: give -o FILE, or --base64 for text");
        // Output is buffered, so a full disk may show only when it is flushed; without the flush
        // the failure would go unreported here.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
            FailFileErrno("standard output", errno, Io::Write);
        return;
    }
    std::FILE* file = std::fopen(path->c_str(), "wb");
    if (file == nullptr)
        FailFileErrno(*path, errno, Io::Write);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Saved before fclose can change it; it is the error reported when the write itself fell
    // short.
    const int err = errno;
    // fclose stands first so that it runs even after a short write. It also flushes, so its
    // failure means that data was lost.
    if (std::fclose(file) != 0 || !written) {
        // No partial message is left behind; a device or FIFO given as -o
        // is of course not removed.
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            std::remove(path->c_str());
        FailFileErrno(*path, written ? errno : err, Io::Write);
    }
}

namespace {

// Text and Json escape quotes and backslashes and differ in how other control characters are
// written. ControlsOnly leaves quotes and backslashes as they are but still escapes line breaks,
// so the result stays on one line.
enum class Escape { Text, Json, ControlsOnly };

void AppendEscaped(std::string& out, std::string_view utf8, Escape mode)
{
    const bool json = mode == Escape::Json;
    // Through the library's converter first: what is not UTF-8 becomes
    // U+FFFD, so every byte written below is part of a valid sequence.
    const std::wstring wide = tool::ToWide(utf8);
    for (const wchar_t c : wide) {
        // Stands before the switch, which would escape both characters.
        if (mode == Escape::ControlsOnly && (c == L'"' || c == L'\\')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case L'"': out += "\\\""; continue;
        case L'\\': out += "\\\\"; continue;
        case L'\n': out += "\\n"; continue;
        case L'\r': out += "\\r"; continue;
        case L'\t': out += "\\t"; continue;
        default: break;
        }
        // C0 and C1 controls and DEL: a terminal would act on them.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(c));
            out += buf;
            continue;
        }
        // Converting one wchar_t at a time needs each to hold a whole code point, as the 32-bit
        // wchar_t of Linux does; half of a surrogate pair could not be converted alone.
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            out += tool::ToUtf8(std::wstring_view(&c, 1));
    }
}

}  // namespace

std::string EscapeText(std::string_view utf8)
{
    std::string out;
    AppendEscaped(out, utf8, Escape::Text);
    return out;
}

std::string EscapeControls(std::string_view utf8)
{
    std::string out;
    AppendEscaped(out, utf8, Escape::ControlsOnly);
    return out;
}

std::string QuoteText(std::string_view utf8)
{
    std::string out = "\"";
    AppendEscaped(out, utf8, Escape::Text);
    out += '"';
    return out;
}

// The quotes are part of the result. It needs a mode of its own because JSON has no \x escape.
std::string QuoteJson(std::string_view utf8)
{
    std::string out = "\"";
    AppendEscaped(out, utf8, Escape::Json);
    out += '"';
    return out;
}

// Accepts seconds since 1970, or a date with an optional time and zone, such as
// "2024-01-02T03:04:05.678+03:00". A date alone means midnight, and a missing zone means UTC.
std::optional<Velkaro::CDateTime> ParseTime(std::string_view text)
{
    using Velkaro::CDateTime;
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    // 1970-01-01 on the tick scale, and the last second of year 9999: a
    // count beyond it is a typing error rather than a time anyone means.
    constexpr std::int64_t kEpochSeconds = 11'644'473'600;
    constexpr std::int64_t kLastSecond = 253'402'300'799;

    // Reads exactly `digits` digits and moves `at` only on success. `at` does not pass the end of
    // the text, so the subtraction cannot wrap around.
    const auto number = [&text](std::size_t& at, std::size_t digits, int& out) {
        if (text.size() - at < digits)
            return false;
        out = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        at += digits;
        return true;
    };

    // Digits alone are a count of seconds, so "2024" is 2024 seconds after the start of 1970 and
    // not a year.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc() || end != text.data() + text.size() || seconds > kLastSecond)
            return std::nullopt;
        // "0" becomes 116444736000000000 ticks. The limit checked above keeps the product near
        // 2.65e18, well within 64 bits.
        return CDateTime::FromTicks((seconds + kEpochSeconds) * kTicksPerSecond);
    }

    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    const auto expect = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    if (!number(at, 4, year) || !expect('-') || !number(at, 2, month) || !expect('-') || !number(at, 2, day))
        return std::nullopt;
    // After the separator hours and minutes are required; seconds and their fraction are optional.
    if (expect('T') || expect(' ')) {
        if (!number(at, 2, hour) || !expect(':') || !number(at, 2, minute))
            return std::nullopt;
        if (expect(':')) {
            if (!number(at, 2, second))
                return std::nullopt;
            if (expect('.') || expect(',')) {
                // Milliseconds are kept; further digits are read and dropped.
                std::size_t digits = 0;
                // The weight depends on the position: ".5" is 500 ms, ".12" is 120 and ".1239" is
                // 123.
                for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
                    if (digits < 3)
                        millisecond += (text[at] - '0') * (digits == 0 ? 100 : digits == 1 ? 10 : 1);
                if (digits == 0)
                    return std::nullopt;
            }
        }
        // A leap second, 60, is refused. Month and day are not checked here but left to
        // FromFields, whose exception is caught below.
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool east = text[at++] == '+';
        int offsetHours = 0, offsetMinutes = 0;
        if (!number(at, 2, offsetHours))
            return std::nullopt;
        // The result is ignored on purpose: "+03:00" and "+0300" are both accepted.
        expect(':');
        if (!number(at, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+03:00" gives 10800 and "-05:30" gives -19800.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (east ? 1 : -1);
    }
    // Anything left over makes the whole text invalid, so a misspelt zone is not silently taken
    // for UTC.
    if (at != text.size())
        return std::nullopt;
    try {
        const CDateTime local = CDateTime::FromFields(year, month, day, hour, minute, second, millisecond);
        // Local time is ahead of UTC in the east, so the offset is subtracted: 12:00+03:00 is
        // 09:00 UTC.
        const std::int64_t ticks = local.ticks() - offsetSeconds * kTicksPerSecond;
        // An eastern offset can push a time at the very start of the tick scale below zero.
        if (ticks < 0)
            return std::nullopt;
        return CDateTime::FromTicks(ticks);
    } catch (const Velkaro::CAtlException&) {
        return std::nullopt;
    }
}

}  // namespace quorvex::cli
