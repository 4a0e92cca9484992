#include "policy/RegistryValuesEnum.h"

#include <quorvex/base/error.h>

#include <memory>
#include <new>

namespace Velkaro::ATL2 {

namespace {

// Small buffers stay on the stack; a key with longer names or data gets
// heap buffers of exactly the sizes it reports.
constexpr DWORD kStackNameChars = 1024;
constexpr DWORD kStackDataBytes = 4096;

}  // namespace

void CRegistryValuesEnum::Enumerate(HKEY key)
{
    DWORD count = 0, maxName = 0, maxData = 0;
    ThrowIfStatus(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                   &maxData, nullptr, nullptr));
    if (!OnBegin(count) || count == 0)
        return;

    wchar_t stackName[kStackNameChars];
    BYTE stackData[kStackDataBytes];
    std::unique_ptr<wchar_t[]> heapName;
    std::unique_ptr<BYTE[]> heapData;
    const DWORD nameChars = maxName + 1;
    wchar_t* name = stackName;
    BYTE* data = stackData;
    try {
        if (nameChars > kStackNameChars) {
            heapName.reset(new wchar_t[nameChars]);
            name = heapName.get();
        }
        if (maxData > kStackDataBytes) {
            heapData.reset(new BYTE[maxData]);
            data = heapData.get();
        }
    } catch (const std::bad_alloc&) {
        ThrowHResult(E_OUTOFMEMORY);
    }

    for (DWORD index = 0; index < count; ++index) {
        DWORD nameLength = nameChars;
        DWORD dataLength = maxData;
        DWORD type = REG_NONE;
        ThrowIfStatus(RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &dataLength));
        name[nameLength < nameChars ? nameLength : nameChars - 1] = L'\0';
        if (!OnValue(index, name, nameLength, type, data, dataLength))
            break;
    }
    OnEnd();
}

}  // namespace Velkaro::ATL2
