// Walks arbitrary bytes as nested DER, reading every element with the typed
// readers that apply to its tag.
#include "base/der.h"

#include <quorvex/base/error.h>

namespace {

// Both levels of error handling matter here: a typed reader that refuses an element is caught
// inside the loop and the walk goes on, while a failing tag or element read ends the whole walk.
void Walk(Velkaro::DER::Reader r, int depth)
{
    using namespace Velkaro::DER;
    while (!r.empty()) {
        Tag tag = r.PeekTag();
        // Taken before ReadAny moves r on, so the typed reader starts at the same element and
        // cannot disturb the walk's position.
        Reader copy = r;
        Input tlv;
        Input contents = r.ReadAny(tag, &tlv);
        try {
            switch (tag) {
            case kInteger: copy.ReadIntegerBytes(); break;
            case kOid: copy.ReadOid(); break;
            case kGeneralizedTime: copy.ReadGeneralizedTime(); break;
            case kUtcTime: copy.ReadTime(); break;
            case kBitString: copy.ReadBitString(kBitString, nullptr); break;
            case kBoolean: copy.ReadBoolean(); break;
            default: break;
            }
        } catch (const Velkaro::CAtlException&) {
        }
        // Bounds the recursion: the outermost call has depth 0, so the deepest has 64.
        if ((tag & kConstructed) && depth < 64)
            Walk(Reader(contents), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        Walk(Velkaro::DER::Reader({data, size}), 0);
    } catch (const Velkaro::CAtlException&) {
    }
    return 0;
}
