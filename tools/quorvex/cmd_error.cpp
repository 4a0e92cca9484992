// quorvex error CODE [--lang en|ru]
#include "cli.h"

#include <quorvex/ErrorText.h>

namespace quorvex::cli {

namespace {

// The unnamed namespace lets every command file have its own Run. This one turns the argument into
// a result code, picks a language and looks the text up.
int Run(std::span<char* const> words)
{
    const Args args(words, {{"--lang", true}});
    args.ExpectPositional(1, 1, "CODE");
    // An empty result means the argument is not a number in an accepted form. 0xC2110103,
    // 3255894275 and -1039073021 are the same 32 bits written three ways.
    const auto hr = ParseResultCode(args.Positional()[0]);
    if (!hr)
        throw UsageError("not a result code: " + args.Positional()[0]);
    // Zero stays in place without --lang and leaves the choice to the user's locale. The other two
    // values are the Windows language identifiers for English and Russian.
    unsigned language = 0;
    if (const auto lang = args.Value("--lang")) {
        if (*lang == "en")
            language = 1033;
        else if (*lang == "ru")
            language = 1049;
        else
            throw UsageError("--lang takes en or ru, not " + *lang);
    }
    const std::wstring text = Velkaro::GetErrorText(*hr, language);
    // A well-formed code without a text is not a usage error. It gets its own exit status and an
    // error line, so a script can tell the two cases apart.
    if (text.empty()) {
        PrintErrorLine("quorvex: " + FormatResultCode(*hr) + ": no text is known for this code");
        return kExitNoText;
    }
    PrintLine(text);
    return kExitOk;
}

}  // namespace

extern const Command kErrorCommand = {
    "error",
    "the text of a result code",
    "usage: quorvex error CODE [--lang en|ru] [--trace]\n"
    "\n"
    "Prints the text of a result code (HRESULT or Win32 error number), as the\n"
    "library's error texts give it.\n"
    "\n"
    "  CODE         hexadecimal (0xC2110103), decimal (3255894275) or negative\n"
    "               decimal (-1039073021)\n"
    "  --lang en|ru the language of the text; default: the user's locale\n"
    "\n"
    "Exit status: 0 with the text on standard output, 65 when no text is known\n"
    "for the code, 64 for wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
