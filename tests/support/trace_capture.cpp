#include "support/trace_capture.h"

#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace qvtest {

using namespace Velkaro;

void PrintTo(const TraceLine& l, std::ostream* os) { *os << l.function << " | " << l.file << " | " << l.message; }

TraceCapture::TraceCapture()
    : m_process(GetTraceProcessSettings()), m_module(GetTraceModuleSettings()), m_log(m_dir / "trace.log")
{
    auto process = m_process;
    process.fileAndLine = true;
    process.categoryNames = false;
    SetTraceProcessSettings(process);
    SetTraceModuleSettings({4, TraceStatus::Enabled});
    EXPECT_TRUE(SetDebugOutput(DebugOutputKind::File, m_log.c_str()));
}

TraceCapture::~TraceCapture() { Restore(); }

std::vector<TraceLine> TraceCapture::Finish()
{
    Restore();
    return Lines();
}

std::string TraceCapture::text() const
{
    const auto bytes = ReadFile(m_log);
    return std::string(bytes.begin(), bytes.end());
}

bool TraceCapture::Has(const std::string& function, const std::string& file, const std::string& message) const
{
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), TraceLine{function, file, message}) != lines.end();
}

std::vector<TraceLine> TraceCapture::Lines() const
{
    std::vector<TraceLine> lines;
    std::istringstream in(text());
    static const std::regex kLayout(R"(^[^ ]+: \{\d+\} /(.*)/ ([^ ]+)\(\d+\) : (.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kLayout)) << line;
        if (!m.empty())
            lines.push_back({m[1], m[2], m[3]});
    }
    return lines;
}

void TraceCapture::Restore()
{
    if (m_restored)
        return;
    m_restored = true;
    SetDebugOutput(DebugOutputKind::StandardError);
    SetTraceProcessSettings(m_process);
    SetTraceModuleSettings(m_module);
}

}  // namespace qvtest
