/*
 * Turns a blob's bytes into upper-case hex text or writes them unchanged to a file, reporting I/O
 * failures as Win32 errors.
 */
#include <quorvex/msg/blob.h>
#include <quorvex/base/error.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Velkaro {

CStringProxy CBlob::writeToHexString(int flag) const
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    CStringProxy text;
    text.reserve(m_data.size() * (flag == 1 ? 3 : 2));
    for (size_t i = 0; i < m_data.size(); ++i) {
        // With flag 1 the bytes 0A FF give "0A FF"; any other flag gives "0AFF".
        if (flag == 1 && i != 0)
            text.push_back(' ');
        text.push_back(kDigits[m_data[i] >> 4]);
        text.push_back(kDigits[m_data[i] & 0x0F]);
    }
    return text;
}

void CBlob::writeToFile(const char* path) const
{
    if (path == nullptr)
        ThrowHResult(E_INVALIDARG);
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path, "wb"));
    if (!file)
        ThrowWin32Error(errno == ENOENT ? 3 /* ERROR_PATH_NOT_FOUND */ : ERROR_ACCESS_DENIED);
    if (!m_data.empty() && std::fwrite(m_data.data(), 1, m_data.size(), file.get()) != m_data.size())
        ThrowWin32Error(29 /* ERROR_WRITE_FAULT */);
    // Buffered bytes may not be written out until the close, so its failure counts as a write
    // fault. release() comes first so that Closer does not close the stream again.
    if (std::fclose(file.release()) != 0)
        ThrowWin32Error(29 /* ERROR_WRITE_FAULT */);
}

}  // namespace Velkaro
