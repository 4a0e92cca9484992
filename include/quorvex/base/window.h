// The window types of the viewer's interface, as they stand on this
// platform. The pages are Qt 6 widgets (libquorvex-ui); these names let the
// core headers declare the viewer's entry points without any Qt header:
//   HWND            a QWidget* (the owner of a window; null: none)
//   HINSTANCE       an opaque pointer the shell handlers accept and ignore
//   HPROPSHEETPAGE  a property page made by get_PropPage, owned by the
//                   caller until it is given to a sheet (UI::ShowSheet),
//                   else destroyed with UI::DestroyPropSheetPage
//                   (quorvex/ui/Sheet.h)
#pragma once

class QWidget;

namespace Velkaro {

using HWND = ::QWidget*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HPROPSHEETPAGE__;
using HPROPSHEETPAGE = HPROPSHEETPAGE__*;

}  // namespace Velkaro
