// A walk over the values of one open registry key.
#pragma once

#include "platform/registry/registry.h"

namespace Velkaro::ATL2 {

// Hands each value of a key to the derived class. Names and data are only
// valid during the call that hands them.
class CRegistryValuesEnum {
public:
    virtual ~CRegistryValuesEnum() = default;

    // Walks the values of `key` in their order. Registry failures, including
    // a value added or removed meanwhile, are thrown as HResultFromWin32;
    // buffers that cannot be allocated as E_OUTOFMEMORY.
    void Enumerate(HKEY key);

protected:
    // The number of values; false ends the walk before the first one.
    virtual bool OnBegin(DWORD count) = 0;
    // One value; false ends the walk.
    virtual bool OnValue(DWORD index, const wchar_t* name, DWORD nameLength, DWORD type, const BYTE* data,
                         DWORD dataLength) = 0;
    // After the last value handed.
    virtual void OnEnd() = 0;
};

}  // namespace Velkaro::ATL2
