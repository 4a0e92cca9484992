// Message files: the Base64 layout the save button writes, the recognition
// of what a ".orq" or ".ors" file holds, and reading and writing them.
#include <quorvex/ui/MessageFiles.h>

#include <quorvex/base/error.h>
#include <quorvex/ui/PageModel.h>

#include "base/utf.h"
#include "platform/crypt/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <random>
#include <string_view>

namespace Velkaro::PKI::OCSP::UI {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A group of 4 characters takes 3 bytes; the save button breaks lines after
// 19 groups.
constexpr std::size_t kGroupsPerLine = 19;

void AppendGroup(std::string& out, std::uint32_t bits, int characters)
{
    for (int i = 0; i < characters; ++i)
        out.push_back(kAlphabet[(bits >> (18 - 6 * i)) & 0x3F]);
}

// -1 for a character outside the alphabet.
int SextetOf(unsigned char c) noexcept
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Everything outside the alphabet is skipped, so line breaks of any kind and
// stray padding do not matter; a NUL where a group would begin is where the
// text of a fixed-size buffer ends.
CBlob DecodeBase64Body(std::string_view body)
{
    std::vector<BYTE> out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char ch : body) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0 && held == 0)
            break;
        const int sextet = SextetOf(c);
        if (sextet < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
        if (++held == 4) {
            out.push_back(static_cast<BYTE>(bits >> 16));
            out.push_back(static_cast<BYTE>(bits >> 8));
            out.push_back(static_cast<BYTE>(bits));
            bits = 0;
            held = 0;
        }
    }
    if (held == 2) {
        out.push_back(static_cast<BYTE>(bits >> 4));
    } else if (held == 3) {
        out.push_back(static_cast<BYTE>(bits >> 10));
        out.push_back(static_cast<BYTE>(bits >> 2));
    }
    return CBlob(std::move(out));
}

// Armoured text: a header line of dashes around a label, the Base64 lines,
// and a footer line that begins with a dash. The label is not read, so any
// "-----BEGIN X-----" passes.
HRESULT DecodeText(std::string_view text, CBlob& message)
{
    std::string_view body = text;
    if (!text.empty() && text[0] == '-') {
        std::size_t i = 0;
        while (i < text.size() && text[i] == '-')
            ++i;
        while (i < text.size() && text[i] != '-')
            ++i;
        while (i < text.size() && text[i] == '-')
            ++i;
        const std::size_t footer = text.find('-', i);
        if (footer == std::string_view::npos)
            return E_FAIL;
        body = text.substr(i, footer - i);
    }
    message = DecodeBase64Body(body);
    return S_OK;
}

// The ANSI code page is UTF-8 here: UTF-16 text becomes UTF-8, and a
// surrogate without its partner cannot be carried over.
HRESULT DecodeUtf16(const BYTE* p, std::size_t length, bool bigEndian, CBlob& message)
{
    if (bigEndian && length % 2 != 0)
        return E_INVALIDARG;
    std::u16string units(length / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const BYTE a = p[2 * i], b = p[2 * i + 1];
        units[i] = bigEndian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    }
    std::string narrow;
    try {
        narrow = ToUtf8(units, Utf::Strict);
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return DecodeText(narrow, message);
}

bool IsTextStart(BYTE c) noexcept { return c == 'M' || c == '-'; }

// Standard input, read in pieces and refused as soon as it holds more than
// a message file may, so that an endless stream is not read to its end.
HRESULT ReadStandardInput(std::vector<BYTE>& content)
{
    BYTE piece[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HResultFromWin32(Crypt::Win32ErrorOfErrno(errno));
        }
        if (n == 0)
            return S_OK;
        if (content.size() + static_cast<std::size_t>(n) > kMaxMessageFileBytes)
            return kMessageFileTooLarge;
        content.insert(content.end(), piece, piece + n);
    }
}

HRESULT LastErrnoResult() noexcept { return HResultFromWin32(Crypt::Win32ErrorOfErrno(errno)); }

bool WriteAll(int fd, const BYTE* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes next to the target and renames over it: whoever reads the file
// sees the old content or the new, never a part.
HRESULT ReplaceFile(const std::string& path, const std::string& content)
{
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = path + ".tmp" + std::to_string(random() % 1000000u);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // The file itself need not exist: ENOENT says a folder is missing.
        if (fd < 0 && errno == ENOENT)
            return HResultFromWin32(ERROR_PATH_NOT_FOUND);
        if (fd < 0 && errno != EEXIST)
            return LastErrnoResult();
    }
    if (fd < 0)
        return LastErrnoResult();
    HRESULT hr = S_OK;
    if (!WriteAll(fd, reinterpret_cast<const BYTE*>(content.data()), content.size()) || ::fsync(fd) != 0)
        hr = LastErrnoResult();
    if (::close(fd) != 0 && hr >= 0)
        hr = LastErrnoResult();
    if (hr >= 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        hr = LastErrnoResult();
    if (hr < 0)
        ::unlink(temporary.c_str());
    return hr;
}

}  // namespace

std::string MessageFileBase64(const CBlob& bytes)
{
    const BYTE* p = bytes.pbData();
    const std::size_t n = bytes.cbData();
    const std::size_t groups = n / 3;
    const std::size_t lines = 4 * groups / 76;
    std::string out;
    out.reserve(groups * 4 + (lines + 1) * 2 + 4);
    std::size_t next = 0;
    // Every line, the last (possibly empty) one too, gets its CR LF and the
    // last one written is taken back: when the whole groups fill their last
    // line exactly, that line keeps its line break.
    for (std::size_t line = 0; line <= lines; ++line) {
        const std::size_t count = line < lines ? kGroupsPerLine : (4 * groups % 76) / 4;
        for (std::size_t g = 0; g < count; ++g, ++next) {
            const BYTE* q = p + 3 * next;
            AppendGroup(out, (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2], 4);
        }
        out += "\r\n";
    }
    out.resize(out.size() - 2);
    const BYTE* rest = p + 3 * groups;
    if (n % 3 == 1) {
        AppendGroup(out, std::uint32_t{rest[0]} << 16, 2);
        out += "==";
    } else if (n % 3 == 2) {
        AppendGroup(out, (std::uint32_t{rest[0]} << 16) | (std::uint32_t{rest[1]} << 8), 3);
        out += "=";
    }
    return out;
}

// Text is told from DER by its first character: the Base64 of a SEQUENCE
// begins with "M", an armour with "-". A NUL beside it is the other half of
// a UTF-16 unit; a byte-order mark says the rest.
HRESULT DecodeMessageFileContent(const BYTE* c, DWORD n, CBlob& message)
{
    if (c == nullptr && n != 0)
        return E_POINTER;
    try {
        if (n > 1 && IsTextStart(c[0]) && c[1] == 0)
            return DecodeUtf16(c, n, false, message);
        if (n > 1 && c[0] == 0 && IsTextStart(c[1]))
            return DecodeUtf16(c, n, true, message);
        if (n > 0 && IsTextStart(c[0]))
            return DecodeText(std::string_view(reinterpret_cast<const char*>(c), n), message);
        if (n > 3 && c[0] == 0xEF && c[1] == 0xBB && c[2] == 0xBF)
            return DecodeText(std::string_view(reinterpret_cast<const char*>(c) + 3, n - 3), message);
        if (n > 2 && c[0] == 0xFF && c[1] == 0xFE)
            return DecodeUtf16(c + 2, n - 2, false, message);
        if (n > 2 && c[0] == 0xFE && c[1] == 0xFF)
            return DecodeUtf16(c + 2, n - 2, true, message);
        message.assign(c, n);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ReadMessageFile(const char* path, CBlob& message)
{
    if (path == nullptr)
        return E_POINTER;
    std::vector<BYTE> content;
    try {
        if (std::string_view(path) == "-") {
            const HRESULT hr = ReadStandardInput(content);
            if (hr < 0)
                return hr;
        } else {
            // Refuses a directory, a FIFO or a device, and a file past the
            // bound by its size or while it is read.
            content = Crypt::ReadWholeFile(path, kMaxMessageFileBytes);
        }
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return DecodeMessageFileContent(content.data(), static_cast<DWORD>(content.size()), message);
}

std::vector<CMessageFileType> MessageFileTypes(unsigned textNumber, const wchar_t* extension, unsigned languageId)
{
    const std::wstring_view ext = extension != nullptr ? extension : L"";
    std::wstring text;
    for (const wchar_t* p = PageText(textNumber, languageId); p != nullptr && *p != L'\0'; ++p) {
        if (*p == L'%')
            text += ext;
        else
            text.push_back(*p);
    }
    // Description and pattern lines alternate; an empty line ends the list.
    std::vector<std::wstring> items;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(L'\n', start);
        std::wstring item = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (item.empty())
            break;
        items.push_back(std::move(item));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    std::vector<CMessageFileType> types;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        types.push_back({items[i], items[i + 1]});
    return types;
}

HRESULT WriteMessageFile(const std::wstring& path, int fileType, const CBlob& bytes)
{
    try {
        std::size_t first = 0, last = path.size();
        while (first < last && std::iswspace(static_cast<wint_t>(path[first])))
            ++first;
        while (last > first && std::iswspace(static_cast<wint_t>(path[last - 1])))
            --last;
        if (first == last)
            return HResultFromWin32(ERROR_PATH_NOT_FOUND);
        const std::string name = ToUtf8(std::wstring_view(path).substr(first, last - first), Utf::Strict);
        const std::string content = fileType == 1
                                        ? std::string(reinterpret_cast<const char*>(bytes.pbData()), bytes.cbData())
                                        : MessageFileBase64(bytes);
        return ReplaceFile(name, content);
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Velkaro::PKI::OCSP::UI
