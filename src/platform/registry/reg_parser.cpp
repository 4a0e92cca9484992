// The .reg text parser.
//
// The whole file is accepted or the whole hive is refused: a policy file
// with one bad line must not be read as a policy file without that line,
// because the missing value would silently fall back to the user's choice
// or to the default. Every refusal names the line and what is wrong with it.
#include "platform/registry/hive.h"

#include "base/hex.h"
#include "base/utf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <sys/random.h>

namespace Velkaro::Registry {

namespace {

// The fold of one character; the ASCII path first, since nearly every name
// is ASCII.
inline wchar_t Fold(wchar_t c) noexcept
{
    // The folds below each map one character to one character, so folding never changes the length
    // of a name. Folding twice gives the same result as folding once, as each mapped letter lands
    // outside the small-letter ranges.
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
    // 0xF7 is the division sign, which sits among the letters but has no capital. 0xDF and 0xFF
    // lie outside the range and stay as they are, since their capitals are not 0x20 below them.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)  // Latin-1 small letters
        return static_cast<wchar_t>(c - 0x20);
    // 0x3C2 is the final sigma; 0x20 below it there is no letter, so it keeps its own value and
    // does not match the other sigma.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)  // Greek small letters
        return static_cast<wchar_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)  // Cyrillic small letters
        return static_cast<wchar_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)  // Cyrillic small letters with marks
        return static_cast<wchar_t>(c - 0x50);
    return c;
}

// The first argument must already be folded, since the loop folds just the second. Comparing the
// sizes first is valid because folding keeps the length.
bool SameName(std::wstring_view folded, std::wstring_view name) noexcept
{
    if (folded.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (folded[i] != Fold(name[i]))
            return false;
    return true;
}

}  // namespace

wchar_t FoldNameChar(wchar_t c) noexcept { return Fold(c); }

std::wstring FoldName(std::wstring_view name)
{
    std::wstring folded(name);
    for (auto& c : folded)
        c = Fold(c);
    return folded;
}

namespace {

// Chosen once per process, so that no file can be written whose names all
// fall into one run of the slot table: the parse time of a hive must stay
// linear in its size whatever names it holds.
std::uint64_t HashSeed() noexcept
{
    // A function-local static is initialised once even when several threads arrive together, so
    // all hashes of the process agree. Stored hashes mean nothing in another process.
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        // With GRND_NONBLOCK the call fails instead of waiting when the kernel's random pool is
        // not ready yet. The clock mixed with a stack address then serves as the seed, so a hive
        // can still be parsed early in the boot.
        if (::getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
            s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<std::uintptr_t>(&s);
        return s | 1;
    }();
    return seed;
}

}  // namespace

// Names that differ just in case must get the same hash, so the characters are folded on the way
// in. A caller may therefore pass the name as written or folded, and the lookups can reject on
// unequal hashes before comparing any text.
std::uint32_t FoldedNameHash(std::wstring_view name) noexcept
{
    // Every folded character counts: names of one shape ("a0000000b",
    // "a0000001b", ...) differ only inside.
    std::uint64_t h = HashSeed() ^ (name.size() * 0x9E3779B97F4A7C15ull);
    for (const wchar_t c : name)
        h = (h ^ static_cast<std::uint32_t>(Fold(c))) * 0x100000001B3ull;
    // The slot tables use just the low bits of the result, so these steps carry the high bits down
    // into them. Without them, names whose hashes differ mainly in the high bits would crowd into
    // the same slots.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

// Counts the slots a lookup of this name visits, the last one included: a name found in the second
// slot gives 2, and a missing name whose first slot is empty gives 1. A key without a table gives
// 0. It walks the table in the same order as FindValue.
std::size_t SlotProbes(const Key& key, std::wstring_view name) noexcept
{
    if (key.valueSlots.empty())
        return 0;
    const std::size_t mask = key.valueSlots.size() - 1;
    std::size_t probes = 1;
    for (std::size_t i = FoldedNameHash(name) & mask; key.valueSlots[i] != 0; i = (i + 1) & mask, ++probes)
        if (SameName(key.values[key.valueSlots[i] - 1].folded, name))
            return probes;
    return probes;
}

// Only names with the wanted name's hash are compared in full.
const Value* Key::FindValue(std::wstring_view wanted) const
{
    // A key without values has no table. Going on would make the mask wrap around and read a slot
    // that does not exist.
    if (valueSlots.empty())
        return nullptr;
    const std::uint32_t wantedHash = FoldedNameHash(wanted);
    const std::size_t mask = valueSlots.size() - 1;
    // Zero marks a free slot, and other entries hold the value's position plus one. The walk wraps
    // at the end of the table and must meet a free slot, because IndexValues leaves at least half
    // of them empty. The pointer returned leads into `values` and lasts as long as that vector is
    // unchanged.
    for (std::size_t i = wantedHash & mask; valueSlots[i] != 0; i = (i + 1) & mask) {
        const Value& v = values[valueSlots[i] - 1];
        // Names are nearly always asked for as they are written: that test
        // is one block compare; the folded one goes character by character.
        if (v.hash == wantedHash && (std::wstring_view(v.name) == wanted || SameName(v.folded, wanted)))
            return &v;
    }
    return nullptr;
}

// Builds the open-addressing table that FindValue walks. Each value's hash must be set beforehand,
// and the table must be built again after values are added, removed or moved, since it stores
// positions.
void Key::IndexValues()
{
    valueSlots.clear();
    if (values.empty())
        return;
    // The size is a power of two so that a mask can replace the division, and at least twice the
    // number of values. Three values need 6 slots and get 8; four also get 8.
    std::size_t size = 4;
    while (size < 2 * values.size())
        size *= 2;
    valueSlots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t n = 0; n < values.size(); ++n) {
        std::size_t i = values[n].hash & mask;
        while (valueSlots[i] != 0)
            i = (i + 1) & mask;
        valueSlots[i] = static_cast<std::uint32_t>(n + 1);
    }
}

// Goes through the subkeys in order, with the hash sparing nearly all text comparisons. The key
// still owns what is returned, so the caller must keep the hive alive while using it.
const Key* Key::FindSubkey(std::wstring_view wanted) const
{
    const std::uint32_t wantedHash = FoldedNameHash(wanted);
    for (const auto& k : subkeys)
        if (k->hash == wantedHash && (std::wstring_view(k->name) == wanted || SameName(k->folded, wanted)))
            return k.get();
    return nullptr;
}

namespace {

struct ParseFailure {
    unsigned line;
    std::string what;
};

[[noreturn]] void Fail(unsigned line, std::string what) { throw ParseFailure{line, std::move(what)}; }

// A piece of the offending text for an error message, cut short and with
// control characters shown as '?'.
std::string Quote(std::wstring_view text)
{
    // The limit counts wide characters and is applied before the conversion, so no UTF-8 sequence
    // is cut in half. A text of 41 characters shows 40 and then the dots.
    constexpr std::size_t kMax = 40;
    std::string out = "\"";
    std::wstring piece(text.substr(0, kMax));
    for (wchar_t& c : piece)
        if (c < 0x20)
            c = L'?';
    out += ToUtf8(piece);
    if (text.size() > kMax)
        out += "...";
    out += "\"";
    return out;
}

// Counts the line ends before `offset`, giving a line number from 1. `unit` is the width of a code
// unit in bytes: stepping by 2 in UTF-16LE keeps a 0x0A that is the high byte of another character
// from counting as a line end. The text is scanned from the start, which is done just once, for a
// failure.
unsigned LineOfOffset(std::span<const BYTE> bytes, std::size_t offset, std::size_t unit)
{
    unsigned line = 1;
    for (std::size_t i = 0; i + unit <= offset; i += unit)
        if (bytes[i] == '\n' && (unit == 1 || bytes[i + 1] == 0))
            ++line;
    return line;
}

std::wstring DecodeUtf8(std::span<const BYTE> bytes)
{
    std::wstring out;
    // No character takes less than one byte, so the byte count is enough room for the whole text.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const BYTE b = bytes[i];
        char32_t c;
        std::size_t n;
        // The first byte gives the length. 0xC0 and 0xC1 could start nothing but overlong two-byte
        // forms, and bytes from 0xF5 up would lead past U+10FFFF, so both fall through to the
        // refusal, as does a continuation byte without a start.
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            n = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            n = 4;
        } else {
            Fail(LineOfOffset(bytes, i, 1), "invalid UTF-8 text");
        }
        if (i + n > bytes.size())
            Fail(LineOfOffset(bytes, i, 1), "UTF-8 text ends inside a character");
        for (std::size_t k = 1; k < n; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                Fail(LineOfOffset(bytes, i, 1), "invalid UTF-8 text");
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        // Two-byte overlong forms are already excluded by the first byte, so just the longer ones
        // are tested. E0 80 AF decodes to 0x2F, which is below 0x800 and is refused, so each
        // character has a single accepted spelling.
        const bool overlong = (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
        if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            Fail(LineOfOffset(bytes, i, 1), "invalid UTF-8 text");
        if (c == 0)
            Fail(LineOfOffset(bytes, i, 1), "NUL character in the text");
        out.push_back(static_cast<wchar_t>(c));
        i += n;
    }
    return out;
}

std::wstring DecodeUtf16(std::span<const BYTE> bytes)
{
    if (bytes.size() % 2 != 0)
        Fail(LineOfOffset(bytes, bytes.size() - 1, 2), "UTF-16 text ends inside a character");
    std::u16string units(bytes.size() / 2, u'\0');
    // The units are put together from bytes, low byte first, so the result does not depend on the
    // byte order of the machine.
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // Strict, and the failure names the line of the first fault: a file with
    // an unpaired surrogate is not the file its author meant, so nothing of
    // it is loaded.
    const std::size_t bad = FirstIllFormed(std::u16string_view(units));
    // Both faults are located before either is reported, so that the message names whichever comes
    // first in the file. A surrogate fault behind a NUL is left for the NUL check below.
    const std::size_t nul = units.find(u'\0');
    if (bad != kWellFormed && (nul == std::u16string::npos || bad < nul))
        Fail(LineOfOffset(bytes, 2 * bad, 2), "unpaired UTF-16 surrogate");
    if (nul != std::u16string::npos)
        Fail(LineOfOffset(bytes, 2 * nul, 2), "NUL character in the text");
    return ToWide(std::u16string_view(units), Utf::Strict);
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view TrimLeft(std::wstring_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::wstring_view TrimRight(std::wstring_view s)
{
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::wstring_view Trim(std::wstring_view s) { return TrimRight(TrimLeft(s)); }

// The prefix is compared through the same fold as names, so `DWORD:` and `Hex(` are accepted as
// well as the small-letter forms.
bool StartsWithNoCase(std::wstring_view s, std::wstring_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (FoldNameChar(s[i]) != FoldNameChar(prefix[i]))
            return false;
    return true;
}

// Registry strings are stored as UTF-16LE bytes, while the decoded text has one wchar_t per
// character. Characters from 0x10000 up become a surrogate pair: 0x1F600 leaves 0xF600 after the
// subtraction, giving 0xD83D and 0xDE00, written as 3D D8 00 DE.
void AppendUtf16Le(std::vector<BYTE>& out, wchar_t wc)
{
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<BYTE>(u & 0xFF));
        out.push_back(static_cast<BYTE>(u >> 8));
    };
    const char32_t c = static_cast<char32_t>(wc);
    if (c >= 0x10000) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        unit(c);
    }
}

// Keys under construction: deletions mark entries instead of erasing them,
// so that a file full of deletions stays linear; Compact() drops the marks.
struct BuildKey;
// A deleted value keeps its place in the vector, so the positions held in the key's index stay
// right for the others.
struct BuildValue {
    Value value;
    bool deleted = false;
};
// The indexes of a key under construction use the seeded hash too: a fixed
// one lets a file be written whose names all share a bucket.
struct SeededNameHash {
    std::size_t operator()(const std::wstring& folded) const noexcept { return FoldedNameHash(folded); }
};
using NameIndex = std::unordered_map<std::wstring, std::size_t, SeededNameHash>;

// The indexes hold positions in the two vectors, which grow but do not shrink during the parse.
// Subkeys are held by pointer, so a BuildKey keeps its address when the vector around it is
// reallocated; the parser's current key relies on this.
struct BuildKey {
    std::wstring name;
    std::vector<BuildValue> values;
    NameIndex valueIndex;                             // by folded name
    std::vector<std::unique_ptr<BuildKey>> subkeys;  // null once deleted
    NameIndex subkeyIndex;                            // by folded name
};

// Moves the contents of `from` into the final form, in file order, and leaves `from` used up. It
// recurses once per key level, which stays bounded because ParseSection refuses paths deeper than
// kRegMaxKeyDepth.
void Compact(BuildKey& from, Key& to)
{
    to.name = std::move(from.name);
    to.folded = FoldName(to.name);
    to.hash = FoldedNameHash(to.name);
    for (auto& v : from.values)
        if (!v.deleted) {
            to.values.push_back(std::move(v.value));
            to.values.back().hash = FoldedNameHash(to.values.back().name);
        }
    // The table stores positions and reads the hashes, so it is built after the last value has
    // been moved in and hashed.
    to.IndexValues();
    for (auto& k : from.subkeys) {
        if (!k)
            continue;
        auto key = std::make_unique<Key>();
        Compact(*k, *key);
        k.reset();  // frees the build tree as it goes
        to.subkeys.push_back(std::move(key));
    }
}

// Works on views into the text handed to the constructor, so that text must outlive the parser.
// The lines are split up front; Run then takes them one by one, and a continued hex value takes
// further lines itself through NextLine.
class Parser {
public:
    Parser(std::wstring_view text, HiveKind kind) : m_kind(kind)
    {
        std::size_t start = 0;
        // The bound includes text.size(), so an empty text gives one empty line and a text ending
        // in a line feed gives an empty last line. One trailing '\r' is dropped, which accepts
        // both CRLF and LF files.
        while (start <= text.size()) {
            std::size_t end = text.find(L'\n', start);
            if (end == std::wstring_view::npos)
                end = text.size();
            std::wstring_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == L'\r')
                line.remove_suffix(1);
            m_lines.push_back(line);
            start = end + 1;
        }
    }

    void Run(BuildKey& root)
    {
        ParseHeader();
        while (NextLine()) {
            const std::wstring_view line = Trim(m_line);
            if (line.empty() || line.front() == L';')
                continue;
            if (line.front() == L'[')
                ParseSection(root, line);
            else if (line.front() == L'"' || line.front() == L'@')
                ParseValue(line);
            else
                Fail(m_lineNo, "unexpected text " + Quote(line));
        }
    }

private:
    bool NextLine()
    {
        if (m_next >= m_lines.size())
            return false;
        m_line = m_lines[m_next++];
        // m_next has already moved past the line taken, so it equals that line's number counted
        // from 1.
        m_lineNo = static_cast<unsigned>(m_next);
        return true;
    }

    void ParseHeader()
    {
        while (NextLine()) {
            const std::wstring_view line = Trim(m_line);
            // Blank lines may come before the header, but not comments: a line starting with ';'
            // counts as a missing header. The header itself is compared exactly, case included.
            if (line.empty())
                continue;
            if (line == L"Windows Registry Editor Version 5.00" || line == L"REGEDIT4")
                return;
            Fail(m_lineNo, "missing header \"Windows Registry Editor Version 5.00\" (or \"REGEDIT4\")");
        }
        Fail(m_lineNo == 0 ? 1 : m_lineNo, "missing header \"Windows Registry Editor Version 5.00\" (or \"REGEDIT4\")");
    }

    // Accepts the long and the short root name in any case, but just the one that fits the kind of
    // hive. A single HKCU key in a machine file therefore refuses the whole file.
    bool IsOwnRoot(std::wstring_view root) const
    {
        const std::wstring folded = FoldName(root);
        if (m_kind == HiveKind::Machine)
            return folded == L"HKEY_LOCAL_MACHINE" || folded == L"HKLM";
        return folded == L"HKEY_CURRENT_USER" || folded == L"HKCU";
    }

    void ParseSection(BuildKey& root, std::wstring_view line)
    {
        // The line is known to start with '[', so passing this test means it has at least two
        // characters and the subtraction below cannot wrap. Just the last character closes the
        // key, so a ']' inside a name is part of the name.
        if (line.back() != L']')
            Fail(m_lineNo, "key line does not end with ']'");
        std::wstring_view path = line.substr(1, line.size() - 2);
        const bool deletion = !path.empty() && path.front() == L'-';
        if (deletion)
            path.remove_prefix(1);

        std::vector<std::wstring_view> parts;
        std::size_t start = 0;
        // Splits at each backslash and keeps empty pieces: `HKLM\A\\B` gives four parts, and the
        // empty third one is refused below. An empty path gives one empty part and is refused the
        // same way.
        while (true) {
            const std::size_t end = path.find(L'\\', start);
            parts.push_back(path.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
            if (end == std::wstring_view::npos)
                break;
            start = end + 1;
        }
        // The first part is the root, which does not count as a level.
        if (parts.size() > kRegMaxKeyDepth + 1)
            Fail(m_lineNo, "key nested deeper than " + std::to_string(kRegMaxKeyDepth) + " levels");
        for (const auto& part : parts) {
            if (part.empty())
                Fail(m_lineNo, "empty key name in " + Quote(path));
            if (part.size() > kRegMaxKeyNameChars)
                Fail(m_lineNo, "key name longer than " + std::to_string(kRegMaxKeyNameChars) + " characters");
        }
        if (!IsOwnRoot(parts[0]))
            Fail(m_lineNo, "key " + Quote(path) + " is not in the " +
                               (m_kind == HiveKind::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER") + " hive");

        // Cleared before anything is deleted, because the key being deleted may be the current one
        // or hold it. After a deletion it stays null, and m_deletedSection lets ParseValue say why
        // a value line is refused there.
        m_current = nullptr;
        m_deletedSection = deletion;
        if (deletion) {
            if (parts.size() == 1)
                Fail(m_lineNo, "the root of a hive cannot be deleted");
            BuildKey* key = &root;
            // Walks to the parent of the key to delete. A missing key on the way ends the walk,
            // and deleting something that is not there is accepted without effect.
            for (std::size_t i = 1; i + 1 < parts.size() && key; ++i)
                key = FindSubkey(*key, parts[i]);
            if (key) {
                auto it = key->subkeyIndex.find(FoldName(parts.back()));
                if (it != key->subkeyIndex.end()) {
                    // Frees the whole subtree but keeps the empty place, so the positions of the
                    // other subkeys hold. With the index entry gone, a later section of the same
                    // name starts a new, empty key at the end.
                    key->subkeys[it->second].reset();
                    key->subkeyIndex.erase(it);
                }
            }
            return;
        }
        // Keys missing along the path are created, so `[HKLM\A\B]` also makes `A`. A key named
        // again is reused and its values add to the earlier ones; the spelling of the first
        // mention stays.
        BuildKey* key = &root;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::wstring folded = FoldName(parts[i]);
            auto it = key->subkeyIndex.find(folded);
            if (it != key->subkeyIndex.end()) {
                key = key->subkeys[it->second].get();
                continue;
            }
            auto child = std::make_unique<BuildKey>();
            child->name = std::wstring(parts[i]);
            // The position is taken before the push, when the size of the vector is exactly the
            // place the child will get.
            key->subkeyIndex.emplace(std::move(folded), key->subkeys.size());
            key->subkeys.push_back(std::move(child));
            key = key->subkeys.back().get();
        }
        m_current = key;
    }

    static BuildKey* FindSubkey(BuildKey& key, std::wstring_view name)
    {
        auto it = key.subkeyIndex.find(FoldName(name));
        return it == key.subkeyIndex.end() ? nullptr : key.subkeys[it->second].get();
    }

    // `s` starts at the opening quote; on return it is past the closing one.
    std::wstring ParseQuoted(std::wstring_view& s, std::size_t maxChars, const char* what)
    {
        std::wstring out;
        std::size_t i = 1;
        while (true) {
            if (i >= s.size())
                Fail(m_lineNo, std::string("unterminated ") + what);
            const wchar_t c = s[i++];
            if (c == L'"')
                break;
            if (c == L'\\') {
                if (i >= s.size())
                    Fail(m_lineNo, std::string("unterminated ") + what);
                // A backslash may stand before another backslash or a quote and nothing else;
                // `\n`, for one, is refused instead of being read as a line break.
                const wchar_t e = s[i++];
                if (e != L'\\' && e != L'"')
                    Fail(m_lineNo, std::string("bad escape ") + Quote(std::wstring{L'\\', e}) + " in " + what);
                out.push_back(e);
            } else {
                out.push_back(c);
            }
            // Checked after each character, so an overlong text stops the loop at once. Escapes
            // count as the one character they stand for.
            if (out.size() > maxChars)
                Fail(m_lineNo, std::string(what) + " too long");
        }
        s.remove_prefix(i);
        return out;
    }

    // Nothing but blanks may follow a value, so a comment on the same line is refused too.
    void ExpectEnd(std::wstring_view rest, const char* after)
    {
        rest = TrimLeft(rest);
        if (!rest.empty())
            Fail(m_lineNo, std::string("unexpected text ") + Quote(rest) + " after " + after);
    }

    void ParseValue(std::wstring_view line)
    {
        if (m_current == nullptr)
            Fail(m_lineNo, m_deletedSection ? "value line under a key deletion line" : "value line before any key");
        std::wstring name;
        std::wstring_view rest = line;
        // '@' leaves the name empty, which is how the default value of a key is stored. A quoted
        // empty name therefore reaches the same value.
        if (rest.front() == L'@')
            rest.remove_prefix(1);
        else
            name = ParseQuoted(rest, kRegMaxValueNameChars, "value name");
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != L'=')
            Fail(m_lineNo, "expected '=' after the value name");
        rest = TrimLeft(rest.substr(1));

        const unsigned valueLine = m_lineNo;
        Value value;
        value.name = std::move(name);
        if (!rest.empty() && rest.front() == L'"') {
            // The limit leaves two bytes for the terminator. It counts characters, and one beyond
            // 0xFFFF takes four bytes instead of two, so the size is tested again once the bytes
            // exist.
            const std::wstring text = ParseQuoted(rest, kRegMaxValueBytes / 2 - 1, "string");
            ExpectEnd(rest, "the string");
            value.type = REG_SZ;
            value.data.reserve(text.size() * 2 + 2);
            for (wchar_t c : text)
                AppendUtf16Le(value.data, c);
            // The stored data includes the UTF-16 terminator: "ab" becomes 61 00 62 00 00 00, and
            // an empty string is two zero bytes.
            value.data.push_back(0);
            value.data.push_back(0);
            if (value.data.size() > kRegMaxValueBytes)
                Fail(valueLine, "value data larger than " + std::to_string(kRegMaxValueBytes) + " bytes");
        } else if (!rest.empty() && rest.front() == L'-') {
            ExpectEnd(rest.substr(1), "'-'");
            DeleteValue(value.name);
            return;
        } else if (StartsWithNoCase(rest, L"dword:")) {
            rest.remove_prefix(6);
            std::size_t n = 0;
            DWORD number = 0;
            // The digits must follow the colon directly, as a blank there leaves n at 0. The ninth
            // digit is refused before it could push the first one out of the 32 bits. `dword:1F`
            // is stored low byte first as 1F 00 00 00.
            while (n < rest.size() && HexDigitValue(rest[n]) >= 0) {
                if (n == 8)
                    Fail(m_lineNo, "dword value longer than 8 hex digits");
                number = (number << 4) | static_cast<DWORD>(HexDigitValue(rest[n]));
                ++n;
            }
            if (n == 0)
                Fail(m_lineNo, "dword value without hex digits");
            ExpectEnd(rest.substr(n), "the dword value");
            value.type = REG_DWORD;
            for (int k = 0; k < 4; ++k)
                value.data.push_back(static_cast<BYTE>(number >> (8 * k)));
        } else if (StartsWithNoCase(rest, L"hex")) {
            rest.remove_prefix(3);
            value.type = REG_BINARY;
            if (!rest.empty() && rest.front() == L'(') {
                const std::size_t close = rest.find(L')');
                if (close == std::wstring_view::npos)
                    Fail(m_lineNo, "hex( without ')'");
                // The type is a hex number of up to eight digits, which is what a DWORD holds. It
                // is stored as given, without a check that it is a known type or that the data
                // suits it.
                const std::wstring_view digits = rest.substr(1, close - 1);
                if (digits.empty() || digits.size() > 8)
                    Fail(m_lineNo, "bad value type " + Quote(rest.substr(0, close + 1)));
                DWORD type = 0;
                for (wchar_t c : digits) {
                    if (HexDigitValue(c) < 0)
                        Fail(m_lineNo, "bad value type " + Quote(rest.substr(0, close + 1)));
                    type = (type << 4) | static_cast<DWORD>(HexDigitValue(c));
                }
                value.type = type;
                rest.remove_prefix(close + 1);
            }
            if (rest.empty() || rest.front() != L':')
                Fail(m_lineNo, "expected ':' after hex");
            value.data = ParseHexList(rest.substr(1));
        } else {
            Fail(m_lineNo, "unknown value type " + Quote(rest));
        }
        SetValue(std::move(value));
    }

    // Comma-separated bytes of one or two hex digits, continued on the next
    // line after a trailing '\'.
    std::vector<BYTE> ParseHexList(std::wstring_view piece)
    {
        std::vector<BYTE> bytes;
        // True at the start and after a comma. It carries over to continuation lines, so `01,\`
        // may go on with `02`, while `01\` followed by `02` lacks its comma.
        bool expectByte = true;
        const unsigned firstLine = m_lineNo;
        while (true) {
            piece = TrimRight(piece);
            const bool continued = !piece.empty() && piece.back() == L'\\';
            if (continued)
                piece.remove_suffix(1);
            std::size_t i = 0;
            while (i < piece.size()) {
                const wchar_t c = piece[i];
                if (IsBlank(c)) {
                    ++i;
                } else if (c == L',') {
                    if (expectByte)
                        Fail(m_lineNo, "empty hex byte");
                    expectByte = true;
                    ++i;
                } else if (HexDigitValue(c) >= 0) {
                    std::size_t n = i;
                    while (n < piece.size() && HexDigitValue(piece[n]) >= 0)
                        ++n;
                    if (n - i > 2)
                        Fail(m_lineNo, "bad hex byte " + Quote(piece.substr(i, n - i)));
                    if (!expectByte)
                        Fail(m_lineNo, "missing ',' before hex byte " + Quote(piece.substr(i, n - i)));
                    int b = HexDigitValue(piece[i]);
                    // One digit is a whole byte, so `A` means 0x0A.
                    if (n - i == 2)
                        b = (b << 4) | HexDigitValue(piece[i + 1]);
                    bytes.push_back(static_cast<BYTE>(b));
                    if (bytes.size() > kRegMaxValueBytes)
                        Fail(firstLine, "value data larger than " + std::to_string(kRegMaxValueBytes) + " bytes");
                    expectByte = false;
                    i = n;
                } else {
                    std::size_t n = i;
                    while (n < piece.size() && piece[n] != L',' && !IsBlank(piece[n]))
                        ++n;
                    Fail(m_lineNo, "bad hex byte " + Quote(piece.substr(i, n - i)));
                }
            }
            if (!continued)
                break;
            if (!NextLine())
                Fail(firstLine, "file ends inside a continued value");
            piece = TrimLeft(m_line);
            // A continuation must bring text. The constructor adds an empty last line after a
            // final line feed, so that case is told as the end of the file and not as an empty
            // line.
            if (Trim(piece).empty())
                Fail(firstLine, m_next >= m_lines.size() ? "file ends inside a continued value"
                                                         : "empty line inside a continued value");
        }
        // No data at all is allowed, so `hex:` gives an empty value, but `hex:01,` is refused.
        if (expectByte && !bytes.empty())
            Fail(m_lineNo, "hex data ends with ','");
        return bytes;
    }

    void SetValue(Value value)
    {
        // The folded name is both the index key and what FindValue compares, so it is set before
        // the value is moved. A replaced value keeps the name as first spelled and its place in
        // the order.
        value.folded = FoldName(value.name);
        auto it = m_current->valueIndex.find(value.folded);
        if (it != m_current->valueIndex.end()) {
            // A later line for the same name replaces the data in place, as
            // importing the file would.
            value.name = std::move(m_current->values[it->second].value.name);
            m_current->values[it->second].value = std::move(value);
            return;
        }
        m_current->valueIndex.emplace(value.folded, m_current->values.size());
        m_current->values.push_back(BuildValue{std::move(value)});
    }

    // Acts on values set earlier in the file; an unknown name is accepted without effect. Since
    // the index entry goes too, a later line for the name adds a new value at the end of the key.
    void DeleteValue(const std::wstring& name)
    {
        auto it = m_current->valueIndex.find(FoldName(name));
        if (it == m_current->valueIndex.end())
            return;
        m_current->values[it->second].deleted = true;
        m_current->valueIndex.erase(it);
    }

    const HiveKind m_kind;
    std::vector<std::wstring_view> m_lines;
    std::size_t m_next = 0;
    std::wstring_view m_line;
    unsigned m_lineNo = 0;
    // Null before the first section and after a key deletion, when no value line is accepted. It
    // points into the tree that Run was given.
    BuildKey* m_current = nullptr;
    bool m_deletedSection = false;
};

}  // namespace

// The result is not null even for a refused file; callers learn of the refusal from the hive's
// status.
std::shared_ptr<const Hive> ParseHive(std::span<const BYTE> bytes, HiveKind kind)
{
    auto hive = std::make_shared<Hive>();
    ParseHiveInto(bytes, kind, *hive);
    return hive;
}

void ParseHiveInto(std::span<const BYTE> bytes, HiveKind kind, Hive& out)
{
    Hive* hive = &out;
    hive->root = Key{};
    hive->status = ERROR_SUCCESS;
    hive->error.clear();
    hive->present = true;
    try {
        if (bytes.size() > kRegMaxHiveFileBytes)
            Fail(0, "file larger than " + std::to_string(kRegMaxHiveFileBytes) + " bytes");
        std::wstring text;
        // Without a byte order mark the text is taken as UTF-8. UTF-16 text that lacks its mark is
        // then refused, since the ASCII header alone holds zero bytes.
        if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
            text = DecodeUtf16(bytes.subspan(2));
        else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
            Fail(1, "UTF-16 big-endian text is not supported (save as UTF-16LE or UTF-8)");
        else if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            text = DecodeUtf8(bytes.subspan(3));
        else
            text = DecodeUtf8(bytes);
        // The parse fills a separate tree, and the hive's root receives it once the last line has
        // been accepted, so no part of a refused file gets in.
        BuildKey root;
        Parser(text, kind).Run(root);
        Compact(root, hive->root);
    } catch (const ParseFailure& failure) {
        hive->root = Key{};
        hive->status = ERROR_REGISTRY_CORRUPT;
        hive->error = failure.line ? "line " + std::to_string(failure.line) + ": " + failure.what : failure.what;
    }
}

}  // namespace Velkaro::Registry
