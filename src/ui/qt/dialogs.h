// The viewer's message boxes and its save dialog, each replaceable through
// the automation hooks of quorvex/ui/Sheet.h.
#pragma once

#include <quorvex/ui/PageModel.h>
#include <quorvex/ui/Sheet.h>

#include <string>

class QWidget;

namespace Velkaro::PKI::OCSP::UI::View {

void ShowMessageBox(QWidget* owner, MessageBoxIcon icon, const std::wstring& caption, const std::wstring& text);
// An error box: the error's text in `languageId`, the caption text
// `captionText` of the page's text table (211 on a page, 219 for the shell
// handlers).
void ShowErrorBox(QWidget* owner, HRESULT hr, unsigned captionText, unsigned languageId);

// The copy button: asks for a file and a type, writes the page's message
// as that type and says how it went. A cancelled dialog says nothing.
void SaveMessageFile(QWidget* owner, const CPropPageContent& page);

}  // namespace Velkaro::PKI::OCSP::UI::View
