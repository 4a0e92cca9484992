// What the subcommands of the quorvex tool share: the subcommand table's
// entry type, option parsing, reading inputs and writing outputs ("-" for
// the standard streams), exit codes and error reporting. New subcommands
// parse their words with Args and read their files with the helpers here,
// so that every subcommand behaves alike.
#pragma once

#include <quorvex/base/wintypes.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/platform/owners.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

// Exit codes (see the tool's manual).
inline constexpr int kExitOk = 0;
inline constexpr int kExitRevoked = 1;
inline constexpr int kExitUnknown = 2;
inline constexpr int kExitFailed = 3;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoText = 65;

// Inputs the tool reads whole are bounded; beyond this they are refused
// with ERROR_FILE_TOO_LARGE.
inline constexpr std::size_t kInputLimit = 16u << 20;

// Thrown for wrong usage; main prints "quorvex: MESSAGE", a hint to --help,
// and exits with kExitUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown for a failure the tool has described in full ("FILE: is a
// directory"); main prints "quorvex: MESSAGE" and exits with kExitFailed.
// `code` is the result the failure stands for where a verdict is reported
// (a file not found); E_FAIL when none is more precise.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, Velkaro::HRESULT code = Velkaro::E_FAIL)
        : std::runtime_error(message), m_code(code)
    {
    }
    Velkaro::HRESULT code() const noexcept { return m_code; }

private:
    Velkaro::HRESULT m_code;
};

// How an option is written: "--name VALUE" or "--name=VALUE" when it takes
// a value; `alias` is an optional short spelling ("-o").
struct OptionSpec {
    const char* name;
    bool takesValue = false;
    bool repeatable = false;
    const char* alias = nullptr;
};

class Args {
public:
    // Parses the words after the subcommand's name. Unknown options, a
    // missing value and a repeated single option are usage errors; a value
    // that looks like an option ("--hash -o") is a missing value, so a
    // value that starts with '-' is written "--name=VALUE". "--" ends the
    // options; "-" alone (a standard stream) and negative numbers are
    // words. Every subcommand takes "--trace", which turns tracing on for
    // the run as soon as it is seen.
    Args(std::span<char* const> words, std::span<const OptionSpec> options);
    Args(std::span<char* const> words, std::initializer_list<OptionSpec> options)
        : Args(words, std::span<const OptionSpec>(options.begin(), options.size()))
    {
    }

    bool Has(std::string_view name) const;
    std::optional<std::string> Value(std::string_view name) const;
    const std::vector<std::string>& Values(std::string_view name) const;
    const std::vector<std::string>& Positional() const { return m_positional; }

    // Fails with a usage error unless the number of positional words is in
    // [min, max].
    void ExpectPositional(std::size_t min, std::size_t max, const char* what) const;

private:
    std::map<std::string, std::vector<std::string>, std::less<>> m_options;
    std::vector<std::string> m_positional;
};

// One subcommand: one line in main.cpp's table.
struct Command {
    const char* name;
    const char* summary;  // one line for "quorvex --help"
    const char* usage;    // the text of "quorvex NAME --help"
    int (*run)(std::span<char* const> words);
};

// Result-code arguments: 0x... hexadecimal (up to 8 digits), decimal
// 0..4294967295, or negative decimal down to -2147483648.
std::optional<Velkaro::HRESULT> ParseResultCode(std::string_view text);

// "0xC2110103".
std::string FormatResultCode(Velkaro::HRESULT hr);

// "0xC2110103: TEXT" in the user's language (the code alone when no text
// is known).
std::string DescribeResultCode(Velkaro::HRESULT hr);

// Standard output and error take UTF-8.
void PrintLine(std::wstring_view text);
void PrintErrorLine(std::string_view text);

// Prints "quorvex: 0xXXXXXXXX: TEXT" to standard error, then a line for
// each policy hive that cannot be used (its file and line), since that is
// the usual reason a policy load fails.
// With `about`, the line reads "quorvex: ABOUT: 0xXXXXXXXX: TEXT", and
// `detail` follows the text on the same line.
void ReportError(Velkaro::HRESULT hr, std::string_view about = {}, std::string_view detail = {});

// The whole of a file, or of standard input for "-", at most kInputLimit
// bytes. A missing, unreadable or special file (a directory, a FIFO) throws
// ToolError naming the file and why; a FIFO is never waited on.
std::vector<unsigned char> ReadInput(const std::string& path);

// Owner of a certificate context.
using CertPtr = Velkaro::UniqueCertContext;

// The first certificate of a PEM or DER file ("-": standard input); throws
// ToolError saying what the file holds instead.
CertPtr ReadCertificate(const std::string& path);

// Every certificate of a file, in order: the PEM blocks labelled
// CERTIFICATE of a text, or the one certificate of a DER file. Throws as
// ReadCertificate does when there is none.
std::vector<CertPtr> ReadCertificates(const std::string& path);

// Writes a message to `path`, to standard output for "-" or no path. A
// binary message is refused when standard output is a terminal.
void WriteOutput(const std::optional<std::string>& path, std::span<const unsigned char> bytes, bool binary);

// Quoting for text and JSON output. Text: inside double quotes, with '"'
// and '\' escaped and control characters as \n, \t, \xNN. JSON: a string
// literal; bytes that are not UTF-8 become U+FFFD, so the output is always
// valid JSON.
std::string QuoteText(std::string_view utf8);
std::string EscapeText(std::string_view utf8);      // the same without the quotes
std::string EscapeControls(std::string_view utf8);  // control characters only
std::string QuoteJson(std::string_view utf8);

// A point in time as an administrator writes it: seconds since the epoch
// (as openssl's -attime takes it), or ISO 8601 in its calendar form,
// "2026-01-05", "2026-01-05T10:00", "2026-01-05T10:00:00.5Z",
// "2026-01-05 10:00:00+02:00" (T or one space between date and time; no
// zone is UTC). Nothing when the text is none of these or names a day that
// does not exist.
std::optional<Velkaro::CDateTime> ParseTime(std::string_view text);

}  // namespace quorvex::cli
