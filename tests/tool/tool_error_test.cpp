// The quorvex program: dispatcher, --version, --help and the error subcommand.
#include "support/test_support.h"

#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>

#include <iterator>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

qvtest::RunResult Quorvex(std::vector<std::string> args)
{
    return qvtest::RunTool(std::move(args));
}

// The locale of the programs the test starts (LANG only; null: none).
struct Locale : qvtest::LocaleEnv {
    // The helper base class does the work; this type only narrows it to one variable, so a test
    // sets a locale by declaring an object.
    explicit Locale(const char* lang) : qvtest::LocaleEnv({{"LANG", lang}}) {}
};

TEST(ToolError, PrintsTheTextOfACode)
{
    // Fixes the default language, so that only the cases with --lang ru print Russian.
    Locale english("en_US.UTF-8");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The first, fourth and fifth cases are the same 32 bits: 0xC2110103 is 3255894275 unsigned
    // and, less 4294967296, -1039073021 signed. A small number such as 5 is looked up as a plain
    // Win32 error. The space before the line break in the NextUpdate text belongs to the expected
    // output.
    const Case cases[] = {
        {{"error", "0xC2110103"}, "Specified OCSP responder prohibited by group policy\n"},
        {{"error", "0xc2110103", "--lang", "ru"}, "Указанная служба OCSP запрещена групповой политикой\n"},
        {{"error", "--lang=ru", "0xC2110124"}, "Значение поля \"NextUpdate\" OCSP-ответа меньше значения \"ThisUpdate\" \n"},
        {{"error", "3255894275", "--lang", "en"}, "Specified OCSP responder prohibited by group policy\n"},
        {{"error", "-1039073021"}, "Specified OCSP responder prohibited by group policy\n"},
        {{"error", "0x80072EE7"}, "The server name or address could not be resolved\n"},
        {{"error", "5"}, "Access is denied.\n"},
        {{"error", "0x80005000"}, "E_ADS_BAD_PATHNAME\n"},
        {{"error", "0xC2110103", "--trace"}, "Specified OCSP responder prohibited by group policy\n"},
    };
    for (const auto& c : cases) {
        const auto r = Quorvex(c.args);
        // Each case has at least two words, so args[1] exists.
        EXPECT_EQ(0, r.exitCode) << c.args[1] << r.err;
        EXPECT_EQ(c.out, r.out) << c.args[1];
        EXPECT_EQ("", r.err) << c.args[1];
    }
}

TEST(ToolError, LanguageComesFromTheLocale)
{
    {
        // The inner block ends the Russian locale before the next one is set up, so the two do not
        // overlap.
        Locale russian("ru_RU.UTF-8");
        EXPECT_EQ("Сертификат отозван\n", Quorvex({"error", "0xC2110126"}).out);
        EXPECT_EQ("Certificate is revoked\n", Quorvex({"error", "0xC2110126", "--lang", "en"}).out);
    }
    // With no LANG to go by, the tool falls back to English.
    Locale none(nullptr);
    EXPECT_EQ("Certificate is revoked\n", Quorvex({"error", "0xC2110126"}).out);
}

TEST(ToolError, UnknownCodesAndWrongUsage)
{
    Locale english("en_US.UTF-8");
    auto r = Quorvex({"error", "0x12345678"});
    // A well-formed code without a text gives 65, apart from the 64 of a wrong command line, so a
    // script can tell the two. Standard output stays empty, and the message goes to standard
    // error.
    EXPECT_EQ(65, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("quorvex: 0x12345678: no text is known for this code\n", r.err);

    // The numbers lie just outside what 32 bits can hold: 4294967296 is one more than the largest
    // unsigned value, and -2147483649 is one less than the smallest signed one. "0x" has no
    // digits, and "12abc" has a valid start that must not be taken for the whole. The last entry
    // is a call without any words.
    const std::vector<std::vector<std::string>> wrong = {
        {"error"},
        {"error", "0xC2110103", "0xC2110104"},
        {"error", "0x"},
        {"error", "0x123456789"},  // more than 32 bits
        {"error", "4294967296"},
        {"error", "-2147483649"},
        {"error", "12abc"},
        {"error", "0xC2110103", "--lang", "de"},
        {"error", "0xC2110103", "--lang"},
        {"error", "0xC2110103", "--lang", "en", "--lang", "ru"},
        {"error", "0xC2110103", "--frobnicate"},
        {"nonsense"},
        {"--bogus"},
        {"help", "nonsense"},
        {"help", "error", "extra"},
        {},
    };
    for (const auto& args : wrong) {
        r = Quorvex(args);
        // The whole command line names the failing case, since many cases begin with the same
        // word.
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(64, r.exitCode) << joined;
        EXPECT_EQ("", r.out) << joined;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
    // The hint names the help of the subcommand when one was recognised, and the general help
    // otherwise, as the next check shows.
    r = Quorvex({"error", "zz"});
    EXPECT_EQ("quorvex: not a result code: zz\nTry 'quorvex error --help'.\n", r.err);
    EXPECT_EQ("quorvex: unknown option --bogus\nTry 'quorvex --help'.\n", Quorvex({"--bogus"}).err);
}

TEST(Tool, VersionAndHelp)
{
    auto r = Quorvex({"--version"});
    EXPECT_EQ(0, r.exitCode);
    // regex_match covers the whole output, so anything before or after the one version line fails
    // the test.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("quorvex [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;

    r = Quorvex({"--help"});
    EXPECT_EQ(0, r.exitCode);
    // The line break and the indent find the entry in the list of subcommands, not the word error
    // in running text.
    EXPECT_NE(std::string::npos, r.out.find("\n  error "));

    // Every subcommand answers --help with its usage, wherever the option stands.
    for (const auto& args : std::vector<std::vector<std::string>>{{"error", "--help"}, {"error", "0x1", "--help"}}) {
        r = Quorvex(args);
        EXPECT_EQ(0, r.exitCode);
        // Position 0 means that the usage comes first. In the second case a code stands before
        // --help, and its text must not be printed in place of the usage.
        EXPECT_EQ(0u, r.out.find("usage: quorvex error CODE"));
    }
}

}  // namespace

// Every code the tool's own file handling and the library's loaders can
// report has a text in both languages, so no error is a bare number.
TEST(ToolError, EveryCodeTheToolReportsHasTexts)
{
    const unsigned win32[] = {2, 3, 5, 8, 13, 14, 50, 87, 122, 161, 223, 234, 259, 267, 1010, 1012, 1015, 1113, 1630,
                              1920, 1921, 5010};
    // These are complete result codes already, so they skip the conversion from Win32 that the
    // numbers above go through.
    const Velkaro::HRESULT others[] = {
        static_cast<Velkaro::HRESULT>(0x80004005), static_cast<Velkaro::HRESULT>(0x80090008),
        static_cast<Velkaro::HRESULT>(0x8009100E), static_cast<Velkaro::HRESULT>(0x80092004),
        static_cast<Velkaro::HRESULT>(0x80093100), static_cast<Velkaro::HRESULT>(0x8009310B),
    };
    std::vector<Velkaro::HRESULT> codes(std::begin(others), std::end(others));
    // The conversion wraps the Win32 number into a result code: 5 becomes 0x80070005.
    for (unsigned n : win32)
        codes.push_back(Velkaro::HResultFromWin32(static_cast<long>(n)));
    for (const Velkaro::HRESULT hr : codes) {
        SCOPED_TRACE(static_cast<unsigned>(hr));
        // 1033 and 1049 are the Windows language identifiers for English (United States) and
        // Russian.
        const std::wstring en = Velkaro::GetErrorText(hr, 1033);
        const std::wstring ru = Velkaro::GetErrorText(hr, 1049);
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(ru.empty());
        // Equal texts would mean that one language merely repeats the other, which the two checks
        // for emptiness would not notice.
        EXPECT_NE(en, ru);
    }
}
