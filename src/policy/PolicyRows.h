// The two visitors every policy set walks its value table with: one puts
// each value to its default, the other loads it from the machine and user
// keys with the loaders' precedence. Shared by the client and response sets
// so that a new kind of value is handled in one place.
#pragma once

#include "policy/GroupPolicies.h"

namespace Velkaro::PKI::OCSP::Client::PolicyRows {

struct Defaults {
    void operator()(const wchar_t*, CGPString& s, GPText) const
    {
        s.value.clear();
        s.source = GPSource::Default;
    }
    void operator()(const wchar_t*, CGPLong& n, DWORD d) const
    {
        n.value = d;
        n.source = GPSource::Default;
    }
    void operator()(const wchar_t*, CGPBool& b, bool d) const
    {
        b.value = d;
        b.source = GPSource::Default;
    }
    void operator()(const wchar_t*, const wchar_t*, CGPStrings& l, bool, GPText) const
    {
        l.strings.clear();
        l.setted = false;
        l.source = GPSource::Default;
    }
};

struct Loader {
    HKEY* machine;
    HKEY* user;
    void operator()(const wchar_t* name, CGPString& s, GPText text) const { s.Load(machine, user, name, text); }
    void operator()(const wchar_t* name, CGPLong& n, DWORD d) const { n.Load(machine, user, name, d); }
    void operator()(const wchar_t* name, CGPBool& b, bool d) const { b.Load(machine, user, name, d); }
    void operator()(const wchar_t* name, const wchar_t* setted, CGPStrings& l, bool normalise, GPText text) const
    {
        l.Load(machine, user, name, setted, normalise, text);
    }
};

}  // namespace Velkaro::PKI::OCSP::Client::PolicyRows
