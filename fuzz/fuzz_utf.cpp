// The UTF converters over arbitrary bytes: replacement never fails, strict
// mode fails exactly when replacement changed something, and what one
// converter produces the others take back unchanged.
#include "base/utf.h"

#include <quorvex/base/error.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view utf8(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = ToWide(utf8);
    const std::string back = ToUtf8(wide);
    bool strictOk = true;
    try {
        (void)ToWide(utf8, Utf::Strict);
    } catch (const CAtlException&) {
        strictOk = false;
    }
    // Well-formed input round-trips byte for byte; ill-formed input fails
    // strict mode.
    if (strictOk != (back == utf8))
        std::abort();
    if (ToWide(ToUtf16(wide)) != wide || ToWide(std::u16string_view(ToUtf16(utf8))) != wide)
        std::abort();
    if (ToWide(back) != wide)
        std::abort();

    // The same bytes as UTF-16 code units.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const std::wstring fromUnits = ToWide(std::u16string_view(units));
    if (ToWide(ToUtf8(std::u16string_view(units))) != fromUnits)
        std::abort();

    char line[64];
    const std::size_t n = EncodeUtf8(wide, line, sizeof line);
    if (n > sizeof line || ToUtf8(wide).compare(0, n, line, n) != 0)
        std::abort();
    return 0;
}
