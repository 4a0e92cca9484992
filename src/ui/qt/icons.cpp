/*
 * Draws the field icons from SVG resources into Qt icons. FieldIconSet asks FieldIconImage for
 * each icon in turn and gives back the whole set or nothing. Pixmaps are used, so the QApplication
 * must exist first.
 */
#include "icons.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace Velkaro::PKI::OCSP::UI::View {

namespace {

// The enum's value is the index here, so the order must follow FieldIcon.
constexpr std::array<const char*, kFieldIconCount> kSources{
    ":/quorvex/icons/00-property.svg",
    ":/quorvex/icons/01-extension.svg",
    ":/quorvex/icons/02-critical-extension.svg",
    ":/quorvex/icons/03-signature-valid.svg",
    ":/quorvex/icons/04-signature-invalid.svg",
    ":/quorvex/icons/05-certificate.svg",
    ":/quorvex/icons/06-request-group.svg",
    ":/quorvex/icons/07-request.svg",
    ":/quorvex/icons/08-response-good.svg",
    ":/quorvex/icons/09-response-bad.svg",
    ":/quorvex/icons/10-response-doubtful.svg",
    ":/quorvex/icons/11-response-group-doubtful.svg",
    ":/quorvex/icons/12-response-group-bad.svg",
    ":/quorvex/icons/13-response-group-good.svg",
};

}  // namespace

QIcon FieldIconImage(FieldIcon icon)
{
    const auto index = static_cast<std::size_t>(icon);
    if (index >= kSources.size()) return {};
    QSvgRenderer renderer(QString::fromLatin1(kSources[index]));
    if (!renderer.isValid()) return {};
    QIcon result;
    // Rendered per size rather than scaled, so that both stay sharp.
    for (int size : {16, 32}) {
        QPixmap pixmap(size, size);
        // A new pixmap's content is undefined; without this, the areas the drawing leaves open
        // would show garbage.
        pixmap.fill(::Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        result.addPixmap(pixmap, QIcon::Normal);
        // The same picture serves for selected rows, so Qt does not tint it.
        result.addPixmap(pixmap, QIcon::Selected);
    }
    return result;
}

std::array<QIcon, kFieldIconCount> FieldIconSet()
{
    std::array<QIcon, kFieldIconCount> icons;
    for (int i = 0; i < kFieldIconCount; ++i) {
        icons[i] = FieldIconImage(static_cast<FieldIcon>(i));
        // One missing icon empties the set, so testing a single entry for null tells whether it
        // can be used.
        if (icons[i].isNull()) return {};
    }
    return icons;
}

}  // namespace Velkaro::PKI::OCSP::UI::View
