// The debug output: where trace lines go.
//
// Each call writes one line: a text that does not end in a line feed gets
// one, so that lines of different writers never run together (the
// platform's debug viewer shows every call as an entry of its own). The
// sink is standard error unless the trace settings choose a file or syslog.
// Writing takes one write(2) call, allocates nothing and never fails the
// caller: a sink that cannot take the line loses it.
#pragma once

#include <cstddef>
#include <string_view>

namespace Velkaro {

void OutputDebugStringA(const char* text) noexcept;
// The wide text is written as UTF-8; a text longer than a trace line (1023
// characters) is written in pieces, each its own line.
void OutputDebugStringW(const wchar_t* text) noexcept;
void OutputDebugLine(std::string_view utf8) noexcept;

enum class DebugOutputKind { StandardError, File, Syslog };

// Switches the sink. A file is opened for appending (created with mode
// 0600 when missing); when it cannot be opened the sink stays as it was and
// false is returned with the last error set.
bool SetDebugOutput(DebugOutputKind kind, const char* path = nullptr) noexcept;
DebugOutputKind GetDebugOutputKind() noexcept;

}  // namespace Velkaro
