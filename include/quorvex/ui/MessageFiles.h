// Message files: ".orq" (an OCSP request) and ".ors" (an OCSP response, or
// a bare basic response), as people pass them around.
//
// A file holds the DER of the message, or its Base64 text (plain, or
// between an armour header and footer line of dashes with any label), as
// 8-bit text, UTF-8 with or without its byte-order mark, or UTF-16 in
// either byte order with or without one. Reading recognises the form;
// writing gives DER or the Base64 layout below.
//
//     CBlob der;
//     HRESULT hr = UI::ReadMessageFile("answer.ors", der);
//     if (hr < 0) ... GetErrorText(hr) ...
#pragma once

#include <quorvex/base/wintypes.h>
#include <quorvex/msg/blob.h>

#include <cstddef>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace Velkaro::PKI::OCSP::UI {

// The most a message file (or standard input) may hold: the bound an HTTP
// answer's body has. A larger one is refused with kMessageFileTooLarge while
// it is read, before it is all in memory.
inline constexpr std::size_t kMaxMessageFileBytes = 4u << 20;
// HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE).
inline constexpr HRESULT kMessageFileTooLarge = MakeHResult(0x800700DF);

// The Base64 text of `bytes` as the save button writes it: lines of 76
// characters separated by CR LF, no line break after the last line, ASCII
// without byte-order mark, header or footer.
std::string MessageFileBase64(const CBlob& bytes);

// Recognises the content of a message file and gives the message's bytes.
// 0 on success; E_FAIL for an armour without footer, E_INVALIDARG for
// big-endian UTF-16 of odd length. Content that is not a message is not
// detected here: decoding the message fails afterwards.
HRESULT DecodeMessageFileContent(const BYTE* content, DWORD length, CBlob& message);

// Reads a message file (a path in UTF-8; "-" is standard input) and
// decodes its content. 0 on success; the Win32 error of the failure as
// HRESULT (a missing file: 0x80070002), kMessageFileTooLarge past
// kMaxMessageFileBytes, or what DecodeMessageFileContent gives.
HRESULT ReadMessageFile(const char* path, CBlob& message);

// The file types the save dialog offers for text number 237 (requests) or
// 238 (responses) and extension ".orq" or ".ors": description and pattern
// of each, DER first.
struct CMessageFileType {
    std::wstring description;
    std::wstring pattern;
};
std::vector<CMessageFileType> MessageFileTypes(unsigned textNumber, const wchar_t* extension,
                                               unsigned languageId = 0);

// Writes `bytes` to `path` as the chosen file type: 1 DER, any other the
// Base64 text. Blanks at both ends of the path are dropped. 0 on success,
// else the Win32 error as HRESULT (E_FAIL for a failure without one).
HRESULT WriteMessageFile(const std::wstring& path, int fileType, const CBlob& bytes);

}  // namespace Velkaro::PKI::OCSP::UI

#pragma GCC visibility pop
