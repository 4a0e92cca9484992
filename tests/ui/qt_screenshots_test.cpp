// Pictures of the sheet for the documentation: a request, a good response,
// a revoked one and one whose responder is not trusted, in Russian and in
// English. `cmake --build --preset release --target screenshots` writes
// them to docs/screenshots/; as a test they go to a temporary folder and
// are only checked to be pictures of the sheet's size.
#include "qt_support.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "icons.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qvtest::ui {
namespace {

struct Shot {
    const char* file;
    bool request;
    const char* message;
    bool trusted;
    UI::FieldIcon select;  // the row whose value the pane shows
};

const Shot kShots[] = {
    {"request", true, "multi", false, UI::FieldIcon::IconRequest},
    {"response-good", false, "good", true, UI::FieldIcon::IconResponseGood},
    {"response-revoked", false, "revoked", true, UI::FieldIcon::IconResponseBad},
    {"response-untrusted", false, "good", false, UI::FieldIcon::IconSignatureInvalid},
};

TEST(QtScreenshots, SheetsInBothLanguages)
{
    std::optional<TempDir> temporary;
    std::filesystem::path folder;
    if (const char* out = std::getenv("QUORVEX_SCREENSHOTS_DIR")) {
        folder = out;
        std::filesystem::create_directories(folder);
    } else {
        temporary.emplace();
        folder = temporary->path();
    }
    const auto& corpus = qvtest::response::Corpus::Get();
    for (const Shot& shot : kShots) {
        for (const auto& [language, suffix] : {std::pair{kRussian, "ru"}, std::pair{kEnglish, "en"}}) {
            SCOPED_TRACE(std::string(shot.file) + "-" + suffix);
            std::optional<qvtest::response::TrustCorpusRoot> trust;
            if (shot.trusted) trust.emplace();
            const Bytes der = shot.request ? corpus.Request(shot.message) : corpus.Response(shot.message);
            const Velkaro::CBlob bytes(der.data(), static_cast<Velkaro::DWORD>(der.size()));
            const Velkaro::UniqueCertStore cas = corpus.CaStore();
            Velkaro::HPROPSHEETPAGE handle = shot.request ? UI::CreateRequestPropPage(bytes, language)
                                                          : UI::CreateResponsePropPage(bytes, {cas.get()}, language);
            const std::filesystem::path file = folder / (std::string(shot.file) + "-" + suffix + ".png");
            QSize pictured;
            WithModal([&] { UI::ShowSheet(nullptr, nullptr, handle); },
                      [&](QWidget* sheet) {
                          auto* widget = sheet->findChild<UI::View::CPageWidget*>();
                          ASSERT_NE(widget, nullptr);
                          Page page;
                          page.widget = widget;
                          // The trusted ones are judged with their CRLs fetched (from loopback).
                          if (shot.trusted && page.online()) page.online()->click();
                          QTreeWidgetItem* item = ItemWithIcon(page, shot.select);
                          if (!item) item = ItemWithIcon(page, UI::FieldIcon::IconSignatureValid);
                          ASSERT_NE(item, nullptr);
                          // A single item's first field (its status, its hash algorithm) tells most.
                          if (item->childCount() > 0) {
                              item->setExpanded(true);
                              item = item->child(0);
                          }
                          ClickItem(page.tree(), item);
                          QApplication::processEvents();
                          const QPixmap picture = sheet->grab();
                          pictured = picture.size();
                          ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
                      });
            const QImage saved(QString::fromStdString(file.string()));
            ASSERT_FALSE(saved.isNull());
            EXPECT_EQ(saved.size(), pictured);
            EXPECT_GT(saved.width(), 300);
        }
    }
}

// The 14 icons in their order, at 16 and at 32 pixels, on a light and on
// the selection's background.
TEST(QtScreenshots, IconSheet)
{
    std::optional<TempDir> temporary;
    std::filesystem::path folder;
    if (const char* out = std::getenv("QUORVEX_SCREENSHOTS_DIR")) {
        folder = out;
    } else {
        temporary.emplace();
        folder = temporary->path();
    }
    const int cell = 40;
    QPixmap sheet(cell * UI::kFieldIconCount, cell * 3);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.fillRect(0, cell * 2, sheet.width(), cell, QColor(0x30, 0x8c, 0xc6));
    for (int i = 0; i < UI::kFieldIconCount; ++i) {
        const QIcon icon = UI::View::FieldIconImage(static_cast<UI::FieldIcon>(i));
        ASSERT_FALSE(icon.isNull()) << i;
        painter.drawPixmap(i * cell + 12, 12, icon.pixmap(16, 16));
        painter.drawPixmap(i * cell + 4, cell + 4, icon.pixmap(32, 32));
        painter.drawPixmap(i * cell + 12, cell * 2 + 12, icon.pixmap(16, 16));
    }
    painter.end();
    const std::filesystem::path file = folder / "icons.png";
    ASSERT_TRUE(sheet.save(QString::fromStdString(file.string()), "PNG"));
}

}  // namespace
}  // namespace qvtest::ui
