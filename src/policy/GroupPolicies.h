// The group-policy value kinds: a string, a number, a flag and a list.
//
// Each loads itself from the policy key of the machine hive and of the user
// hive with one precedence rule: the machine's value wins, the user's is
// read only when the machine has none. A value that exists but cannot be
// used (wrong type, wrong size) is an error that ends the whole policy load,
// never a silent fall-back to the user's value or to the default.
#pragma once

#include "platform/registry/registry.h"
#include "policy/RegistryValuesEnum.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace Velkaro::PKI {

// Where a loaded value came from (shown by the command-line tool).
enum class GPSource { Default, Machine, User };
const wchar_t* GPSourceName(GPSource source) noexcept;

// How a value is shown in trace lines. An address may carry a user name and
// password ("http://user:pass@host/"); its trace shows it without them.
enum class GPText { Plain, Address };

class CGPString {
public:
    // Loads `name` (REG_SZ or REG_EXPAND_SZ, taken unexpanded). What the
    // object holds before is the default when neither hive has the value.
    void Load(HKEY* machine, HKEY* user, const wchar_t* name, GPText text = GPText::Plain);

    std::wstring value;
    GPSource source = GPSource::Default;
};

class CGPLong {
public:
    void Load(HKEY* machine, HKEY* user, const wchar_t* name, DWORD defaultValue);

    DWORD value = 0;
    GPSource source = GPSource::Default;
};

class CGPBool {
public:
    void Load(HKEY* machine, HKEY* user, const wchar_t* name, bool defaultValue);

    bool value = false;
    GPSource source = GPSource::Default;
};

class CGPStrings {
public:
    // Entries are kept as 16-bit code units: lists are compared with
    // addresses and thumbprints unit by unit, exactly as written.
    using Set = std::set<std::u16string, std::less<>>;

    // Decides `setted` from the REG_DWORD `settedName` (machine first) and,
    // when in force, reads the REG_SZ entries of the subkey `listName` of
    // that hive. Every load starts from an empty list, so a list never
    // keeps entries that the policy in force no longer has.
    void Load(HKEY* machine, HKEY* user, const wchar_t* listName, const wchar_t* settedName, bool normalise,
              GPText text = GPText::Plain);
    // Adds the entries of the subkey `listName` of one hive's policy key.
    void LoadGPStrings(HKEY* hive, const wchar_t* listName, bool normalise, GPText text = GPText::Plain);

    bool Contains(std::u16string_view entry) const { return strings.find(entry) != strings.end(); }
    bool Contains(std::wstring_view entry) const;

    class CGPStringsEnum : public ATL2::CRegistryValuesEnum {
    public:
        CGPStringsEnum(Set& target, bool normalise, GPText text) noexcept
            : m_target(target), m_normalise(normalise), m_text(text)
        {
        }

    protected:
        bool OnBegin(DWORD count) override;
        bool OnValue(DWORD index, const wchar_t* name, DWORD nameLength, DWORD type, const BYTE* data,
                     DWORD dataLength) override;
        void OnEnd() override;

    private:
        Set& m_target;
        bool m_normalise;
        GPText m_text;
    };

    Set strings;
    bool setted = false;
    GPSource source = GPSource::Default;  // the hive whose flag decided `setted`
};

}  // namespace Velkaro::PKI
