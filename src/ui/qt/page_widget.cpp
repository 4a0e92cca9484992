/*
 * Shows a page model in a filter box, a field tree, a text pane and buttons, and passes what the
 * user does back to the model. A handler tells the model first and then copies the model's state
 * into the controls: a new filter refills the tree through AfterFilling, a new selection refreshes
 * only the rest through ShowModelState. Filling the controls fires their signals too, so
 * m_rebuilding and signal blockers keep the program's own changes from reaching the model as user
 * actions. LayOut places the controls by hand in dialog units, without a Qt layout.
 */
#include "page_widget.h"

#include "cert_viewer.h"
#include "dialogs.h"
#include "icons.h"
#include "ui_texts.h"

#include <quorvex/base/error.h>

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextEdit>

#include <algorithm>

namespace Velkaro::PKI::OCSP::UI::View {

namespace {

// The template, in dialog units.
constexpr int kPageWidth = 255;
constexpr int kPageHeight = 234;

// Reads back the handle that RebuildTree stored in the item; no item gives kNoRow.
RowHandle RowOf(const QTreeWidgetItem* item)
{
    return item ? static_cast<RowHandle>(item->data(0, ::Qt::UserRole).toULongLong()) : kNoRow;
}

}  // namespace

// The base class emits currentItemChanged while it handles the event, so UserInput() is true just
// for selections made inside this call. A count rather than a flag, so that a nested handler does
// not clear it for the outer one.
void CFieldTreeWidget::mousePressEvent(QMouseEvent* event)
{
    ++m_userInput;
    QTreeWidget::mousePressEvent(event);
    --m_userInput;
}

void CFieldTreeWidget::mouseReleaseEvent(QMouseEvent* event)
{
    ++m_userInput;
    QTreeWidget::mouseReleaseEvent(event);
    --m_userInput;
}

// Arrow keys and type-ahead move the current item inside the base call, so these moves count as
// the user's too.
void CFieldTreeWidget::keyPressEvent(QKeyEvent* event)
{
    ++m_userInput;
    QTreeWidget::keyPressEvent(event);
    --m_userInput;
}

// The cast gives null for a page that is not a response; m_response then stays null and m_online
// is never made, which the later `if (m_online)` tests rely on.
CPageWidget::CPageWidget(CPropPageContent& page, QWidget* parent)
    : QWidget(parent), m_page(page), m_response(dynamic_cast<COCSPResponsePropPageContent*>(&page))
{
    const unsigned language = m_page.Language();
    m_label = new QLabel(Text(UiText::ShowLabel, language), this);
    m_label->setObjectName(QStringLiteral("showLabel"));

    m_filter = new QComboBox(this);
    m_filter->setObjectName(QStringLiteral("112"));
    for (const std::wstring& choice : m_page.FilterChoiceTexts()) m_filter->addItem(QString::fromStdWString(choice));
    m_filter->setCurrentIndex(0);
    m_label->setBuddy(m_filter);

    m_tree = new CFieldTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("109"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setRootIsDecorated(true);
    m_tree->setUniformRowHeights(false);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setExpandsOnDoubleClick(true);
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

    m_pane = new QTextEdit(this);
    m_pane->setObjectName(QStringLiteral("110"));
    m_pane->setReadOnly(true);
    m_pane->setAcceptRichText(false);
    m_pane->setVerticalScrollBarPolicy(::Qt::ScrollBarAlwaysOn);
    m_pane->setProperty("fixedPitch", false);

    m_viewCertificate = new QPushButton(Text(UiText::ViewCertificate, language), this);
    m_viewCertificate->setObjectName(QStringLiteral("113"));
    m_viewCertificate->setAutoDefault(false);
    m_viewCertificate->hide();

    m_copy = new QPushButton(Text(UiText::CopyToFile, language), this);
    m_copy->setObjectName(QStringLiteral("111"));
    m_copy->setAutoDefault(false);

    if (m_response) {
        m_online = new QPushButton(Text(UiText::CheckOnline, language), this);
        m_online->setObjectName(QStringLiteral("checkOnline"));
        m_online->setAutoDefault(false);
        connect(m_online, &QPushButton::clicked, this, &CPageWidget::OnCheckOnline);
    }

    // QComboBox emits activated only for the user's choice, not for setCurrentIndex, so
    // ShowModelState cannot start a refill.
    connect(m_filter, &QComboBox::activated, this, &CPageWidget::OnFilterChosen);
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnCurrentItemChanged(current); });
    connect(m_tree, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* item) { OnExpandedOrCollapsed(item, false); });
    connect(m_tree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { OnExpandedOrCollapsed(item, true); });
    connect(m_viewCertificate, &QPushButton::clicked, this, &CPageWidget::OnViewCertificate);
    connect(m_copy, &QPushButton::clicked, this, &CPageWidget::OnCopyToFile);

    // Without its icons the page shows no rows at all rather than rows whose
    // verdicts cannot be told apart.
    m_icons = FieldIconSet();
    // One icon stands for the whole set, since FieldIconSet returns all of them or none.
    if (!m_icons[0].isNull()) {
        m_page.OnInitPage();
        AfterFilling();
    }
    LayOut();
}

CPageWidget::~CPageWidget() = default;

int CPageWidget::DialogUnitsX(int x) const
{
    // The platform's base unit: the mean width of the Latin letters,
    // rounded, from the dialog's font.
    const QFontMetrics metrics(font());
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string has 52 letters, so dividing by 26 gives twice the mean width; adding 1 and
    // halving rounds it. 364 pixels give 14, then 7.
    const int base = (letters / 26 + 1) / 2;
    // Four units make one base width, and the 2 rounds to the nearest pixel: at base 7, 255 units
    // are (1785 + 2) / 4 = 446 pixels.
    return (x * base + 2) / 4;
}

int CPageWidget::DialogUnitsY(int y) const
{
    const int base = QFontMetrics(font()).height();
    // Eight units make one font height: at 16 pixels, 234 units are (3744 + 4) / 8 = 468.
    return (y * base + 4) / 8;
}

QSize CPageWidget::sizeHint() const
{
    return minimumSizeHint();
}

QSize CPageWidget::minimumSizeHint() const
{
    // Wider where a text needs more room than the template gives it.
    const int buttons = DialogUnitsX(8) + std::max(DialogUnitsX(86), m_viewCertificate->sizeHint().width()) +
                        DialogUnitsX(12) + std::max(DialogUnitsX(83), m_copy->sizeHint().width()) + DialogUnitsX(6);
    // `buttons` is the bottom row from left to right: margin, certificate button, gap, copy
    // button, margin. The certificate button counts even while hidden, so its appearance needs no
    // wider page.
    return {std::max(DialogUnitsX(kPageWidth), buttons), DialogUnitsY(kPageHeight)};
}

void CPageWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Dialog units come from the font and size hints from the style, so either change makes the
    // old positions wrong.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) LayOut();
}

void CPageWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayOut();
}

void CPageWidget::LayOut()
{
    auto x = [this](int du) { return DialogUnitsX(du); };
    auto y = [this](int du) { return DialogUnitsY(du); };
    // What the page has beyond the template goes to the tree and the pane.
    const int extraWidth = std::max(0, width() - x(kPageWidth));
    // Clamped at 0: a page smaller than the template keeps the template's positions and is cut off
    // at the edge.
    const int extraHeight = std::max(0, height() - y(kPageHeight));

    const int comboHeight = m_filter->sizeHint().height();
    const int labelWidth = std::max(x(36), m_label->sizeHint().width());
    m_label->setGeometry(x(5), y(8), labelWidth, comboHeight);
    const int comboX = std::max(x(46), x(5) + labelWidth + x(4));
    // The right edge stays at 176 units: a label that pushes the box 10 units to the right takes
    // 10 from its width.
    int comboWidth = x(130) - (comboX - x(46));
    if (m_online) {
        const int onlineWidth = std::max(x(68), m_online->sizeHint().width());
        const int onlineRight = x(248) + extraWidth;
        m_online->setGeometry(onlineRight - onlineWidth, y(8), onlineWidth, comboHeight);
        comboWidth = std::min(comboWidth, onlineRight - onlineWidth - x(4) - comboX);
    }
    m_filter->setGeometry(comboX, y(8), std::max(comboWidth, x(60)), comboHeight);

    const int treeTop = std::max(y(29), y(8) + comboHeight + y(4));
    // A tall filter box moves the top down but not the bottom, which stays at 126 units plus half
    // the extra height, clear of the pane at 135.
    const int treeHeight = y(97) - (treeTop - y(29)) + extraHeight / 2;
    m_tree->setGeometry(x(6), treeTop, x(242) + extraWidth, treeHeight);
    // The pane takes what the tree left, so no odd pixel is lost: of 41 extra, the tree gets 20
    // and the pane 21.
    m_pane->setGeometry(x(6), y(135) + extraHeight / 2, x(242) + extraWidth, y(75) + extraHeight - extraHeight / 2);

    // The buttons keep their bottom edge; a text wider than the template's
    // button widens it, the copy button towards the left.
    const int bottom = y(230) + extraHeight;
    const int buttonHeight = std::max(y(14), m_copy->sizeHint().height());
    const int viewWidth = std::max(x(86), m_viewCertificate->sizeHint().width());
    m_viewCertificate->setGeometry(x(8), bottom - buttonHeight, viewWidth, buttonHeight);
    const int copyWidth = std::max(x(83), m_copy->sizeHint().width());
    m_copy->setGeometry(x(249) + extraWidth - copyWidth, bottom - buttonHeight, copyWidth, buttonHeight);
}

void CPageWidget::AfterFilling()
{
    RebuildTree();
    ShowModelState();
    // Comes last, so that the page already shows the model's state when the box appears.
    if (m_page.fillError != 0) ShowErrorBox(this, m_page.fillError, 211, m_page.Language());
}

void CPageWidget::RebuildTree()
{
    // clear() and setExpanded() below emit the signals the page listens to; while this is set,
    // those handlers return without telling the model.
    m_rebuilding = true;
    m_tree->clear();
    const CFieldTree& rows = m_page.fieldTree;
    auto add = [&](auto&& self, RowHandle handle, QTreeWidgetItem* parent) -> void {
        const CFieldRow& row = rows.Row(handle);
        // Made with its parent, the item is in the tree at once; setExpanded() has no effect on an
        // item outside a tree.
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
        item->setText(0, QString::fromStdWString(row.text));
        const auto icon = static_cast<std::size_t>(row.icon);
        if (icon < m_icons.size()) item->setIcon(0, m_icons[icon]);
        // What the icon says, for those who cannot see it or tell it apart.
        const QString meaning = QString::fromStdWString(FieldIconMeaning(row.icon, m_page.Language()));
        item->setData(0, ::Qt::AccessibleDescriptionRole, meaning);
        item->setToolTip(0, meaning);
        item->setData(0, ::Qt::UserRole, QVariant::fromValue<qulonglong>(handle));
        for (RowHandle child : row.children) self(self, child, item);
        item->setExpanded(row.expanded);
    };
    for (RowHandle top : rows.TopLevelRows()) add(add, top, nullptr);
    m_rebuilding = false;
}

void CPageWidget::ShowModelState()
{
    m_filter->setEnabled(m_page.filterComboEnabled);
    {
        // The model's filter wins over what the box shows; blocked so that setting it is not
        // announced as a change.
        const QSignalBlocker blocker(m_filter);
        m_filter->setCurrentIndex(static_cast<int>(m_page.filter));
    }
    m_viewCertificate->setVisible(m_page.viewCertificateButtonVisible);
    m_viewCertificate->setEnabled(m_page.viewCertificateButtonEnabled);
    const CValuePane& pane = m_page.valuePane;
    m_pane->setFont(pane.fixedPitch ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : font());
    m_pane->setProperty("fixedPitch", pane.fixedPitch);
    m_pane->setPlainText(QString::fromStdWString(pane.text));
    if (m_online) {
        const bool online = m_response->get_Online();
        m_online->setEnabled(!online);
        m_online->setText(Text(online ? UiText::OnlineChecked : UiText::CheckOnline, m_page.Language()));
        // The new text may have another width, which moves the button and the filter box beside
        // it.
        LayOut();
    }
}

void CPageWidget::OnFilterChosen(int index)
{
    // Keeps an index such as -1 from being cast to a PageFilter that does not exist.
    if (index < 0 || index >= static_cast<int>(kPageFilterCount)) return;
    m_page.OnFilterChanged(static_cast<PageFilter>(index));
    AfterFilling();
}

void CPageWidget::OnCurrentItemChanged(QTreeWidgetItem* current)
{
    // `current` is null when the tree loses its current item, as on clear(); the model is not told
    // of that.
    if (m_rebuilding || !current) return;
    m_page.OnSelectionChanged(RowOf(current), m_tree->UserInput());
    ShowModelState();
}

void CPageWidget::OnExpandedOrCollapsed(QTreeWidgetItem* item, bool expanded)
{
    if (m_rebuilding || !item) return;
    // Qt signals after the item has already changed, so a refusal has to undo it: a refused
    // collapse arrives with `expanded` false and is expanded again below.
    if (m_page.MayExpandOrCollapse(RowOf(item))) return;
    // Without the blocker the undo would emit the opposite signal and enter this handler again.
    const QSignalBlocker blocker(m_tree);
    item->setExpanded(!expanded);
}

void CPageWidget::OnViewCertificate()
{
    // `view` is declared before the dialog and so outlives it, with the certificate and store it
    // holds.
    const CCertificateToView view = m_page.OnViewCertificate();
    if (!view.certificate) return;
    // The viewer's failures are its own: the page goes on as it was.
    try {
        CCertificateDialog dialog(view.certificate, QString::fromStdWString(view.title), view.checkRevocation,
                                  m_page.Language(), m_viewCertificate, view.additionalStore);
        dialog.exec();
    } catch (...) {
    }
}

void CPageWidget::OnCopyToFile()
{
    SaveMessageFile(m_copy, m_page);
}

void CPageWidget::OnCheckOnline()
{
    // Set before the refill, so that the same filter applied again fills the rows with the online
    // setting in force. m_response needs no test: the button exists only when it is set.
    m_response->put_Online(true);
    m_page.OnFilterChanged(m_page.filter);
    AfterFilling();
}

}  // namespace Velkaro::PKI::OCSP::UI::View
