// The 14 row icons of the field tree, drawn from the SVG sources compiled
// into the library (icons/*.svg, in the order of FieldIcon).
#pragma once

#include <quorvex/ui/PageModel.h>

#include <QIcon>

#include <array>

namespace Velkaro::PKI::OCSP::UI::View {

// The icon at 16 x 16 and 32 x 32 pixels (for screens at twice the
// density). A null icon when the source cannot be rendered.
QIcon FieldIconImage(FieldIcon icon);
// All of them, by FieldIcon; empty when any is missing.
std::array<QIcon, kFieldIconCount> FieldIconSet();

}  // namespace Velkaro::PKI::OCSP::UI::View
