// quorvex show FILE [--filter F] [--json] [--store PATH]... [--trust PATH]...
// [--online] [--trace]
//
// The property page of a request or response as text: the rows of the page
// model's tree with their icons' meanings, and under a row the value the
// value pane would show where the row does not already show it whole.
#include "build_options.h"
#include "cli.h"
#include "send_options.h"

#include <quorvex/ErrorText.h>
#include <quorvex/base/error.h>
#include <quorvex/ui/PageModel.h>

#include "ToolSupport.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

namespace {

using namespace Velkaro;
using namespace Velkaro::PKI::OCSP;

// Ties the word given to --filter to the page model's filter. The word is also written back as
// "filter" in the JSON output.
struct FilterName {
    const char* name;
    UI::PageFilter filter;
};
// Words are matched exactly, case included. The usage error in Run and the help text repeat this
// list, so a new filter has to be added in all three places.
constexpr FilterName kFilters[] = {
    {"all", UI::PageFilter::All},
    {"properties", UI::PageFilter::PropertiesOnly},
    {"singles", UI::PageFilter::Singles},
    {"extensions", UI::PageFilter::ExtensionsOnly},
    {"critical", UI::PageFilter::CriticalExtensionsOnly},
    {"certificates", UI::PageFilter::Certificates},
};

// The length test must come first: the sizes are unsigned, so for a text shorter than the tail the
// subtraction would wrap round and substr would throw. For "a.orq" and ".orq" it compares from
// position 5 - 4 = 1.
bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Decides which page class MakePage creates, and is the "kind" of the JSON output.
enum class Kind { Request, Response };

// The extension says what a file holds; for any other name (and standard
// input) an answer is the likelier. The other kind is tried when the first
// refuses the bytes, and the first one's error is the one reported.
std::vector<Kind> KindsToTry(const std::string& path)
{
    // Only the all-lower and all-upper spellings count, so "x.Orq" is tried as a response first.
    // Both kinds are returned in either case; the name changes the order and nothing else.
    if (EndsWith(path, ".orq") || EndsWith(path, ".ORQ"))
        return {Kind::Request, Kind::Response};
    return {Kind::Response, Kind::Request};
}

// A row as printed: its text, and its value where the text does not show it
// whole (several lines, a value cut short).
struct Row {
    // Both are UTF-8 copies, so a Row stays valid after the page has moved on to another
    // selection.
    std::string text, value;
    UI::FieldIcon icon;
    bool fixedPitch;
    // Set when the text already carries the whole value. Only the text output looks at it; the
    // JSON output writes the value regardless.
    bool valueShown;
    std::vector<Row> children;
};

// Copies a row and everything below it, depth first. The page is changed on the way, because a
// row's value exists only in the value pane while that row is selected.
Row Collect(UI::CPropPageContent& page, UI::RowHandle handle)
{
    // The value pane's text for the row, as a selection by the user gives it.
    page.OnSelectionChanged(handle, true);
    const UI::CFieldRow& r = page.fieldTree.Row(handle);
    // The value has to be copied before the children are visited: the page has one value pane, and
    // selecting a child replaces what it holds.
    Row row{tool::ToUtf8(r.text), tool::ToUtf8(page.valuePane.text), r.icon, page.valuePane.fixedPitch, false, {}};
    // A row "Version: 1" with the value "1" ends in ": 1" and needs no second line, while the
    // value "10" would not match and is printed below. An empty value counts as shown, so it
    // leaves no blank line.
    row.valueShown = row.value.empty() || row.value == row.text || EndsWith(row.text, ": " + row.value);
    for (const UI::RowHandle child : page.fieldTree.Row(handle).children)
        row.children.push_back(Collect(page, child));
    return row;
}

// Prints each row, then its value if needed, then its children one level deeper. At depth 1 the
// row starts after 2 blanks, its value after 6 and its children after 4, so a value cannot be
// mistaken for a child row.
void PrintRows(const std::vector<Row>& rows, unsigned language, std::size_t depth)
{
    const std::string indent(2 * depth, ' ');
    for (const Row& row : rows) {
        // The texts can come from the file being shown, so they pass through EscapeControls before
        // they are printed.
        PrintLine(tool::ToWide(indent + "[" + tool::ToUtf8(UI::FieldIconMeaning(row.icon, language)) + "] " +
                               EscapeControls(row.text)));
        if (!row.valueShown) {
            const std::string valueIndent(2 * depth + 4, ' ');
            std::size_t start = 0;
            // The comparison is <= so that an empty last line is printed too: for "a\n", of size
            // 2, the first pass prints "a" and sets start to 2, the second prints an empty line
            // and sets it to 3, which ends the loop.
            while (start <= row.value.size()) {
                std::size_t end = row.value.find('\n', start);
                if (end == std::string::npos)
                    end = row.value.size();
                std::string line = row.value.substr(start, end - start);
                // Lines may end in CR LF; the CR is dropped here so that it is not printed as an
                // escaped control character.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Escaping comes after the split, since escaping first could hide the line breaks
                // the loop looks for.
                PrintLine(tool::ToWide(valueIndent + EscapeControls(line)));
                start = end + 1;
            }
        }
        PrintRows(row.children, language, depth + 1);
    }
}

// Appends the rows to out as a JSON array and calls itself for the children, so the whole tree is
// built in one string. A row without children gets an empty array, not a missing key.
void AppendJson(std::string& out, const std::vector<Row>& rows, unsigned language)
{
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // The comma goes before each row but the first. "icon" is a name that does not depend on
        // the language, the one for programs to test, while "meaning" is in the page's language.
        out.append(i ? "," : "")
            .append("{\"text\":")
            .append(QuoteJson(row.text))
            .append(",\"icon\":")
            .append(QuoteJson(UI::FieldIconName(row.icon)))
            .append(",\"meaning\":")
            .append(QuoteJson(tool::ToUtf8(UI::FieldIconMeaning(row.icon, language))))
            .append(",\"value\":")
            .append(QuoteJson(row.value))
            .append(",\"fixedPitch\":")
            .append(row.fixedPitch ? "true" : "false")
            .append(",\"children\":");
        AppendJson(out, row.children, language);
        out += '}';
    }
    out += ']';
}

// Creating the page decides whether the bytes are of this kind: a CAtlException from here makes
// Run try the other one. Only a response page is given the stores and the online setting, so
// --store and --online have no effect here on a request.
std::unique_ptr<UI::CPropPageContent> MakePage(Kind kind, const CBlob& message, bool online,
                                               std::vector<HCERTSTORE>& stores)
{
    if (kind == Kind::Request)
        return std::make_unique<UI::COCSPRequestPropPageContent>(message);
    auto page = std::make_unique<UI::COCSPResponsePropPageContent>(message);
    page->put_Stores(stores);
    page->put_Online(online);
    return page;
}

// Run settles the options, finds the kind that accepts the bytes, lets the page fill its tree and
// copies that into Rows before printing. An error while filling does not discard the rows; it is
// reported after them and turns the exit status into kExitFailed.
int Run(std::span<char* const> words)
{
    const Args args(words, {{"--filter", true},
                            {"--json"},
                            {"--store", true, true},
                            {"--trust", true, true},
                            {"--online"}});
    args.ExpectPositional(1, 1, "FILE");
    const std::string& path = args.Positional()[0];
    const std::string filterName = args.Value("--filter").value_or("all");
    const FilterName* filter = nullptr;
    // The names in the table differ from each other, so at most one matches and the loop needs no
    // break.
    for (const FilterName& f : kFilters)
        if (filterName == f.name)
            filter = &f;
    // Refused before the file is read. The word is escaped because it is repeated in the message
    // as the user typed it.
    if (filter == nullptr)
        throw UsageError("--filter takes all, properties, singles, extensions, critical or certificates, not '" +
                         EscapeControls(filterName) + "'");
    const std::string about = path == "-" ? "standard input" : path;

    const CBlob message = ReadMessage(path);

    // Declared before the page, and so destroyed after it, because a response page is given the
    // engine's stores.
    RunChainEngine engine(args.Values("--store"), args.Values("--trust"));
    std::unique_ptr<UI::CPropPageContent> page;
    Kind kind = Kind::Response;
    // S_OK here means that no error has been recorded yet; the handler below stores an error only
    // in that state, which keeps the first one.
    HRESULT refused = S_OK;
    for (const Kind k : KindsToTry(path)) {
        try {
            // The assignment happens only when MakePage returns, so page is still null after the
            // loop exactly when both kinds were refused.
            page = MakePage(k, message, args.Has("--online"), engine.ExtraStores());
            kind = k;
            break;
        } catch (const CAtlException& e) {
            if (refused == S_OK)
                refused = e.m_hr;
        }
    }
    if (!page) {
        ReportError(refused, about, " (not an OCSP request or response)");
        return kExitFailed;
    }

    // The page has to be filled before a filter can be applied to it. For "all" no filter change
    // is made and the tree stays as OnInitPage left it.
    page->OnInitPage();
    if (filter->filter != UI::PageFilter::All)
        page->OnFilterChanged(filter->filter);
    // What the filling stopped at: the rows before it are shown all the same.
    const HRESULT fillError = page->fillError;
    std::vector<Row> rows;
    for (const UI::RowHandle top : page->fieldTree.TopLevelRows())
        rows.push_back(Collect(*page, top));

    // Taken from the page so that the icon meanings and the error text are in one language with
    // the rows.
    const unsigned language = page->Language();
    if (args.Has("--json")) {
        std::string out = std::string("{\"kind\":\"") + (kind == Kind::Request ? "request" : "response") +
                          "\",\"filter\":\"" + filter->name + "\",\"rows\":";
        AppendJson(out, rows, language);
        // A negative HRESULT is a failure; zero and positive values are successes and give null
        // for both keys, which are written either way.
        out.append(",\"error\":")
            .append(fillError < 0 ? QuoteJson(FormatResultCode(fillError)) : "null")
            .append(",\"errorText\":")
            .append(fillError < 0 ? QuoteJson(tool::ToUtf8(GetErrorText(fillError, language))) : "null")
            .append("}\n");
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
        PrintRows(rows, language, 0);
    }
    if (fillError < 0) {
        // Standard output may be buffered, so it is flushed to keep the rows ahead of the error
        // when both streams end up in the same place.
        std::fflush(stdout);
        ReportError(fillError, about);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

// The JSON keys listed in the usage text are the ones AppendJson and Run write, so a change to
// either output has to be made here as well.
extern const Command kShowCommand = {
    "show",
    "the property page of a request or response as a text tree",
    "usage: quorvex show FILE [--filter F] [--json] [--store PATH]... [--trust PATH]...\n"
    "                    [--online] [--trace]\n"
    "\n"
    "Prints the property page the viewer shows for a request or response file:\n"
    "one line per row of its tree, two blanks of indentation per level, the\n"
    "meaning of the row's icon in brackets and the row's text. A value the row\n"
    "does not show whole (several lines, a long hexadecimal value) follows on\n"
    "the lines under it, indented further. The texts are in the user's language.\n"
    "\n"
    "FILE is DER, Base64 text or armoured Base64, in 8-bit, UTF-8 or UTF-16 form,\n"
    "at most 4 MiB; - reads standard input. A .orq file is read as a request\n"
    "first, any other name (and standard input) as a response first; the other\n"
    "kind is tried when the first does not decode.\n"
    "\n"
    "  --filter F     the rows the page's filter shows: all (the default),\n"
    "                 properties, singles, extensions, critical, certificates\n"
    "  --json         the same tree as one JSON object: {\"kind\", \"filter\",\n"
    "                 \"rows\": [{\"text\", \"icon\", \"meaning\", \"value\",\n"
    "                 \"fixedPitch\", \"children\"}], \"error\", \"errorText\"}\n"
    "  --store PATH   extra certificates (a file or folder) for finding and\n"
    "                 chaining the responder's or requestor's certificate\n"
    "                 (repeatable)\n"
    "  --trust PATH   trust anchors for this run (repeatable)\n"
    "  --online       let the responder's chain be judged with CRLs fetched from\n"
    "                 the certificates' distribution points; without it only held\n"
    "                 and cached CRLs count and nothing is fetched\n"
    "  --trace        the library's trace lines to standard error, marked by\n"
    "                 their category; twice: with the policy loading\n"
    "\n"
    "Exit status: 0 when the page was shown; 3 when the file cannot be read or\n"
    "holds no request or response, or when filling the page stopped at an error\n"
    "(the rows before it are printed, the error on standard error); 64 wrong\n"
    "usage.\n",
    &Run,
};

}  // namespace quorvex::cli
