// Diagnostic of a fatal internal failure, written straight to the standard-error handle.
#include "solver/failure.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#if __has_include(<execinfo.h>)
#include <execinfo.h>
// Defined only off Windows and only when <execinfo.h> exists; write_backtrace checks it to choose
// between a real backtrace and the "not available" line.
#define ZVK_HAVE_BACKTRACE 1
#endif
#endif

namespace zvk {
namespace {

// Only the first write_diagnostic call in the process sees true, because exchange flips it
// atomically, so the hint about backtraces is added at most once even when threads fail together.
std::atomic<bool> first_failure{true};

// The backtrace switch is read once per process.
bool backtraces_on() {
    // The static local is initialised once, on first use, so changing the variable later in the
    // process has no effect.
    static const bool on = [] {
        const char* value = std::getenv("GRAPH_ZVK_BACKTRACE");
        // Unset, empty or exactly "0" means off; any other value, such as "1" or "full", turns
        // backtraces on.
        return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
    }();
    return on;
}

void write_backtrace() {
#if defined(ZVK_HAVE_BACKTRACE)
    void* frames[64];
    // At most 64 frames are captured; deeper stacks are cut off.
    int count = backtrace(frames, 64);
    write_stderr("stack backtrace:\n");
    // The frames go straight to descriptor 2, the same one write_stderr uses here, after the
    // diagnostic text.
    backtrace_symbols_fd(frames, count, 2);
#else
    write_stderr("stack backtrace: not available on this platform\n");
#endif
}

}  // namespace

void write_stderr(std::string_view text) {
#if defined(_WIN32)
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, which is given UTF-16 through WriteConsoleW so
    // that non-ASCII UTF-8 text shows correctly; redirected handles get the raw bytes.
    if (GetConsoleMode(handle, &mode)) {
        // This first call has no output buffer and only returns the number of wide characters
        // needed.
        int wide = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
        std::wstring buffer(static_cast<std::size_t>(wide), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                            buffer.data(), wide);
        DWORD written = 0;
        WriteConsoleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr);
    } else {
        DWORD written = 0;
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
#else
    const char* data = text.data();
    std::size_t left = text.size();
    // write may accept fewer bytes than asked, so the loop resumes from where the last write
    // stopped.
    while (left > 0) {
        ssize_t written = ::write(2, data, left);
        if (written <= 0) return;  // no handle, or an error: the text is dropped
        data += written;
        left -= static_cast<std::size_t>(written);
    }
#endif
}

void write_diagnostic(std::string_view message, const std::source_location& where) {
    std::string text = "thread '<unnamed>' panicked at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    text += ":\n";
    text += message;
    text += '\n';
    bool on = backtraces_on();
    // exchange runs before on is checked, so the first failure uses up the flag even when
    // backtraces are on, and later failures never get the note.
    if (first_failure.exchange(false) && !on) {
        text += "note: run with `GRAPH_ZVK_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    write_stderr(text);
    if (on) write_backtrace();
}

void fail(std::string message, std::source_location where) {
    // The diagnostic is written before the throw, so it appears even if the catcher drops the
    // message.
    write_diagnostic(message, where);
    throw FatalFailure{std::move(message), where};
}

void fail_index(std::size_t len, std::size_t index, std::source_location where) {
    // For example, len 3 and index 5 give "index out of bounds: the len is 3 but the index is 5".
    fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
             std::to_string(index),
         where);
}

}  // namespace zvk
