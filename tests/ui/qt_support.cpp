/*
 * Builds pages from the test corpus and drives them as a user would. Each page maker ends in Made,
 * which takes over the handle and sizes the widget, so positions are usable before the page is
 * shown. Clicks need a window on screen first. Rows are found by icon through the handle each tree
 * item carries, which leads back to the model. Message boxes are met by a hook and modal windows
 * by a polling timer, since a modal call blocks its caller.
 */
#include "qt_support.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <QtTest/QTest>

namespace qvtest::ui {

namespace {

Page Made(Velkaro::HPROPSHEETPAGE handle)
{
    Page page;
    page.handle = std::make_unique<PageHandle>(handle);
    page.widget = qobject_cast<UI::View::CPageWidget*>(UI::PropSheetPageWidget(handle));
    page.widget->resize(page.widget->sizeHint());
    return page;
}

}  // namespace

Page RequestPage(const std::string& name, unsigned language)
{
    const Bytes der = qvtest::response::Corpus::Get().Request(name);
    return Made(UI::CreateRequestPropPage(Velkaro::CBlob(der.data(), static_cast<Velkaro::DWORD>(der.size())), language));
}

Page ResponsePage(const std::string& name, unsigned language)
{
    const auto& corpus = qvtest::response::Corpus::Get();
    const Bytes der = corpus.Response(name);
    const Velkaro::UniqueCertStore cas = corpus.CaStore();
    return Made(UI::CreateResponsePropPage(Velkaro::CBlob(der.data(), static_cast<Velkaro::DWORD>(der.size())),
                                           {cas.get()}, language));
}

Page PageOf(Velkaro::HPROPSHEETPAGE handle)
{
    return Made(handle);
}

void Show(const Page& page)
{
    page.widget->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(page.widget));
}

std::vector<QTreeWidgetItem*> Items(QTreeWidget* tree)
{
    std::vector<QTreeWidgetItem*> items;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        items.push_back(item);
        for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i));
    return items;
}

// First match in tree order, parents before children, collapsed ones included; null if no row has
// the icon.
QTreeWidgetItem* ItemWithIcon(const Page& page, UI::FieldIcon icon)
{
    for (QTreeWidgetItem* item : Items(page.tree())) {
        const auto row = static_cast<UI::RowHandle>(item->data(0, Qt::UserRole).toULongLong());
        if (page.model().fieldTree.Row(row).icon == icon) return item;
    }
    return nullptr;
}

void ClickItem(QTreeWidget* tree, QTreeWidgetItem* item)
{
    // visualItemRect is empty for a row under a collapsed parent; scrollToItem opens the parents
    // and brings the row into the viewport first.
    tree->scrollToItem(item);
    const QRect rect = tree->visualItemRect(item);
    // On the row's text near its start: a long row runs past the viewport.
    const QPoint at(std::min(rect.left() + 40, tree->viewport()->width() - 4), rect.center().y());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

CatchMessageBoxes::CatchMessageBoxes()
{
    UI::SetMessageBoxHook([this](Velkaro::HWND, UI::MessageBoxIcon icon, const std::wstring& caption,
                                 const std::wstring& text) { boxes.push_back({icon, caption, text}); });
}

CatchMessageBoxes::~CatchMessageBoxes()
{
    UI::SetMessageBoxHook({});
}

bool WithModal(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect)
{
    bool ran = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && !ran) {
            // Set before inspect runs, since inspect may process events and a later tick must not
            // inspect or close anything a second time.
            ran = true;
            inspect(modal);
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        } else if (clock.elapsed() > 20000) {
            poll.stop();
        }
    });
    poll.start();
    // Blocks until the window closes; ticks arrive meanwhile from the window's own event loop.
    open();
    poll.stop();
    EXPECT_TRUE(ran) << "no modal window came up";
    return ran;
}

}  // namespace qvtest::ui
