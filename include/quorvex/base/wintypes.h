// Basic types and result codes of the platform layer.
//
// The library speaks the vocabulary of the Windows certificate and HTTP
// services it was designed around (HRESULT, DWORD, FILETIME, certificate
// contexts), so that code written against it reads the same on every
// platform. All of it lives in namespace Velkaro; nothing is put into the
// global namespace.
#pragma once

#include <cstdint>

namespace Velkaro {

using HRESULT = std::int32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = int;
using ALG_ID = std::uint32_t;

// Many C headers define TRUE and FALSE as macros; where one did, its value
// (1 and 0 everywhere) stands in for these constants.
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif

// A point in time as 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// A civil date and time, as FileTimeToSystemTime gives it.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;        // 1..31
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

constexpr HRESULT MakeHResult(std::uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT CRYPT_E_EXISTS = MakeHResult(0x80092005);
inline constexpr HRESULT NTE_BAD_UID = MakeHResult(0x80090001);
inline constexpr HRESULT NTE_BAD_FLAGS = MakeHResult(0x80090009);
inline constexpr HRESULT NTE_BAD_KEYSET = MakeHResult(0x80090016);
inline constexpr HRESULT NTE_BAD_PROV_TYPE = MakeHResult(0x80090014);
inline constexpr HRESULT NTE_FAIL = MakeHResult(0x80090020);
inline constexpr HRESULT XACT_E_WRONGSTATE = MakeHResult(0x8004D011);
inline constexpr HRESULT OLE_E_BLANK = MakeHResult(0x80040007);
inline constexpr HRESULT CRYPT_E_INVALID_INDEX = MakeHResult(0x80091008);
inline constexpr HRESULT CRYPT_E_NOT_FOUND = MakeHResult(0x80092004);
inline constexpr HRESULT CRYPT_E_SIGNER_NOT_FOUND = MakeHResult(0x8009100E);
inline constexpr HRESULT CRYPT_E_ASN1_BADTAG = MakeHResult(0x8009310B);
inline constexpr HRESULT CRYPT_E_ASN1_CORRUPT = MakeHResult(0x80093103);
inline constexpr HRESULT CRYPT_E_ASN1_EOD = MakeHResult(0x80093102);
inline constexpr HRESULT CRYPT_E_ASN1_LARGE = MakeHResult(0x80093104);
inline constexpr HRESULT CRYPT_E_ASN1_BADARGS = MakeHResult(0x80093109);
inline constexpr HRESULT CRYPT_E_ASN1_ERROR = MakeHResult(0x80093100);
inline constexpr HRESULT CRYPT_E_ASN1_INTERNAL = MakeHResult(0x80093101);
inline constexpr HRESULT CRYPT_E_UNKNOWN_ALGO = MakeHResult(0x80091002);
inline constexpr HRESULT NTE_BAD_ALGID = MakeHResult(0x80090008);
inline constexpr HRESULT NTE_BAD_SIGNATURE = MakeHResult(0x80090006);
inline constexpr HRESULT NTE_BAD_KEY = MakeHResult(0x80090003);
inline constexpr HRESULT NTE_BAD_LEN = MakeHResult(0x80090004);
inline constexpr HRESULT NTE_NO_KEY = MakeHResult(0x8009000D);
inline constexpr HRESULT TRUST_E_CERT_SIGNATURE = MakeHResult(0x80096004);
inline constexpr HRESULT CERT_E_UNTRUSTEDROOT = MakeHResult(0x800B0109);
inline constexpr HRESULT CERT_E_CHAINING = MakeHResult(0x800B010A);
inline constexpr HRESULT CERT_E_EXPIRED = MakeHResult(0x800B0101);
inline constexpr HRESULT CRYPT_E_REVOKED = MakeHResult(0x80092010);
inline constexpr HRESULT CRYPT_E_NO_REVOCATION_CHECK = MakeHResult(0x80092012);
inline constexpr HRESULT CERT_E_CRITICAL = MakeHResult(0x800B0105);
inline constexpr HRESULT CERT_E_WRONG_USAGE = MakeHResult(0x800B0110);
inline constexpr HRESULT TRUST_E_FAIL = MakeHResult(0x800B010B);

// Win32 error numbers the system uses.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_DATA = 13;
inline constexpr LONG ERROR_HANDLE_EOF = 38;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr LONG ERROR_OBJECT_ALREADY_EXISTS = 5010;

}  // namespace Velkaro
