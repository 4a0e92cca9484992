// The property page of a request or response as a Qt widget: the controls
// of the page template, drawn from a page model (quorvex/ui/PageModel.h)
// and telling it what the user does. The widget never decides what a row
// shows; it shows what the model holds after each reaction.
#pragma once

#include <quorvex/ui/PageModel.h>

#include <QIcon>
#include <QTreeWidget>
#include <QWidget>

#include <array>

class QComboBox;
class QLabel;
class QPushButton;
class QTextEdit;

namespace Velkaro::PKI::OCSP::UI::View {

// The field tree: tells selections made by the mouse or the keyboard from
// those the program makes.
class CFieldTreeWidget final : public QTreeWidget {
public:
    using QTreeWidget::QTreeWidget;
    bool UserInput() const noexcept { return m_userInput > 0; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_userInput = 0;
};

// The controls carry the template's ids as object names: "112" the filter,
// "109" the tree, "110" the value pane, "113" the certificate button, "111"
// the copy button; "showLabel" the filter's label and, on a response page,
// "checkOnline" the button that judges the responder with fetching allowed.
// Tree items hold their row handle in Qt::UserRole.
class CPageWidget final : public QWidget {
    Q_OBJECT
public:
    // Initialises the page (OnInitPage) and fills the tree. The model must
    // outlive the widget.
    explicit CPageWidget(CPropPageContent& page, QWidget* parent = nullptr);
    ~CPageWidget() override;

    CPropPageContent& Page() noexcept { return m_page; }
    // The size of the template (255 x 234 dialog units) in this font.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Pixels of `x` horizontal and `y` vertical dialog units in the
    // widget's font, as the platform's dialogs measure them.
    int DialogUnitsX(int x) const;
    int DialogUnitsY(int y) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void AfterFilling();
    void RebuildTree();
    void ShowModelState();
    void OnFilterChosen(int index);
    void OnCurrentItemChanged(QTreeWidgetItem* current);
    void OnExpandedOrCollapsed(QTreeWidgetItem* item, bool expanded);
    void OnViewCertificate();
    void OnCopyToFile();
    void OnCheckOnline();
    void LayOut();

    CPropPageContent& m_page;
    COCSPResponsePropPageContent* m_response = nullptr;
    std::array<QIcon, kFieldIconCount> m_icons;
    QLabel* m_label = nullptr;
    QComboBox* m_filter = nullptr;
    CFieldTreeWidget* m_tree = nullptr;
    QTextEdit* m_pane = nullptr;
    QPushButton* m_viewCertificate = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_online = nullptr;
    bool m_rebuilding = false;
};

}  // namespace Velkaro::PKI::OCSP::UI::View
