// Helpers shared by the subcommands of the quorvex tool: the subcommand
// table's entry type, argument parsing, exit codes and error reporting.
#pragma once

#include <quorvex/base/wintypes.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

// Exit codes (see CLI.md).
inline constexpr int kExitOk = 0;
inline constexpr int kExitRevoked = 1;
inline constexpr int kExitUnknown = 2;
inline constexpr int kExitFailed = 3;
inline constexpr int kExitUsage = 64;

// Thrown for wrong usage; main prints "quorvex: MESSAGE", a hint to --help,
// and exits with kExitUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    // missing value and a repeated single option are usage errors. "--"
    // ends the options; "-" alone (standard input) and negative numbers are
    // positional words.
    Args(std::span<char* const> words, std::initializer_list<OptionSpec> options);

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

// Standard output and error take UTF-8.
void PrintLine(std::wstring_view text);
void PrintErrorLine(std::string_view text);

// Prints "quorvex: 0xXXXXXXXX: TEXT" (the text in the user's language) to
// standard error.
void ReportError(Velkaro::HRESULT hr);

// For --trace: lines of level 4 and below go to standard error for this run.
void EnableTraceForRun();

}  // namespace quorvex::cli
