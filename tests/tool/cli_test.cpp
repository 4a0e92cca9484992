// The tool's shared parts: option parsing, the quoting of text and JSON
// output and the times an administrator writes.
#include "cli.h"

#include "support/test_support.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using quorvex::cli::Args;
using quorvex::cli::UsageError;

// Checks the tool's helpers against tables of inputs and expected results. Parse runs the option
// parser over a list of words and folds the outcome into a Parsed, turning a thrown UsageError
// into text, so one table can hold accepted and refused command lines side by side. The quoting
// and time tables call their functions directly. The tests share no state and can run in any
// order.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<std::string> hash;
    bool flag = false;
    std::string error;  // the usage error, if any
};

Parsed Parse(std::vector<std::string> words)
{
    // argv holds pointers into the strings of words, so words must stay unchanged while args is in
    // use. The list begins with the first argument; no program name stands in front.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    Parsed p;
    try {
        const Args args(argv, {{"--hash", true}, {"--store", true, true}, {"--flag"}, {"-o", true}});
        p.positional = args.Positional();
        p.hash = args.Values("--hash");
        p.flag = args.Has("--flag");
    } catch (const UsageError& e) {
        // A throw from the constructor skips the assignments above, so a refused command line
        // leaves positional and hash empty.
        p.error = e.what();
    }
    return p;
}

TEST(ToolArgs, Words)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> positional;
        std::vector<std::string> hash;
        std::string error;
    };
    // A lone "-" and a negative number count as positional words, and after "--" even "--hash"
    // does. An option that needs a value refuses a following option as that value, yet "-o -"
    // accepts the dash.
    const Case cases[] = {
        {{"a", "--hash", "sha1", "b"}, {"a", "b"}, {"sha1"}, ""},
        {{"--hash=sha1"}, {}, {"sha1"}, ""},
        {{"--hash=-x"}, {}, {"-x"}, ""},  // a value starting with '-' is written with '='
        {{"-", "-5"}, {"-", "-5"}, {}, ""},
        {{"--", "--hash", "-o"}, {"--hash", "-o"}, {}, ""},
        {{"-o", "-"}, {}, {}, ""},
        {{"--hash", "-o", "x"}, {}, {}, "option --hash needs a value"},
        {{"--hash", "--flag"}, {}, {}, "option --hash needs a value"},
        {{"--hash"}, {}, {}, "option --hash needs a value"},
        {{"--hash", "a", "--hash", "b"}, {}, {}, "option --hash given twice"},
        {{"--flag=1"}, {}, {}, "option --flag takes no value"},
        {{"--bogus"}, {}, {}, "unknown option --bogus"},
        {{"-x"}, {}, {}, "unknown option -x"},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.words);
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(p.error, c.error);
        // Rows that expect an error leave both lists empty, so the lists are compared for accepted
        // rows only.
        if (c.error.empty()) {
            EXPECT_EQ(p.positional, c.positional);
            EXPECT_EQ(p.hash, c.hash);
        }
    }
    // Every subcommand takes --trace.
    EXPECT_EQ(Parse({"--trace", "a"}).error, "");
}

TEST(ToolOutput, Quoting)
{
    struct Case {
        std::string in;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\x1b[31mred\n", "\"\\x1b[31mred\\n\"", "\"\\u001b[31mred\\n\""},
        {"tab\there\x7f", "\"tab\\there\\x7f\"", "\"tab\\there\\u007f\""},
        {"\xc2\x9b" "2J", "\"\\x9b2J\"", "\"\\u009b2J\""},             // C1 CSI
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},          // UTF-8 kept
        {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\"", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quorvex::cli::QuoteText(c.in), c.text);
        EXPECT_EQ(quorvex::cli::QuoteJson(c.in), c.json);
    }
    // Lines that quote a file's text keep quotes and backslashes as they are.
    EXPECT_EQ(quorvex::cli::EscapeControls("line 5: bad \"\x1b[2J\\\""), "line 5: bad \"\\x1b[2J\\\"");
}

TEST(ToolTime, IsoAndEpochSecondsAreTheSameInstant)
{
    using Velkaro::CDateTime;
    const CDateTime noon = CDateTime::FromFields(2026, 1, 5, 12, 0, 0);
    // A time without an offset is read as UTC. An offset is subtracted: 07:30-0430 is 07:30 plus
    // 4:30, which is 12:00. 253402300799 is the last second of the year 9999, so the next second
    // is refused. The last row would fall at 23:00 on 31 December 1600.
    const struct {
        const char* text;
        std::optional<CDateTime> expected;
    } cases[] = {
        {"1767614400", noon},
        {"0", CDateTime::FromFields(1970, 1, 1)},
        {"2026-01-05T12:00:00Z", noon},
        {"2026-01-05T12:00:00", noon},
        {"2026-01-05 12:00", noon},
        {"2026-01-05T14:00:00+02:00", noon},
        {"2026-01-05T07:30-0430", noon},
        {"2026-01-05T12:00:00.250Z", CDateTime::FromFields(2026, 1, 5, 12, 0, 0, 250)},
        {"2026-01-05T12:00:00,5", CDateTime::FromFields(2026, 1, 5, 12, 0, 0, 500)},
        {"2026-01-05", CDateTime::FromFields(2026, 1, 5)},
        {"2024-02-29", CDateTime::FromFields(2024, 2, 29)},
        {"253402300799", CDateTime::FromFields(9999, 12, 31, 23, 59, 59)},
        // None of these is a time.
        {"", std::nullopt},
        {"253402300800", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"2025-02-29", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-01-05T24:00", std::nullopt},
        {"2026-01-05T12:60", std::nullopt},
        {"2026-01-05T12", std::nullopt},
        {"2026-01-05T12:00:00.", std::nullopt},
        {"2026-01-05T12:00:00+25:00", std::nullopt},
        {"2026-01-05T12:00:00Z ", std::nullopt},
        {"26-01-05", std::nullopt},
        {"yesterday", std::nullopt},
        {"1601-01-01T00:00:00+01:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = quorvex::cli::ParseTime(c.text);
        // This must be a fatal check: it leaves the test on a mismatch, so expected is known to
        // hold a value when it is dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->ticks(), c.expected->ticks());
        }
    }
}

}  // namespace
