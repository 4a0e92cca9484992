// The value of one hexadecimal digit, for every text that spells bytes or
// numbers in hexadecimal (percent-encoding, PKCS #11 URIs, hive values).
#pragma once

namespace Velkaro {

// 0 to 15 for '0'-'9', 'a'-'f', 'A'-'F' of any character type; -1 for any
// other character.
template <class Char>
constexpr int HexDigitValue(Char c) noexcept
{
    if (c >= Char('0') && c <= Char('9'))
        return static_cast<int>(c - Char('0'));
    if (c >= Char('a') && c <= Char('f'))
        return static_cast<int>(c - Char('a')) + 10;
    if (c >= Char('A') && c <= Char('F'))
        return static_cast<int>(c - Char('A')) + 10;
    return -1;
}

}  // namespace Velkaro
