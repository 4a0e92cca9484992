// The certificate viewer the page's button opens.
#include "qt_support.h"

#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>

namespace qvtest::ui {
namespace {

// Items are taken depth first, so row i of one column and row i of another column of the same tree
// belong to the same item; the tests rely on this when they look a value up by its field's index.
QStringList Column(QTreeWidget* tree, int column)
{
    QStringList texts;
    for (QTreeWidgetItem* item : Items(tree)) texts << item->text(column);
    return texts;
}

TEST(QtViewer, CertificateRowOpensItsCertificate)
{
    // Held until the test ends, so that the chain is judged with the corpus's root trusted; the
    // other test has no such object and expects the issuer to be missing.
    const qvtest::response::TrustCorpusRoot trust;
    Page page = ResponsePage("good", kEnglish);
    Show(page);
    QTreeWidgetItem* certificate = ItemWithIcon(page, UI::FieldIcon::IconCertificate);
    ASSERT_NE(certificate, nullptr);
    ClickItem(page.tree(), certificate);
    // Read after the click, so that the expected thumbprint is that of the certificate the page
    // has selected.
    const std::string thumbprint =
        qvtest::response::Thumbprint(page.model().currentCertificate.get());
    QString title;
    QStringList fields, values, chain, statuses, onlineStatuses;
    // The inspecting lambda copies texts out of the viewer into locals, because WithModal closes
    // the window before the checks below run.
    WithModal([&] { page.viewCertificate()->click(); },
              [&](QWidget* viewer) {
                  title = viewer->windowTitle();
                  fields = Column(viewer->findChild<QTreeWidget*>("certificateFields"), 0);
                  values = Column(viewer->findChild<QTreeWidget*>("certificateFields"), 1);
                  chain = Column(viewer->findChild<QTreeWidget*>("certificateChain"), 0);
                  statuses = Column(viewer->findChild<QTreeWidget*>("certificateChain"), 1);
                  // Asked to, it fetches the chain's CRLs (served on loopback) and
                  // judges again.
                  auto* online = viewer->findChild<QPushButton*>("chainOnline");
                  // A failed assertion returns from this lambda only; the test goes on after
                  // WithModal with onlineStatuses still empty.
                  ASSERT_NE(online, nullptr);
                  online->click();
                  EXPECT_FALSE(online->isEnabled());
                  onlineStatuses = Column(viewer->findChild<QTreeWidget*>("certificateChain"), 1);
              });
    EXPECT_EQ(title, QStringLiteral("Certificate"));
    // An empty list would pass the loop below unnoticed, so the number of rows is compared first.
    EXPECT_EQ(onlineStatuses.size(), statuses.size());
    for (const QString& status : onlineStatuses) EXPECT_EQ(status, QStringLiteral("This certificate is valid"));
    for (const char* field : {"Subject", "Issuer", "Valid from", "Valid to", "Serial number", "Public key",
                              "SHA-1 thumbprint"})
        EXPECT_TRUE(fields.contains(QString::fromLatin1(field))) << field;
    // A copy, since remove changes the string in place; the viewer shows the thumbprint with
    // spaces and the helper gives it without.
    QString shown = values[fields.indexOf(QStringLiteral("SHA-1 thumbprint"))];
    EXPECT_EQ(shown.remove(QLatin1Char(' ')).toStdString(), thumbprint);
    EXPECT_TRUE(values[fields.indexOf(QStringLiteral("Public key"))].contains(QStringLiteral("bits")));
    // The responder's chain up to the corpus's root, which is trusted here.
    ASSERT_GE(chain.size(), 2);
    // Depth first from the root at the top, the last row is the certificate the viewer was opened
    // for and the first is the root.
    EXPECT_EQ(chain.back().toStdWString(), [&] {
        std::wstring name;
        UI::GetCertificateDisplayName(page.model().currentCertificate.get(), name);
        return name;
    }());
    EXPECT_EQ(statuses.front(), QStringLiteral("This certificate is valid"));
}

TEST(QtViewer, MissingIssuerIsSaid)
{
    Page page = ResponsePage("good", kRussian);
    Show(page);
    ClickItem(page.tree(), ItemWithIcon(page, UI::FieldIcon::IconCertificate));
    QStringList statuses, chain;
    WithModal([&] { page.viewCertificate()->click(); },
              [&](QWidget* viewer) {
                  statuses = Column(viewer->findChild<QTreeWidget*>("certificateChain"), 1);
                  chain = Column(viewer->findChild<QTreeWidget*>("certificateChain"), 0);
              });
    // front() needs a list that is not empty, so the test stops here otherwise.
    ASSERT_FALSE(statuses.isEmpty());
    // Without the corpus's engine its root is nowhere to be found; the
    // intermediate CA comes from the page's stores (--store), which the
    // viewer searches beside the message's own certificates.
    EXPECT_EQ(statuses.front(), QString::fromUtf8("Издатель сертификата не найден"));
    // Two rows: the intermediate CA on top and the responder's certificate below it. The missing
    // root gets no row of its own; its absence is told in the status of the top row.
    ASSERT_EQ(chain.size(), 2);
    EXPECT_TRUE(chain.front().contains(QStringLiteral("Intermediate"))) << chain.front().toStdString();
}

}  // namespace
}  // namespace qvtest::ui
