#include "cli.h"

#include "foundation/trace.h"
#include "base/utf.h"

#include <quorvex/ErrorText.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quorvex::cli {

namespace {

const OptionSpec* FindSpec(std::initializer_list<OptionSpec> options, std::string_view word)
{
    for (const auto& o : options)
        if (word == o.name || (o.alias != nullptr && word == o.alias))
            return &o;
    return nullptr;
}

}  // namespace

Args::Args(std::span<char* const> words, std::initializer_list<OptionSpec> options)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // "-" is standard input and "-5" a negative number, not options.
        const bool number = word.size() >= 2 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
        if (optionsEnded || word.size() < 2 || word[0] != '-' || number) {
            m_positional.emplace_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = word;
        std::optional<std::string_view> inlineValue;
        if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
            name = word.substr(0, eq);
            inlineValue = word.substr(eq + 1);
        }
        const OptionSpec* spec = FindSpec(options, name);
        if (spec == nullptr)
            throw UsageError("unknown option " + std::string(name));
        auto& values = m_options[spec->name];
        if (!values.empty() && !spec->repeatable)
            throw UsageError("option " + std::string(spec->name) + " given twice");
        if (!spec->takesValue) {
            if (inlineValue)
                throw UsageError("option " + std::string(spec->name) + " takes no value");
            values.emplace_back();
            continue;
        }
        if (inlineValue) {
            values.emplace_back(*inlineValue);
        } else if (i + 1 < words.size()) {
            values.emplace_back(words[++i]);
        } else {
            throw UsageError("option " + std::string(spec->name) + " needs a value");
        }
    }
}

bool Args::Has(std::string_view name) const { return m_options.find(name) != m_options.end(); }

std::optional<std::string> Args::Value(std::string_view name) const
{
    const auto it = m_options.find(name);
    if (it == m_options.end() || it->second.empty())
        return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Args::Values(std::string_view name) const
{
    static const std::vector<std::string> kNone;
    const auto it = m_options.find(name);
    return it == m_options.end() ? kNone : it->second;
}

void Args::ExpectPositional(std::size_t min, std::size_t max, const char* what) const
{
    if (m_positional.size() < min)
        throw UsageError(std::string("missing ") + what);
    if (m_positional.size() > max)
        throw UsageError("unexpected argument " + m_positional[max]);
}

std::optional<Velkaro::HRESULT> ParseResultCode(std::string_view text)
{
    std::uint32_t value = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto digits = text.substr(2);
        if (digits.size() > 8)
            return std::nullopt;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec != std::errc{} || end != digits.data() + digits.size())
            return std::nullopt;
        return static_cast<Velkaro::HRESULT>(value);
    }
    if (!text.empty() && text[0] == '-') {
        std::int64_t negative = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), negative);
        if (ec != std::errc{} || end != text.data() + text.size() || negative < INT32_MIN || negative >= 0)
            return std::nullopt;
        return static_cast<Velkaro::HRESULT>(negative);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<Velkaro::HRESULT>(value);
}

std::string FormatResultCode(Velkaro::HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

void PrintLine(std::wstring_view text)
{
    const std::string utf8 = Velkaro::ToUtf8(text) + "\n";
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void PrintErrorLine(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

void ReportError(Velkaro::HRESULT hr)
{
    std::string line = "quorvex: " + FormatResultCode(hr);
    const std::wstring text = Velkaro::GetErrorText(hr);
    if (!text.empty())
        line += ": " + Velkaro::ToUtf8(text);
    PrintErrorLine(line);
}

void EnableTraceForRun()
{
    Velkaro::SetTraceModuleSettings({4, Velkaro::TraceStatus::Enabled});
}

}  // namespace quorvex::cli
