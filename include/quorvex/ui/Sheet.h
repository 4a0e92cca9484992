// The viewer's windows (libquorvex-ui, Qt 6 Widgets): property pages of
// requests and responses, the modal sheet that shows one, and the shell
// handlers that open ".orq" and ".ors" files.
//
// The window types are those of quorvex/base/window.h: HWND is a QWidget*,
// HINSTANCE an opaque pointer nobody reads, HPROPSHEETPAGE a page handle.
// A page handle is the caller's until it is given to ShowSheet, which takes
// it; otherwise the caller destroys it with DestroyPropSheetPage. Its widget
// (PropSheetPageWidget) may be put into a window of the caller's own; the
// handle stays the owner of the page's state and destroys the widget with
// it.
//
//     QApplication app(argc, argv);
//     HPROPSHEETPAGE page = response.get_PropPage();
//     UI::ShowSheet(nullptr, nullptr, page);          // modal; takes the page
//
// Everything here runs on the thread of the QApplication, which must exist
// before a widget is made (PropSheetPageWidget, ShowSheet, Display). The
// shell handlers make one for the call when the process has none.
#pragma once

#include <quorvex/base/window.h>
#include <quorvex/base/wintypes.h>
#include <quorvex/msg/blob.h>
#include <quorvex/platform/crypt.h>
#include <quorvex/ui/MessageFiles.h>

#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

// The shell handlers, plain C names for a host that looks them up by name.
// `commandLine` is the file's path (UTF-8), quotes at both ends dropped;
// `show` 0 returns at once. The file is opened as a request or a response
// and shown in a modal sheet owned by `window` with the default caption.
// Every failure ends in an error box captioned "Velkaro OCSP Client";
// nothing is thrown.
extern "C" void CryptExtOpenOCSPRequest(Velkaro::HWND window, Velkaro::HINSTANCE instance, char* commandLine,
                                        int show);
extern "C" void CryptExtOpenOCSPResponse(Velkaro::HWND window, Velkaro::HINSTANCE instance, char* commandLine,
                                         int show);

namespace Velkaro::PKI::OCSP::UI {

// ---- Pages ----------------------------------------------------------------

// A page for the DER of a request, or for the bytes of a response (wrapped
// or bare basic), in `languageId` (0: the user's, see PageLanguage). The
// response page searches `stores` (referenced by the page) for its
// responder's certificate and chain. Decoding errors are thrown.
HPROPSHEETPAGE CreateRequestPropPage(const CBlob& der, unsigned languageId = 0);
HPROPSHEETPAGE CreateResponsePropPage(const CBlob& bytes, const std::vector<HCERTSTORE>& stores = {},
                                      unsigned languageId = 0);
// The page's widget, made on the first call (its tree filled then); the
// handle keeps owning it. E_INVALIDARG for a null handle, E_UNEXPECTED
// without a QApplication.
::QWidget* PropSheetPageWidget(HPROPSHEETPAGE page);
// Destroys the page and its widget. A null handle is ignored.
void DestroyPropSheetPage(HPROPSHEETPAGE page) noexcept;

// Shows `page` alone in a modal sheet owned by `owner`: one tab ("Состав")
// and one button, "OK", which closes it. `caption` null: the page's default
// ("OCSP-запрос", "OCSP-ответ"). Takes the page (destroyed on return, also
// when this throws). Returns when the user closes the sheet.
void ShowSheet(HWND owner, const wchar_t* caption, HPROPSHEETPAGE page);

// What a file holds, for OpenMessageFile.
enum class MessageFileKind {
    Request,
    Response,
    // By the extension: ".orq" a request, ".ors" a response; any other is
    // tried as a response, then as a request.
    ByExtension,
};
// Reads the message file `path` (UTF-8) and shows it as the shell handlers
// do, in a sheet owned by `owner`, the response page searching `stores`.
// Never throws: a failure is shown in an error box captioned "Velkaro OCSP
// Client" and returned (0 when the sheet was shown and closed).
HRESULT OpenMessageFile(HWND owner, const char* path, MessageFileKind kind,
                        const std::vector<HCERTSTORE>& stores = {});

// ---- Automation -----------------------------------------------------------
// Hosts that drive the viewer without a person (tests, scripted captures)
// can take the place of its message boxes and of the save dialog. Set and
// called on the QApplication's thread; an empty function restores the
// built-in window.

enum class MessageBoxIcon { Information, Error };
using MessageBoxHook =
    std::function<void(HWND owner, MessageBoxIcon icon, const std::wstring& caption, const std::wstring& text)>;
void SetMessageBoxHook(MessageBoxHook hook);

// The choice of the save dialog: the path and the position (1-based) of
// the file type chosen among `types`.
struct CSaveFileChoice {
    std::wstring path;
    int fileType = 1;
};
// Returns false for a cancelled dialog. `defaultSuffix` ("orq", "ors") is
// what the dialog appends to a name typed without extension.
using SaveFileDialogHook = std::function<bool(HWND owner, const std::vector<CMessageFileType>& types,
                                              const std::wstring& defaultSuffix, CSaveFileChoice& choice)>;
void SetSaveFileDialogHook(SaveFileDialogHook hook);

}  // namespace Velkaro::PKI::OCSP::UI

#pragma GCC visibility pop
