// Fatal internal failures: the one way a check in this code ends a running call.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

namespace zvk {

// A failure that the code does not return as an error. The diagnostic is written at the
// failing site, before the exception travels; whoever catches it only turns it into the
// caller's outcome.
struct FatalFailure {
    std::string message;
    std::source_location where;
};

// Writes the diagnostic for `message` at `where` to the process's standard-error handle,
// then throws FatalFailure.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// The failure of an index past the end of a sequence of `len` elements.
[[noreturn]] void fail_index(std::size_t len, std::size_t index,
                             std::source_location where = std::source_location::current());

// Writes the diagnostic without throwing (used where the caller cannot throw).
void write_diagnostic(std::string_view message, const std::source_location& where);

// Writes raw text to the process's standard-error handle; errors are ignored.
void write_stderr(std::string_view text);

}  // namespace zvk
