// quorvex: the command-line tool. A dispatcher over the subcommands; each
// lives in its own cmd_NAME.cpp and is one line in the table below.
#include "cli.h"

#include <quorvex/base/error.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>

namespace quorvex::cli {
// A const at namespace scope has internal linkage by default, so extern is what makes these names
// refer to objects defined in other source files. A definition that is not extern as well fails to
// link.
extern const Command kCheckCommand;
extern const Command kErrorCommand;
extern const Command kPolicyCommand;
extern const Command kRequestCommand;
extern const Command kSendCommand;
extern const Command kShowCommand;
extern const Command kVerifyCommand;
extern const Command kVerifyRequestCommand;
extern const Command kViewCommand;
}  // namespace quorvex::cli

namespace {

using namespace quorvex::cli;

// The order here is the order of the list in the overview, and Find returns the first entry whose
// name matches, so names have to be unique. A new subcommand needs an entry here and a declaration
// above.
const Command* const kCommands[] = {
    &kCheckCommand,
    &kErrorCommand,
    &kPolicyCommand,
    &kRequestCommand,
    &kSendCommand,
    &kShowCommand,
    &kVerifyCommand,
    &kVerifyRequestCommand,
    &kViewCommand,
};

// Goes to stdout when help was asked for and to stderr when the subcommand is missing, so that the
// mistake puts no usage text into a pipe.
void PrintOverview(std::FILE* out)
{
    std::fprintf(out,
                 "usage: quorvex SUBCOMMAND [ARGS...]\n"
                 "       quorvex SUBCOMMAND --help\n"
                 "       quorvex help SUBCOMMAND\n"
                 "       quorvex --version\n"
                 "\n"
                 "Subcommands:\n");
    for (const Command* c : kCommands)
        std::fprintf(out, "  %-16s %s\n", c->name, c->summary);
    std::fprintf(out,
                 "\n"
                 "Every subcommand takes --help, and --trace for the library's trace lines\n"
                 "on standard error, each marked by its category (levels 3 and below; a\n"
                 "second --trace adds the policy loading, level 4; 'policy' shows it with\n"
                 "one). '-' stands for standard input\n"
                 "where a file is read and for standard output with -o. A value that\n"
                 "starts with '-' is written --option=VALUE.\n");
}

const Command* Find(const char* name)
{
    for (const Command* c : kCommands)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// Runs before the subcommand parses its words, so it does not know which options take a value: in
// "-o --help" the second word still counts as a request for help. A "--" ends the search, since
// what follows it are plain arguments.
bool AsksForHelp(std::span<char* const> words)
{
    for (const char* w : words) {
        if (std::strcmp(w, "--") == 0)
            return false;
        if (std::strcmp(w, "--help") == 0 || std::strcmp(w, "-h") == 0)
            return true;
    }
    return false;
}

int Usage(const std::string& message, const char* command)
{
    std::fprintf(stderr, "quorvex: %s\n", message.c_str());
    if (command != nullptr)
        std::fprintf(stderr, "Try 'quorvex %s --help'.\n", command);
    else
        std::fprintf(stderr, "Try 'quorvex --help'.\n");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    const char* first = argv[1];
    if (std::strcmp(first, "--version") == 0) {
        std::printf("quorvex %s\n", QUORVEX_VERSION);
        return kExitOk;
    }
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
        PrintOverview(stdout);
        return kExitOk;
    }
    // "quorvex help" and "quorvex help SUBCOMMAND".
    if (std::strcmp(first, "help") == 0) {
        if (argc == 2) {
            PrintOverview(stdout);
            return kExitOk;
        }
        const Command* about = Find(argv[2]);
        if (about == nullptr)
            return Usage(std::string("unknown subcommand '") + argv[2] + "'", nullptr);
        if (argc > 3)
            return Usage(std::string("unexpected argument ") + argv[3], "help");
        std::fputs(about->usage, stdout);
        return kExitOk;
    }
    // Tested before the lookup so that a mistyped option is reported as an option, not as an
    // unknown subcommand.
    if (first[0] == '-')
        return Usage(std::string("unknown option ") + first, nullptr);
    const Command* command = Find(first);
    if (command == nullptr)
        return Usage(std::string("unknown subcommand '") + first + "'", nullptr);

    // argc is at least 2 here, so the count cannot go negative: "quorvex check a.cer" has argc 3
    // and gives one word.
    const std::span<char* const> words(argv + 2, static_cast<std::size_t>(argc - 2));
    if (AsksForHelp(words)) {
        std::fputs(command->usage, stdout);
        return kExitOk;
    }
    try {
        const int rc = command->run(words);
        // Output is buffered, so a full disk may show up only at this flush. A failure replaces
        // rc, even one that says revoked, because the caller did not get the full text.
        if (std::fflush(stdout) != 0) {
            PrintErrorLine("quorvex: standard output: cannot be written");
            return kExitFailed;
        }
        return rc;
    } catch (const UsageError& e) {
        return Usage(e.what(), command->name);
    } catch (const ToolError& e) {
        PrintErrorLine(std::string("quorvex: ") + e.what());
        return kExitFailed;
    } catch (...) {
        // The call takes no argument and works from the exception being handled, so it has to stay
        // inside this handler.
        ReportError(Velkaro::HResultFromCurrentException());
        return kExitFailed;
    }
}
