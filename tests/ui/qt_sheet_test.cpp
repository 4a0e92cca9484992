// The sheet, the save dialog, the display members and the shell handlers.
#include "qt_support.h"

#include <quorvex/CRequest.h>
#include <quorvex/CResponse.h>
#include <quorvex/ErrorText.h>
#include <quorvex/ui/MessageFiles.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qvtest::ui {
namespace {

using Velkaro::CBlob;
using Velkaro::DWORD;
using Velkaro::HRESULT;
using Velkaro::PKI::OCSP::Client::CRequest;
using Velkaro::PKI::OCSP::Client::CResponse;

// Gives the HRESULT carried by a CAtlException, or 0 when the call returns normally, so a test
// that expects an error also fails if nothing is thrown. Other exceptions pass through to the test
// framework.
HRESULT ThrownBy(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Velkaro::CAtlException& e) {
        return e.m_hr;
    }
    return 0;
}

// What Inspect copies out of a sheet. The sheet is closed when WithModal returns, so the checks
// afterwards work on these copies and not on its widgets.
struct SheetSeen {
    QString title;
    QStringList buttons;
    QStringList tabs;
    bool hasPage = false;
};

SheetSeen Inspect(QWidget* modal)
{
    SheetSeen seen;
    seen.title = modal->windowTitle();
    for (QDialogButtonBox* box : modal->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    if (auto* tabs = modal->findChild<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i) seen.tabs << tabs->tabText(i);
    seen.hasPage = modal->findChild<UI::View::CPageWidget*>() != nullptr;
    return seen;
}

CBlob Blob(const Bytes& bytes)
{
    return CBlob(bytes.data(), static_cast<DWORD>(bytes.size()));
}

TEST(QtSheet, OneTabAndOneOkButton)
{
    const Bytes der = qvtest::response::Corpus::Get().Response("good");
    for (const bool titled : {false, true}) {
        SheetSeen seen;
        WithModal(
            [&] {
                UI::ShowSheet(nullptr, titled ? L"Мой ответ" : nullptr,
                              UI::CreateResponsePropPage(Blob(der), {}, kRussian));
            },
            [&](QWidget* modal) { seen = Inspect(modal); });
        EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("OK")});
        EXPECT_EQ(seen.tabs, QStringList{QString::fromUtf8("Состав")});
        EXPECT_TRUE(seen.hasPage);
        EXPECT_EQ(seen.title, QString::fromUtf8(titled ? "Мой ответ" : "OCSP-ответ"));
    }
}

TEST(QtSheet, OkClosesTheSheet)
{
    const Bytes der = qvtest::response::Corpus::Get().Request("good");
    bool closed = false;
    // ShowSheet blocks in its own event loop, so the click is scheduled beforehand and runs inside
    // that loop. WithModal would not do here: it closes the dialog itself, which would hide an OK
    // button that does nothing.
    QTimer::singleShot(50, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        modal->findChild<QDialogButtonBox*>()->buttons().front()->click();
        closed = true;
    });
    UI::ShowSheet(nullptr, nullptr, UI::CreateRequestPropPage(Blob(der), kEnglish));
    EXPECT_TRUE(closed);
}

TEST(QtSheet, RequestEncodedForItsPageKeepsItsBytes)
{
    // A nonce is normally random and would make a second encoding come out different, so equal
    // bytes show that the page and Export share one encoding.
    auto request = qvtest::response::RequestFor({"leaf-good"}, /*nonce=*/true);
    PageHandle page(request->get_PropPage());
    Page shown = PageOf(page.release());
    DWORD length = 0;
    request->Export(nullptr, &length);
    std::vector<Velkaro::BYTE> exported(length);
    request->Export(exported.data(), &length);
    EXPECT_EQ(shown.model().SaveBytes().bytes(), exported);
}

TEST(QtSheet, ResponseWithoutResponseMakesNoPage)
{
    CResponse empty;
    // get_PropPage should throw before there is a page. If it did return one, DestroyPropSheetPage
    // would take it and ThrownBy would give 0, failing the comparison.
    EXPECT_EQ(ThrownBy([&] { UI::DestroyPropSheetPage(empty.get_PropPage()); }), Velkaro::OLE_E_BLANK);
    bool modal = false;
    // A zero timer fires as soon as events are processed: inside the sheet's loop if Display opens
    // one, otherwise in the processEvents call below. So modal becomes true only if a window came
    // up.
    QTimer::singleShot(0, [&] { modal = QApplication::activeModalWidget() != nullptr; });
    EXPECT_EQ(ThrownBy([&] { empty.Display(nullptr, static_cast<const wchar_t*>(nullptr)); }), Velkaro::OLE_E_BLANK);
    // Also needed for lifetime: the pending timer holds a reference to modal and must fire before
    // the test returns.
    QCoreApplication::processEvents();
    EXPECT_FALSE(modal);
}

TEST(QtSheet, DisplayCaptions)
{
    auto request = qvtest::response::RequestFor({"leaf-good"});
    SheetSeen seen;
    WithModal([&] { request->Display(nullptr, static_cast<const char16_t*>(nullptr)); },
              [&](QWidget* modal) { seen = Inspect(modal); });
    EXPECT_EQ(seen.title.toStdWString(), UI::PageText(202));
    WithModal([&] { request->Display(nullptr, u"Заголовок"); }, [&](QWidget* modal) { seen = Inspect(modal); });
    EXPECT_EQ(seen.title, QString::fromUtf8("Заголовок"));

    const Bytes der = qvtest::response::Corpus::Get().Response("revoked");
    CResponse response;
    response.Import(der.data(), static_cast<DWORD>(der.size()), nullptr);
    WithModal([&] { response.Display(nullptr, nullptr); },
              [&](QWidget* modal) { seen = Inspect(modal); });
    EXPECT_EQ(seen.title.toStdWString(), UI::PageText(220));
    EXPECT_EQ(seen.buttons.size(), 1);
}

// The copy button through a save dialog that answers for the user.
class QtSave : public ::testing::Test {
protected:
    // Replaces the dialog by the answer member: empty means cancelled, otherwise its path and type
    // are the user's choice. What the page offered is recorded in both cases, so a cancelled save
    // can still be shown to have asked.
    void SetUp() override
    {
        UI::SetSaveFileDialogHook([this](Velkaro::HWND, const std::vector<UI::CMessageFileType>& types,
                                         const std::wstring& suffix, UI::CSaveFileChoice& choice) {
            offered = types;
            offeredSuffix = suffix;
            if (!answer) return false;
            choice = *answer;
            return true;
        });
    }
    // The hook captures this, so it must be taken out before the fixture is destroyed.
    void TearDown() override { UI::SetSaveFileDialogHook({}); }

    std::optional<UI::CSaveFileChoice> answer;
    std::vector<UI::CMessageFileType> offered;
    std::wstring offeredSuffix;
    TempDir dir;
};

TEST_F(QtSave, WritesBothFileTypesReadBackToTheSameBytes)
{
    struct Case {
        const char* kind;
        const char* extension;
        const char* first;
    } cases[] = {{"request", "orq", "OCSP-запрос в кодировке DER (*.orq)"},
                 {"response", "ors", "OCSP-ответ в кодировке DER (*.ors)"}};
    for (const Case& c : cases) {
        Page page = std::string(c.kind) == "request" ? RequestPage("good") : ResponsePage("good");
        // File types count from 1, in the order offered: 1 is DER, 2 is Base64.
        for (int type : {1, 2}) {
            SCOPED_TRACE(std::string(c.kind) + " type " + std::to_string(type));
            const std::filesystem::path path = dir / (std::string(c.kind) + std::to_string(type) + "." + c.extension);
            answer = UI::CSaveFileChoice{path.wstring(), type};
            CatchMessageBoxes caught;
            page.copy()->click();
            ASSERT_EQ(offered.size(), 2u);
            EXPECT_EQ(offered[0].description, QString::fromUtf8(c.first).toStdWString());
            EXPECT_EQ(offeredSuffix, QString::fromLatin1(c.extension).toStdWString());
            ASSERT_EQ(caught.boxes.size(), 1u);
            EXPECT_EQ(caught.boxes[0].icon, UI::MessageBoxIcon::Information);
            EXPECT_EQ(caught.boxes[0].text, L"Файл успешно сохранен.");
            EXPECT_EQ(caught.boxes[0].caption, L"Velkaro OCSP Client");
            const Bytes written = ReadFile(path);
            ASSERT_FALSE(written.empty());
            // DER of these messages starts with the SEQUENCE tag 0x30. Its top six bits, 001100,
            // are 12, which Base64 writes as 'M'; the raw byte is the character '0'. One
            // comparison therefore checks both types.
            EXPECT_EQ(written[0] == 'M', type == 2) << "type 2 is Base64 text";
            CBlob read;
            ASSERT_EQ(UI::ReadMessageFile(path.string().c_str(), read), 0);
            EXPECT_EQ(read, page.model().SaveBytes());
        }
    }
}

TEST_F(QtSave, CancelSaysNothingAndAFailureSaysWhy)
{
    Page page = ResponsePage("good", kEnglish);
    {
        // The block ends this catcher before the next is made. Its destructor clears the hook
        // whoever set it, so a catcher that ended while a later one was in use would leave boxes
        // uncaught.
        CatchMessageBoxes caught;
        page.copy()->click();
        EXPECT_EQ(offered.size(), 2u);
        EXPECT_TRUE(caught.boxes.empty());
    }
    answer = UI::CSaveFileChoice{(dir / "no-such-folder" / "x.ors").wstring(), 1};
    CatchMessageBoxes caught;
    page.copy()->click();
    ASSERT_EQ(caught.boxes.size(), 1u);
    EXPECT_EQ(caught.boxes[0].icon, UI::MessageBoxIcon::Error);
    EXPECT_EQ(caught.boxes[0].caption, UI::PageText(211, kEnglish));
    EXPECT_FALSE(caught.boxes[0].text.empty());
}

// The save dialog itself, answered through its controls: the default
// suffix goes on a name typed without one, the type chosen decides the
// form, and an existing file is only replaced after a yes.
TEST(QtSaveDialog, AppendsTheSuffixAndAsksBeforeReplacing)
{
    TempDir dir;
    Page page = ResponsePage("good");
    // The program's own boxes go to this hook and do not become a QMessageBox, so prompts counts
    // just the dialog's question about replacing.
    CatchMessageBoxes caught;
    int dialogs = 0, prompts = 0;
    QPointer<QWidget> answered;  // until it is gone
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // Skips the ticks while an answered dialog is still closing. QPointer turns null once the
        // dialog is deleted, so a second dialog at the same address still counts as new; with no
        // modal window both are null and the tick does nothing.
        if (modal == answered) return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && dialog->isVisible()) {
            answered = dialog;
            ++dialogs;
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("ors"));
            const QStringList filters = dialog->nameFilters();
            ASSERT_EQ(filters.size(), 2);
            EXPECT_EQ(dialog->selectedNameFilter(), filters[0]);
            dialog->selectNameFilter(filters[1]);
            // Typed as a person types it: a name without extension.
            dialog->setDirectory(QString::fromStdString(dir.path().string()));
            // This is the object name inside Qt's own file dialog; a native one has no such child.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QStringLiteral("saved"));
            // accept() is protected in QFileDialog, so it is called by name. It is queued because
            // accepting an existing name opens the replace prompt in a nested event loop: called
            // directly, it would keep this handler from returning, and the prompt needs the
            // timer's next tick to be answered.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
            ++prompts;
            ASSERT_NE(box->button(QMessageBox::Yes), nullptr);
            box->button(QMessageBox::Yes)->click();
        }
    });
    poll.start();
    page.copy()->click();
    ASSERT_EQ(dialogs, 1);
    // The folder was empty, so nothing had to be replaced; the second save under the same name
    // asks once.
    EXPECT_EQ(prompts, 0);
    const std::filesystem::path saved = dir / "saved.ors";
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_EQ(ReadFile(saved)[0], 'M');
    page.copy()->click();
    poll.stop();
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(prompts, 1);
    ASSERT_EQ(caught.boxes.size(), 2u);
    CBlob read;
    ASSERT_EQ(UI::ReadMessageFile(saved.string().c_str(), read), 0);
    EXPECT_EQ(read, page.model().SaveBytes());
}

TEST(QtShell, ShowZeroDoesNothing)
{
    CatchMessageBoxes caught;
    bool modal = false;
    QTimer::singleShot(0, [&] { modal = QApplication::activeModalWidget() != nullptr; });
    char missing[] = "/nonexistent/quorvex/none.ors";
    // The last argument 0 asks for nothing to be shown. The path does not exist, so trying to open
    // it would bring up the error box that the next test expects from the same calls with 1.
    CryptExtOpenOCSPResponse(nullptr, nullptr, missing, 0);
    CryptExtOpenOCSPRequest(nullptr, nullptr, missing, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(modal);
    EXPECT_TRUE(caught.boxes.empty());
}

TEST(QtShell, MissingFileShowsTheProductsErrorBox)
{
    TempDir dir;
    // A quote at the start only is part of the name, which does not exist.
    std::string quotedAtStart(1, '"');
    quotedAtStart += (dir / "missing.ors").string();
    std::string missing = (dir / "missing.orq").string();
    for (auto [line, isRequest] : {std::pair{&quotedAtStart, false}, std::pair{&missing, true}}) {
        CatchMessageBoxes caught;
        (isRequest ? CryptExtOpenOCSPRequest : CryptExtOpenOCSPResponse)(nullptr, nullptr, line->data(), 1);
        ASSERT_EQ(caught.boxes.size(), 1u);
        EXPECT_EQ(caught.boxes[0].icon, UI::MessageBoxIcon::Error);
        EXPECT_EQ(caught.boxes[0].caption, L"Velkaro OCSP Client");
        EXPECT_EQ(caught.boxes[0].text, Velkaro::GetErrorText(Velkaro::MakeHResult(0x80070002), UI::PageLanguage()));
    }
}

TEST(QtShell, QuotedPathWithBlanksOpens)
{
    TempDir dir;
    const std::filesystem::path path = dir / "a response file.ors";
    WriteFile(path, qvtest::response::Corpus::Get().Response("good"));
    std::string line(1, '"');
    line += path.string();
    line += '"';
    CatchMessageBoxes caught;
    SheetSeen seen;
    // Quotes at both ends are taken off, unlike the lone one in the test above, and the blanks in
    // between stay part of the path.
    WithModal([&] { CryptExtOpenOCSPResponse(nullptr, nullptr, line.data(), 1); },
              [&](QWidget* modal) { seen = Inspect(modal); });
    EXPECT_TRUE(caught.boxes.empty());
    EXPECT_TRUE(seen.hasPage);
    EXPECT_EQ(seen.title.toStdWString(), UI::PageText(220));
}

TEST(QtShell, NotAMessageIsAnError)
{
    TempDir dir;
    const std::filesystem::path path = dir / "garbage.bin";
    WriteFile(path, std::string("\x30\x03\x02\x01\x05", 5));
    CatchMessageBoxes caught;
    // The extension .bin is neither .orq nor .ors, so it does not tell the kind. A failed HRESULT
    // is negative, and the user still gets one box.
    EXPECT_LT(UI::OpenMessageFile(nullptr, path.string().c_str(), UI::MessageFileKind::ByExtension), 0);
    ASSERT_EQ(caught.boxes.size(), 1u);
    EXPECT_EQ(caught.boxes[0].caption, L"Velkaro OCSP Client");
}

}  // namespace
}  // namespace qvtest::ui
