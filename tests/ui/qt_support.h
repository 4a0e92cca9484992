// Helpers of the widget tests: pages of the real corpus, the page's
// controls by their template ids, message boxes and modal windows caught
// without a person.
#pragma once

#include <quorvex/ui/PageModel.h>
#include <quorvex/ui/Sheet.h>

#include "page_widget.h"
#include "response/response_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

// Test failures print a QString as its text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qvtest::ui {

namespace UI = Velkaro::PKI::OCSP::UI;

constexpr unsigned kRussian = 1049;
constexpr unsigned kEnglish = 1033;

// A page handle that is destroyed with the test.
struct PageHandle {
    explicit PageHandle(Velkaro::HPROPSHEETPAGE page) : handle(page) {}
    ~PageHandle() { UI::DestroyPropSheetPage(handle); }
    PageHandle(const PageHandle&) = delete;
    PageHandle& operator=(const PageHandle&) = delete;
    Velkaro::HPROPSHEETPAGE release()
    {
        auto page = handle;
        handle = nullptr;
        return page;
    }
    Velkaro::HPROPSHEETPAGE handle;
};

// A page of the corpus's request or response NAME, with its widget made.
struct Page {
    std::unique_ptr<PageHandle> handle;
    UI::View::CPageWidget* widget = nullptr;

    UI::CPropPageContent& model() const { return widget->Page(); }
    QComboBox* filter() const { return widget->findChild<QComboBox*>("112"); }
    QTreeWidget* tree() const { return widget->findChild<QTreeWidget*>("109"); }
    QTextEdit* pane() const { return widget->findChild<QTextEdit*>("110"); }
    QPushButton* viewCertificate() const { return widget->findChild<QPushButton*>("113"); }
    QPushButton* copy() const { return widget->findChild<QPushButton*>("111"); }
    QPushButton* online() const { return widget->findChild<QPushButton*>("checkOnline"); }
};
Page RequestPage(const std::string& name, unsigned language = kRussian);
Page ResponsePage(const std::string& name, unsigned language = kRussian);
Page PageOf(Velkaro::HPROPSHEETPAGE handle);

// Shows the page's widget and waits until it is on the screen.
void Show(const Page& page);
// Every item of the tree, depth first.
std::vector<QTreeWidgetItem*> Items(QTreeWidget* tree);
// The first item whose row has `icon`.
QTreeWidgetItem* ItemWithIcon(const Page& page, UI::FieldIcon icon);
// Selects `item` as a person does: a click on it.
void ClickItem(QTreeWidget* tree, QTreeWidgetItem* item);

// Records the message boxes instead of showing them, while it lives.
struct CaughtBox {
    UI::MessageBoxIcon icon;
    std::wstring caption;
    std::wstring text;
};
class CatchMessageBoxes {
public:
    CatchMessageBoxes();
    ~CatchMessageBoxes();
    std::vector<CaughtBox> boxes;
};

// Runs `inspect` on the modal window that `open` brings up (then closed
// with reject) once the event loop runs it; fails the test when none came
// within 20 s. Returns whether `inspect` ran.
bool WithModal(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect);

}  // namespace qvtest::ui
