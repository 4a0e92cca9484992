// quorvex-view: opens a saved OCSP request or response in the property
// sheet, as the desktop's shell handlers do.
//   quorvex-view FILE [--store PATH]... [--trust PATH]...
// ".orq" opens as a request, ".ors" as a response, any other name as a
// response and else as a request. --store adds certificates to find and
// chain the responder's certificate with, --trust anchors for this run.
// Exit 0 when the sheet was shown, 1 when the file could not be shown (an
// error box said why), 64 for a wrong command line.
#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/PageModel.h>
#include <quorvex/ui/Sheet.h>

#include "run_stores.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 64;

int Usage()
{
    std::fputs("usage: quorvex-view FILE [--store PATH]... [--trust PATH]...\n", stderr);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace Velkaro;
    using namespace Velkaro::PKI::OCSP;
    QApplication application(argc, argv);
    std::string file;
    std::vector<std::string> storePaths, trustPaths;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // "--store PATH" and "--store=PATH", as the tool passes them on.
        const bool store = std::strncmp(arg, "--store", 7) == 0 && (arg[7] == '\0' || arg[7] == '=');
        const bool trust = std::strncmp(arg, "--trust", 7) == 0 && (arg[7] == '\0' || arg[7] == '=');
        if (store || trust) {
            std::vector<std::string>& paths = store ? storePaths : trustPaths;
            if (arg[7] == '=')
                paths.push_back(arg + 8);
            else if (i + 1 < argc)
                paths.push_back(argv[++i]);
            else
                return Usage();
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs("usage: quorvex-view FILE [--store PATH]... [--trust PATH]...\n", stdout);
            return 0;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return Usage();
        } else if (file.empty()) {
            file = arg;
        } else {
            return Usage();
        }
    }
    if (file.empty()) return Usage();
    try {
        std::vector<UniqueCertStore> stores;
        std::vector<HCERTSTORE> handles;
        for (const std::string& path : storePaths) {
            stores.push_back(quorvex::cli::OpenFileStore(path));
            handles.push_back(stores.back().get());
        }
        const quorvex::cli::TrustForRun trust(trustPaths);
        return UI::OpenMessageFile(nullptr, file.c_str(), UI::MessageFileKind::ByExtension, handles) < 0 ? 1 : 0;
    } catch (...) {
        // A --store or --trust path that does not open.
        std::fprintf(stderr, "quorvex-view: %s: %ls\n", "cannot read the certificates",
                     GetErrorText(HResultFromCurrentException()).c_str());
        return 1;
    }
}
