// Page handles, the sheet, the display members of CRequest and CResponse
// and the shell handlers.
#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/PageModel.h>
#include <quorvex/ui/Sheet.h>

#include "dialogs.h"
#include "page_widget.h"
#include "ui_texts.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace Velkaro {

// The page's state and, once asked for, its widget. The widget goes first:
// it draws from the state.
struct HPROPSHEETPAGE__ {
    std::unique_ptr<PKI::OCSP::UI::CPropPageContent> content;
    QPointer<PKI::OCSP::UI::View::CPageWidget> widget;

    ~HPROPSHEETPAGE__() { delete widget.data(); }
};

}  // namespace Velkaro

namespace Velkaro::PKI::OCSP::UI {

namespace {

using PageOwner = std::unique_ptr<HPROPSHEETPAGE__>;

void RequireApplication()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) ThrowHResult(E_UNEXPECTED);
}

HPROPSHEETPAGE Wrap(std::unique_ptr<CPropPageContent> content)
{
    auto page = std::make_unique<HPROPSHEETPAGE__>();
    page->content = std::move(content);
    return page.release();
}

std::wstring Widen(const char16_t* text)
{
    // UTF-16 to the wide (UTF-32) form the pages use.
    return QString::fromUtf16(text).toStdWString();
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::string tail(suffix);
    if (text.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

CBlob Exported(const Client::CResponse& response)
{
    DWORD length = 0;
    response.Export(nullptr, &length);
    CBlob bytes(length);
    response.Export(bytes.pbData(), &length);
    bytes.resize_to(length);
    return bytes;
}

// A request file: the request as Import reads it, encoded as get_PropPage
// encodes it.
HPROPSHEETPAGE RequestFilePage(const CBlob& bytes)
{
    Client::CRequest request;
    request.Import(bytes.pbData(), bytes.cbData());
    return request.get_PropPage();
}

// A response file: a response imported without a request.
HPROPSHEETPAGE ResponseFilePage(const CBlob& bytes, const std::vector<HCERTSTORE>& stores)
{
    Client::CResponse response;
    response.Import(bytes.pbData(), bytes.cbData(), nullptr);
    return CreateResponsePropPage(Exported(response), stores);
}

// The shell handlers run in hosts that may have no QApplication of their
// own (a desktop launcher): they get one for the call.
class CApplicationForCall {
public:
    CApplicationForCall()
    {
        if (!QCoreApplication::instance()) m_application.emplace(m_argc, m_argv);
    }

private:
    char m_name[8] = "quorvex";
    char* m_argv[2] = {m_name, nullptr};
    int m_argc = 1;
    std::optional<QApplication> m_application;
};

void OpenFromShell(HWND window, const char* commandLine, int show, MessageFileKind kind) noexcept
{
    if (show == 0) return;
    try {
        std::string path = commandLine ? commandLine : "";
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        CApplicationForCall application;
        OpenMessageFile(window, path.c_str(), kind);
    } catch (...) {
        // Only the making of the QApplication itself can get here; with no
        // application there is no box to show either.
    }
}

}  // namespace

HPROPSHEETPAGE CreateRequestPropPage(const CBlob& der, unsigned languageId)
{
    return Wrap(std::make_unique<COCSPRequestPropPageContent>(der, languageId));
}

HPROPSHEETPAGE CreateResponsePropPage(const CBlob& bytes, const std::vector<HCERTSTORE>& stores,
                                      unsigned languageId)
{
    auto content = std::make_unique<COCSPResponsePropPageContent>(bytes, languageId);
    if (!stores.empty()) content->put_Stores(stores);
    return Wrap(std::move(content));
}

QWidget* PropSheetPageWidget(HPROPSHEETPAGE page)
{
    if (!page) ThrowHResult(E_INVALIDARG);
    RequireApplication();
    if (!page->widget) page->widget = new View::CPageWidget(*page->content);
    return page->widget.data();
}

void DestroyPropSheetPage(HPROPSHEETPAGE page) noexcept
{
    delete page;
}

void ShowSheet(HWND owner, const wchar_t* caption, HPROPSHEETPAGE page)
{
    const PageOwner owned(page);
    if (!page) ThrowHResult(E_INVALIDARG);
    RequireApplication();
    const unsigned language = page->content->Language();
    // Declared after `owned`: the sheet and the page's widget in it go
    // before the page's state.
    QDialog sheet(owner);
    sheet.setObjectName(QStringLiteral("sheet"));
    sheet.setWindowTitle(QString::fromStdWString(caption ? std::wstring(caption)
                                                         : PageText(page->content->DefaultCaptionText(), language)));
    auto* tabs = new QTabWidget(&sheet);
    tabs->addTab(PropSheetPageWidget(page), View::Text(View::UiText::ContentsTab, language));
    // One button: the page changes nothing, so there is nothing to apply
    // or cancel.
    auto* buttons = new QDialogButtonBox(&sheet);
    QPushButton* ok = buttons->addButton(View::Text(View::UiText::Ok, language), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, &QDialog::accept);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    sheet.exec();
}

HRESULT OpenMessageFile(HWND owner, const char* path, MessageFileKind kind, const std::vector<HCERTSTORE>& stores)
{
    HRESULT hr = 0;
    try {
        const std::string name = path ? path : "";
        CBlob bytes;
        hr = ReadMessageFile(name.c_str(), bytes);
        if (hr < 0) ThrowHResult(hr);
        if (kind == MessageFileKind::ByExtension) {
            if (EndsWith(name, ".orq"))
                kind = MessageFileKind::Request;
            else if (EndsWith(name, ".ors"))
                kind = MessageFileKind::Response;
        }
        HPROPSHEETPAGE page = nullptr;
        if (kind == MessageFileKind::Request) {
            page = RequestFilePage(bytes);
        } else if (kind == MessageFileKind::Response) {
            page = ResponseFilePage(bytes, stores);
        } else {
            // Neither extension: a response, else a request; when it is
            // neither, what the response's decoding said.
            try {
                page = ResponseFilePage(bytes, stores);
            } catch (...) {
                const HRESULT asResponse = HResultFromCurrentException();
                try {
                    page = RequestFilePage(bytes);
                } catch (...) {
                    ThrowHResult(asResponse);
                }
            }
        }
        ShowSheet(owner, nullptr, page);
        return 0;
    } catch (...) {
        hr = HResultFromCurrentException();
    }
    try {
        View::ShowErrorBox(owner, hr, 219, PageLanguage());
    } catch (...) {
    }
    return hr;
}

}  // namespace Velkaro::PKI::OCSP::UI

namespace Velkaro::PKI::OCSP::Client {

HPROPSHEETPAGE CRequest::get_PropPage() const
{
    // Encoding is Export's first use, kept for every later one: the request
    // itself does not change.
    auto& request = const_cast<CRequest&>(*this);
    DWORD length = 0;
    request.Export(nullptr, &length);
    CBlob der(length);
    request.Export(der.pbData(), &length);
    der.resize_to(length);
    return UI::CreateRequestPropPage(der);
}

void CRequest::Display(HWND parent, const wchar_t* title) const
{
    UI::ShowSheet(parent, title, get_PropPage());
}

void CRequest::Display(HWND parent, const char16_t* title) const
{
    if (!title) return Display(parent, static_cast<const wchar_t*>(nullptr));
    const std::wstring wide = UI::Widen(title);
    Display(parent, wide.c_str());
}

HPROPSHEETPAGE CResponse::get_PropPage() const
{
    return UI::CreateResponsePropPage(UI::Exported(*this));
}

void CResponse::Display(HWND parent, const wchar_t* title) const
{
    UI::ShowSheet(parent, title, get_PropPage());
}

void CResponse::Display(HWND parent, const char16_t* title) const
{
    if (!title) return Display(parent, static_cast<const wchar_t*>(nullptr));
    const std::wstring wide = UI::Widen(title);
    Display(parent, wide.c_str());
}

}  // namespace Velkaro::PKI::OCSP::Client

extern "C" void CryptExtOpenOCSPRequest(Velkaro::HWND window, Velkaro::HINSTANCE, char* commandLine, int show)
{
    Velkaro::PKI::OCSP::UI::OpenFromShell(window, commandLine, show, Velkaro::PKI::OCSP::UI::MessageFileKind::Request);
}

extern "C" void CryptExtOpenOCSPResponse(Velkaro::HWND window, Velkaro::HINSTANCE, char* commandLine, int show)
{
    Velkaro::PKI::OCSP::UI::OpenFromShell(window, commandLine, show,
                                          Velkaro::PKI::OCSP::UI::MessageFileKind::Response);
}
