/*
 * Shows message boxes and runs the save dialog, handing either over to a replacement when a host
 * has set one. The setters store the replacements in two function-level statics, and the functions
 * in View look there on each call. Saving goes from the dialog's choice of path and type to
 * writing the file, and ends in a box that reports success or the error.
 */
#include "dialogs.h"

#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include <utility>

namespace Velkaro::PKI::OCSP::UI {

namespace {

// The hosts' replacements; only the QApplication's thread reads or sets them.
MessageBoxHook& MessageBoxReplacement()
{
    // Built on first use, so a hook can be set even while other statics are still being
    // initialised.
    static MessageBoxHook hook;
    return hook;
}

SaveFileDialogHook& SaveDialogReplacement()
{
    static SaveFileDialogHook hook;
    return hook;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook)
{
    // An empty hook brings the built-in box back, since ShowMessageBox tests it before each use.
    MessageBoxReplacement() = std::move(hook);
}

void SetSaveFileDialogHook(SaveFileDialogHook hook)
{
    SaveDialogReplacement() = std::move(hook);
}

namespace View {

namespace {

bool RunSaveDialog(QWidget* owner, const std::vector<CMessageFileType>& types, const std::wstring& defaultSuffix,
                   CSaveFileChoice& choice)
{
    QStringList filters;
    for (const CMessageFileType& type : types) {
        QString filter = QString::fromStdWString(type.description);
        // Qt reads the patterns from the parentheses of a filter.
        if (!filter.contains(QLatin1Char('(')))
            filter += QStringLiteral(" (") + QString::fromStdWString(type.pattern) + QLatin1Char(')');
        filters << filter;
    }
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty()) dialog.selectNameFilter(filters.front());
    dialog.setDefaultSuffix(QString::fromStdWString(defaultSuffix));
    // A cancelled dialog returns before the choice is touched.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    choice.path = dialog.selectedFiles().front().toStdWString();
    // File types count from 1 while the filter list counts from 0, so the second filter gives 2. A
    // filter that is not found gives -1 + 1 = 0, which the next line turns into the first type.
    choice.fileType = static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1;
    if (choice.fileType < 1) choice.fileType = 1;
    return true;
}

}  // namespace

void ShowMessageBox(QWidget* owner, MessageBoxIcon icon, const std::wstring& caption, const std::wstring& text)
{
    if (const MessageBoxHook& hook = MessageBoxReplacement()) {
        hook(owner, icon, caption, text);
        return;
    }
    const QString title = QString::fromStdWString(caption);
    const QString body = QString::fromStdWString(text);
    if (icon == MessageBoxIcon::Error)
        QMessageBox::critical(owner, title, body);
    else
        QMessageBox::information(owner, title, body);
}

void ShowErrorBox(QWidget* owner, HRESULT hr, unsigned captionText, unsigned languageId)
{
    ShowMessageBox(owner, MessageBoxIcon::Error, PageText(captionText, languageId), GetErrorText(hr, languageId));
}

void SaveMessageFile(QWidget* owner, const CPropPageContent& page)
{
    const unsigned language = page.Language();
    // Drops the leading dot, so ".abc" gives "abc". The extension must have at least one
    // character, as substr(1) throws on an empty string.
    const std::wstring suffix = std::wstring(page.SaveExtension()).substr(1);
    const std::vector<CMessageFileType> types = MessageFileTypes(page.SaveFileTypesText(), page.SaveExtension(), language);
    CSaveFileChoice choice;
    const SaveFileDialogHook& hook = SaveDialogReplacement();
    // The hook and the built-in dialog share one contract: fill in the choice and return true, or
    // return false to end without a message.
    if (!(hook ? hook(owner, types, suffix, choice) : RunSaveDialog(owner, types, suffix, choice))) return;
    HRESULT hr;
    // An exception from getting the bytes or writing them becomes an error code here, so it is
    // shown in a box and does not escape into Qt's event loop.
    try {
        hr = WriteMessageFile(choice.path, choice.fileType, page.SaveBytes());
    } catch (...) {
        hr = HResultFromCurrentException();
    }
    if (hr >= 0)
        ShowMessageBox(owner, MessageBoxIcon::Information, PageText(219, language), PageText(210, language));
    else
        ShowErrorBox(owner, hr, 211, language);
}

}  // namespace View

}  // namespace Velkaro::PKI::OCSP::UI
