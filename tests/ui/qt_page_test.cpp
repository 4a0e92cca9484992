// The page widget draws the model's rows and passes the user's actions to
// it: the template's controls, the filter, the selection and the
// certificate button, the expansion lock, the value pane's font.
#include "qt_support.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>

#include <quorvex/ErrorText.h>
#include <QtTest/QTest>

#include <cstdlib>

namespace qvtest::ui {
namespace {

using UI::FieldIcon;

// The tree shows exactly the model's rows, in order, with their nesting and
// their expanded state.
void ExpectTreeIsModel(const Page& page)
{
    const UI::CFieldTree& rows = page.model().fieldTree;
    QTreeWidget* tree = page.tree();
    // The loop at the end indexes both lists by the same i, so the counts must agree first. A
    // failed ASSERT leaves this helper only; the test that called it goes on.
    ASSERT_EQ(static_cast<std::size_t>(tree->topLevelItemCount()), rows.TopLevelRows().size());
    // A std::function, because the lambda calls itself by name. Its ASSERT returns only from the
    // call for one row, so a mismatch there skips that row's children while its siblings are still
    // compared.
    std::function<void(QTreeWidgetItem*, UI::RowHandle)> same = [&](QTreeWidgetItem* item, UI::RowHandle row) {
        const UI::CFieldRow& r = rows.Row(row);
        EXPECT_EQ(item->text(0).toStdWString(), r.text);
        // The item carries its row's handle in Qt::UserRole of column 0, and ItemWithIcon reads it
        // back to reach the model row, so a wrong handle here would mislead the other tests.
        EXPECT_EQ(item->data(0, Qt::UserRole).toULongLong(), row);
        EXPECT_FALSE(item->icon(0).isNull());
        EXPECT_EQ(item->data(0, Qt::AccessibleDescriptionRole).toString().toStdWString(),
                  UI::FieldIconMeaning(r.icon, page.model().Language()));
        ASSERT_EQ(static_cast<std::size_t>(item->childCount()), r.children.size());
        if (!r.children.empty()) {
            EXPECT_EQ(item->isExpanded(), r.expanded);
        }
        for (int i = 0; i < item->childCount(); ++i) same(item->child(i), r.children[i]);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) same(tree->topLevelItem(i), rows.TopLevelRows()[i]);
}

// The tests run where they were sent: offscreen, or a real X server.
TEST(QtPlatform, RunsOnTheAskedPlatform)
{
    const char* asked = std::getenv("QT_QPA_PLATFORM");
    // An unset variable fails the test here, because comparing a std::string with a null pointer
    // is undefined.
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(QGuiApplication::platformName().toStdString(), asked);
}

TEST(QtPage, RequestPageHasTheTemplatesControls)
{
    Page page = RequestPage("good");
    ExpectTreeIsModel(page);
    ASSERT_NE(page.filter(), nullptr);
    ASSERT_NE(page.pane(), nullptr);
    ASSERT_NE(page.copy(), nullptr);
    ASSERT_NE(page.viewCertificate(), nullptr);
    EXPECT_EQ(page.widget->findChild<QLabel*>("showLabel")->text(), QString::fromUtf8("Показать:"));
    EXPECT_EQ(page.copy()->text(), QString::fromUtf8("Копировать в файл..."));
    EXPECT_EQ(page.viewCertificate()->text(), QString::fromUtf8("Показать сертификат..."));
    // The page was never shown, so isVisible() would be false for every control.
    // isVisibleTo(page.widget) tells whether the control would appear once the page does, and so
    // sees an explicit hide.
    EXPECT_FALSE(page.viewCertificate()->isVisibleTo(page.widget));
    EXPECT_TRUE(page.copy()->isVisibleTo(page.widget));
    EXPECT_TRUE(page.pane()->isReadOnly());
    // A request is not judged online: no such button.
    EXPECT_EQ(page.online(), nullptr);
    const std::vector<std::wstring> choices = page.model().FilterChoiceTexts();
    ASSERT_EQ(page.filter()->count(), 6);
    // Order matters as well as text: FilterChangesTheTree turns the same indexes 0 to 5 into
    // UI::PageFilter values.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(page.filter()->itemText(i).toStdWString(), choices[i]);
    EXPECT_EQ(page.filter()->itemText(2), QString::fromUtf8("Запросы"));
    EXPECT_NE(ItemWithIcon(page, FieldIcon::IconRequestGroup), nullptr);
}

TEST(QtPage, EnglishPageTakesEnglishTexts)
{
    Page page = ResponsePage("good", kEnglish);
    EXPECT_EQ(page.widget->findChild<QLabel*>("showLabel")->text(), QStringLiteral("Show:"));
    EXPECT_EQ(page.copy()->text(), QStringLiteral("Copy to file..."));
    EXPECT_EQ(page.filter()->itemText(2), QStringLiteral("Responses"));
    ASSERT_NE(page.online(), nullptr);
    EXPECT_EQ(page.online()->text(), QStringLiteral("Check online"));
}

TEST(QtPage, ResponsePagesOfTheRealResponder)
{
    const qvtest::response::TrustCorpusRoot trust;
    for (const char* name : {"good", "revoked", "unknown", "multi", "nocerts", "other"}) {
        SCOPED_TRACE(name);
        Page page = ResponsePage(name);
        ExpectTreeIsModel(page);
        ASSERT_NE(page.online(), nullptr);
        EXPECT_TRUE(page.online()->isEnabled());
    }
}

// An unsuccessful response has nothing to filter: its status row alone, the
// filter disabled.
TEST(QtPage, UnsuccessfulResponseDisablesTheFilter)
{
    const Bytes der = qvtest::BuildUnsuccessful(3);
    // The PageHandle owns the new page until release() gives it up; PageOf then wraps it in a
    // handle of its own, so the page has one owner at a time.
    PageHandle handle(UI::CreateResponsePropPage(Velkaro::CBlob(der.data(), static_cast<Velkaro::DWORD>(der.size())),
                                                 {}, kRussian));
    Page page = PageOf(handle.release());
    ExpectTreeIsModel(page);
    ASSERT_EQ(page.tree()->topLevelItemCount(), 1);
    EXPECT_TRUE(page.tree()->topLevelItem(0)->text(0).startsWith(QString::fromUtf8("Статус OCSP-ответа: ")));
    EXPECT_FALSE(page.filter()->isEnabled());
    // A good response for contrast: a filter disabled on every page would pass the check above.
    Page good = ResponsePage("good");
    EXPECT_TRUE(good.filter()->isEnabled());
}

// Opening judges offline; the button asks the model to go online and
// shows the tree judged afresh.
TEST(QtPage, CheckOnlineRefillsTheTree)
{
    const qvtest::response::TrustCorpusRoot trust;
    Page page = ResponsePage("good");
    auto& response = dynamic_cast<UI::COCSPResponsePropPageContent&>(page.model());
    EXPECT_FALSE(response.get_Online());
    ASSERT_TRUE(page.online()->isEnabled());
    page.filter()->setCurrentIndex(2);
    // QComboBox emits activated only for a user's choice; setCurrentIndex alone does not. The
    // signal is sent by hand, after the index is set, to play the user's part.
    emit page.filter()->activated(2);
    // click() does nothing on a disabled button, hence the ASSERT above. The checks below read the
    // result at once, with no event loop in between, so the work must be finished when click()
    // returns.
    page.online()->click();
    EXPECT_TRUE(response.get_Online());
    EXPECT_FALSE(page.online()->isEnabled());
    EXPECT_EQ(page.online()->text(), QString::fromUtf8("Проверено в сети"));
    EXPECT_GE(page.online()->width(), page.online()->sizeHint().width());
    // The filter chosen stays.
    EXPECT_EQ(page.model().filter, UI::PageFilter::Singles);
    ExpectTreeIsModel(page);
    EXPECT_NE(ItemWithIcon(page, FieldIcon::IconResponseGroupGood), nullptr);
}

// Controls are placed in dialog units of the page's font: a larger font
// makes a larger page, and no control leaves it.
TEST(QtPage, LayoutFollowsTheFont)
{
    Page page = ResponsePage("good");
    const QSize small = page.widget->sizeHint();
    QFont larger = page.widget->font();
    // pointSizeF() is -1 for a font set in pixels, so this relies on a size in points: 9 becomes
    // 13.5, for example.
    larger.setPointSizeF(larger.pointSizeF() * 1.5);
    page.widget->setFont(larger);
    const QSize large = page.widget->sizeHint();
    EXPECT_GT(large.width(), small.width());
    EXPECT_GT(large.height(), small.height());
    // sizeHint() only proposes a size; the page has to be given it before the children's positions
    // are compared with its rectangle.
    page.widget->resize(large);
    // Geometry is relative to the parent, so only direct children can be compared with the page's
    // own rectangle; the inner widgets of the tree or the combo box have other origins.
    for (QWidget* child : page.widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        SCOPED_TRACE(child->objectName().toStdString());
        EXPECT_TRUE(page.widget->rect().contains(child->geometry())) << child->geometry().x();
    }
    for (QPushButton* button : {page.copy(), page.viewCertificate(), page.online()})
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    EXPECT_FALSE(page.copy()->geometry().intersects(page.viewCertificate()->geometry()));
    EXPECT_FALSE(page.online()->geometry().intersects(page.filter()->geometry()));
}

TEST(QtPage, FilterChangesTheTree)
{
    Page page = ResponsePage("good");
    const int all = static_cast<int>(Items(page.tree()).size());
    for (int choice = 0; choice < 6; ++choice) {
        SCOPED_TRACE(choice);
        page.filter()->setCurrentIndex(choice);
        emit page.filter()->activated(choice);
        EXPECT_EQ(page.model().filter, static_cast<UI::PageFilter>(choice));
        ExpectTreeIsModel(page);
        EXPECT_TRUE(page.pane()->toPlainText().isEmpty());
        EXPECT_FALSE(page.viewCertificate()->isVisibleTo(page.widget));
    }
    page.filter()->setCurrentIndex(5);
    emit page.filter()->activated(5);
    const auto certificates = Items(page.tree());
    ASSERT_FALSE(certificates.empty());
    EXPECT_LT(static_cast<int>(certificates.size()), all);
    // ItemWithIcon returns the first match in tree order, so this holds for every item only if
    // there is a single one. With two certificates the second would be compared with the first and
    // fail.
    for (QTreeWidgetItem* item : certificates) EXPECT_EQ(item, ItemWithIcon(page, FieldIcon::IconCertificate));
}

TEST(QtPage, CertificateButtonFollowsTheSelection)
{
    Page page = ResponsePage("good");
    // ClickItem sends mouse events to rows at their laid-out positions, so the page must be on
    // screen first.
    Show(page);
    QTreeWidgetItem* certificate = ItemWithIcon(page, FieldIcon::IconCertificate);
    ASSERT_NE(certificate, nullptr);
    ClickItem(page.tree(), certificate);
    ASSERT_EQ(page.tree()->currentItem(), certificate);
    EXPECT_TRUE(page.viewCertificate()->isVisible());
    EXPECT_TRUE(page.viewCertificate()->isEnabled());
    EXPECT_EQ(page.pane()->toPlainText().toStdWString(), page.model().valuePane.text);
    EXPECT_FALSE(page.pane()->toPlainText().isEmpty());

    QTreeWidgetItem* signature = ItemWithIcon(page, FieldIcon::IconSignatureValid);
    // Which of the two icons the signature row has depends on how the response was judged, and
    // either will do.
    if (!signature) signature = ItemWithIcon(page, FieldIcon::IconSignatureInvalid);
    ASSERT_NE(signature, nullptr);
    ClickItem(page.tree(), signature);
    EXPECT_TRUE(page.viewCertificate()->isVisible());
    // The button stays in view for a signature row, but whether it can be pressed is the model's
    // decision, although no certificate row is selected.
    EXPECT_EQ(page.viewCertificate()->isEnabled(), page.model().viewCertificateButtonEnabled);
    EXPECT_EQ(page.model().currentCertificate, nullptr);

    ClickItem(page.tree(), page.tree()->topLevelItem(0));
    EXPECT_FALSE(page.viewCertificate()->isVisible());
    EXPECT_FALSE(page.pane()->toPlainText().isEmpty());

    // The program's own selection shows nothing.
    page.tree()->setCurrentItem(certificate);
    // The click before left a value in the pane, so empty text means that setCurrentItem cleared
    // it.
    EXPECT_TRUE(page.pane()->toPlainText().isEmpty());
}

TEST(QtPage, KeyboardSelectionShowsTheValue)
{
    Page page = RequestPage("good");
    Show(page);
    page.tree()->setFocus();
    ClickItem(page.tree(), page.tree()->topLevelItem(0));
    QTest::keyClick(page.tree(), Qt::Key_Down);
    ASSERT_NE(page.tree()->currentItem(), page.tree()->topLevelItem(0));
    EXPECT_FALSE(page.pane()->toPlainText().isEmpty());
    EXPECT_EQ(page.pane()->toPlainText().toStdWString(), page.model().valuePane.text);
}

TEST(QtPage, HexValuesShowInAFixedPitchFont)
{
    Page page = RequestPage("good");
    Show(page);
    bool sawFixed = false, sawDefault = false;
    for (QTreeWidgetItem* item : Items(page.tree())) {
        ClickItem(page.tree(), item);
        const bool fixed = page.model().valuePane.fixedPitch;
        EXPECT_EQ(page.pane()->property("fixedPitch").toBool(), fixed);
        // QFontInfo describes the font really found, not the one asked for. The check goes one way
        // only: on some systems the default font may be fixed-pitch too.
        if (fixed) {
            EXPECT_TRUE(QFontInfo(page.pane()->font()).fixedPitch()) << item->text(0).toStdString();
        }
        (fixed ? sawFixed : sawDefault) = true;
    }
    // Without these two the loop would also pass if every row were of the same kind.
    EXPECT_TRUE(sawFixed);
    EXPECT_TRUE(sawDefault);
}

TEST(QtPage, GroupRowsDoNotCollapse)
{
    for (const char* name : {"request", "response"}) {
        SCOPED_TRACE(name);
        Page page = std::string(name) == "request" ? RequestPage("multi") : ResponsePage("multi");
        Show(page);
        QTreeWidgetItem* group = nullptr;
        for (FieldIcon icon : {FieldIcon::IconRequestGroup, FieldIcon::IconResponseGroupGood,
                               FieldIcon::IconResponseGroupBad, FieldIcon::IconResponseGroupDoubtful})
            if (!group) group = ItemWithIcon(page, icon);
        ASSERT_NE(group, nullptr);
        ASSERT_GT(group->childCount(), 1);
        // Its items are on show, and stay so.
        auto itemsShown = [&] {
            // visualItemRect is empty for an item under a collapsed parent, so this asks the view
            // itself and not the expanded flag.
            for (int i = 0; i < group->childCount(); ++i)
                if (page.tree()->visualItemRect(group->child(i)).isEmpty()) return false;
            return true;
        };
        EXPECT_TRUE(itemsShown());
        ASSERT_TRUE(group->isExpanded());
        const auto row = static_cast<UI::RowHandle>(group->data(0, Qt::UserRole).toULongLong());
        EXPECT_FALSE(page.model().MayExpandOrCollapse(row));
        // Three ways to collapse follow: a call on the tree, the Left key and a call on the item.
        // Each has to leave the group open.
        page.tree()->collapseItem(group);
        EXPECT_TRUE(group->isExpanded());
        ClickItem(page.tree(), group);
        QTest::keyClick(page.tree(), Qt::Key_Left);
        EXPECT_TRUE(group->isExpanded());
        group->setExpanded(false);
        EXPECT_TRUE(group->isExpanded());
        EXPECT_TRUE(itemsShown());
    }
}

}  // namespace
}  // namespace qvtest::ui

namespace qvtest::ui {
namespace {

// A page whose filling breaks after its first row.
class BreakingPage final : public UI::CPropPageContent {
public:
    BreakingPage() : CPropPageContent(kEnglish) {}
    unsigned SaveFileTypesText() const override { return 238; }
    const wchar_t* SaveExtension() const override { return L".ors"; }
    Velkaro::CBlob SaveBytes() const override { return {}; }
    unsigned DefaultCaptionText() const override { return 220; }

protected:
    void FillGroups() override
    {
        UI::AddFieldRow(fieldTree, rowValues, 207, L"V1", UI::kNoRow, false, kEnglish);
        Velkaro::ThrowHResult(kBroken);
    }
    bool IsGroupIcon(FieldIcon) const override { return false; }
    Velkaro::PCCERT_CONTEXT SignerCertificate() const override { return nullptr; }
    unsigned SignerViewerTitle() const override { return 213; }
    unsigned SinglesFilterText() const override { return 270; }

public:
    static constexpr Velkaro::HRESULT kBroken = Velkaro::MakeHResult(0x80092004);
};

TEST(QtPage, AnErrorWhileFillingIsShownOncePerFilling)
{
    // The hook has to be in place before the widget is made, because its constructor already fills
    // the tree. Destruction runs backwards: the widget, then the model it was given, then the
    // hook.
    CatchMessageBoxes caught;
    BreakingPage model;
    UI::View::CPageWidget widget(model);
    ASSERT_EQ(caught.boxes.size(), 1u);
    EXPECT_EQ(caught.boxes[0].icon, UI::MessageBoxIcon::Error);
    EXPECT_EQ(caught.boxes[0].caption, UI::PageText(211, kEnglish));
    EXPECT_EQ(caught.boxes[0].text, Velkaro::GetErrorText(BreakingPage::kBroken, kEnglish));
    // The rows made before the error stay.
    auto* tree = widget.findChild<QTreeWidget*>("109");
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    auto* filter = widget.findChild<QComboBox*>("112");
    // A second filling breaks in the same way and adds a second box. The count below stays at 1
    // and not 2, so the rows of the first filling were cleared first.
    emit filter->activated(1);
    EXPECT_EQ(caught.boxes.size(), 2u);
    EXPECT_EQ(tree->topLevelItemCount(), 1);
}

}  // namespace
}  // namespace qvtest::ui
