// quorvex view FILE [--store PATH]... [--trust PATH]... [--trace]
//
// Opens the property sheet window: the desktop viewer quorvex-view, run in
// this process's place with the file and the stores, so that it owns the
// terminal, the exit status and the signals as if it had been started itself.
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex::cli {

namespace {

// EX_UNAVAILABLE of sysexits.h: the viewer is not installed.
constexpr int kExitUnavailable = 69;
constexpr char kViewer[] = "quorvex-view";

// Beside this program first (a build tree, or the installation's bin
// folder), then in the installation's libexec folder as seen from here, so
// that an installed tree still finds its viewer after it was moved.
std::vector<std::filesystem::path> ViewerPlaces()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    const std::filesystem::path here = self.parent_path();
    const std::filesystem::path libexec = (here / QUORVEX_BIN_TO_LIBEXECDIR).lexically_normal();
    return {here / kViewer, libexec / "quorvex" / kViewer, libexec / kViewer};
}

int Run(std::span<char* const> words)
{
    const Args args(words, {{"--store", true, true}, {"--trust", true, true}});
    args.ExpectPositional(1, 1, "FILE");
    for (const std::filesystem::path& place : ViewerPlaces()) {
        if (::access(place.c_str(), X_OK) != 0)
            continue;
        // The viewer reads "--store PATH" and "--trust PATH" after the file;
        // the values go as they were given. --trace is this process's own.
        std::vector<std::string> viewerWords = {kViewer, args.Positional()[0]};
        for (const char* option : {"--store", "--trust"})
            for (const std::string& value : args.Values(option))
                viewerWords.insert(viewerWords.end(), {option, value});
        std::vector<char*> argv;
        for (std::string& w : viewerWords)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        ::execv(place.c_str(), argv.data());
        PrintErrorLine("quorvex: " + place.string() + ": cannot be run: " + std::strerror(errno));
        return kExitFailed;
    }
    std::string looked;
    for (const std::filesystem::path& place : ViewerPlaces())
        looked += (looked.empty() ? "" : ", ") + place.string();
    PrintErrorLine(std::string("quorvex: the desktop viewer ") + kViewer + " is not installed (looked for " +
                   looked + "); install quorvex's viewer (quorvex-view, built with Qt 6), or use 'quorvex show FILE'");
    return kExitUnavailable;
}

}  // namespace

extern const Command kViewCommand = {
    "view",
    "the property sheet window of a request or response",
    "usage: quorvex view FILE [--store PATH]... [--trust PATH]... [--trace]\n"
    "\n"
    "Opens the property sheet of a request or response file in a window, as the\n"
    "desktop opens a .orq or .ors file: runs the viewer quorvex-view with FILE\n"
    "and the --store and --trust options. The viewer is looked for beside quorvex, then in the\n"
    "installation's libexec folder. FILE is read as show reads it.\n"
    "\n"
    "  --store PATH   extra certificates (a file or folder) for finding and\n"
    "                 chaining the responder's or requestor's certificate\n"
    "                 (repeatable)\n"
    "  --trust PATH   trust anchors for this run (repeatable)\n"
    "  --trace        the library's trace lines to standard error (of this\n"
    "                 program only: the viewer is not given it)\n"
    "\n"
    "Exit status: the viewer's; 69 when the viewer is not installed, 3 when it\n"
    "cannot be run, 64 wrong usage.\n",
    &Run,
};

}  // namespace quorvex::cli
