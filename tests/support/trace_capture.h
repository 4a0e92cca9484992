// The library's trace lines of level 4 and below, caught in a file while a
// capture lives and read back line by line with the function and the file
// they come from.
#pragma once

#include "foundation/trace.h"
#include "support/test_support.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace qvtest {

struct TraceLine {
    std::string function, file, message;
    bool operator==(const TraceLine&) const = default;
};

void PrintTo(const TraceLine& l, std::ostream* os);

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Ends the capture: the lines caught, in order. A line not in the
    // layout fails the test.
    std::vector<TraceLine> Finish();
    // The text caught so far.
    std::string text() const;
    // Whether a line with `message` was written so far by `function`
    // (qualified name) in the source file `file`.
    bool Has(const std::string& function, const std::string& file, const std::string& message) const;

private:
    std::vector<TraceLine> Lines() const;
    void Restore();

    TempDir m_dir;
    Velkaro::TraceProcessSettings m_process;
    Velkaro::TraceLevelSettings m_module;
    std::filesystem::path m_log;
    bool m_restored = false;
};

}  // namespace qvtest
