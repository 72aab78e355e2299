// The exported C functions: argument checks and a wall that no exception crosses.
#include "setupkit/setupkit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "setupkit/ClientPrograms.h"
#include "setupkit/ServiceSetup.h"

namespace {

using tarn::ClientPrograms;
using tarn::ServiceSetup;

// Runs body and turns any exception into on_exception, so no C++ exception crosses the C boundary;
// each export passes the code the header lists for its own kind of failure, for example -4 for
// install and -5 for stop.
template <typename Body>
int32_t guarded(int32_t on_exception, Body body) {
    try {
        return body();
    } catch (...) {
        return on_exception;
    }
}

// The debug output of the library: one line on standard error.
void debug_output(const std::string& line) {
    // Writes the line and a newline with raw write() calls: a partial write resumes from done, an
    // interrupted call is retried, and any other error or a zero-byte write drops the rest
    // silently.
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" {

SETUPKIT_API int32_t install_distserver(const char* binary_path) {
    return guarded(-4, [&] { return ServiceSetup::main_service().install(binary_path); });
}

SETUPKIT_API int32_t install_distupdateserver(const char* binary_path) {
    return guarded(-4, [&] { return ServiceSetup::update_service().install(binary_path); });
}

SETUPKIT_API int32_t start_distserver(void) {
    return guarded(-3, [] { return ServiceSetup::main_service().start(); });
}

SETUPKIT_API int32_t start_distupdateserver(void) {
    return guarded(-3, [] { return ServiceSetup::update_service().start(); });
}

SETUPKIT_API int32_t stop_distserver(void) {
    return guarded(-5, [] { return ServiceSetup::main_service().stop(false); });
}

// The un_ variants pass true, so the uninstaller is also told of a service that cannot be opened.
SETUPKIT_API int32_t un_stop_distserver(void) {
    return guarded(-5, [] { return ServiceSetup::main_service().stop(true); });
}

SETUPKIT_API int32_t stop_distupdateserver(void) {
    return guarded(-5, [] { return ServiceSetup::update_service().stop(false); });
}

SETUPKIT_API int32_t un_stop_distupdateserver(void) {
    return guarded(-5, [] { return ServiceSetup::update_service().stop(true); });
}

SETUPKIT_API int32_t unstall_distserver(void) {
    return guarded(-2, [] { return ServiceSetup::main_service().remove(false); });
}

SETUPKIT_API int32_t un_unstall_distserver(void) {
    return guarded(-2, [] { return ServiceSetup::main_service().remove(true); });
}

SETUPKIT_API int32_t unstall_distupdateserver(void) {
    return guarded(-2, [] { return ServiceSetup::update_service().remove(false); });
}

SETUPKIT_API int32_t un_unstall_distupdateserver(void) {
    return guarded(-2, [] { return ServiceSetup::update_service().remove(true); });
}

SETUPKIT_API int32_t QuitVod(char* result) {
    return guarded(1, [&] {
        // Cleared first, so a caller that gets 1 after an exception still finds an empty string.
        if (result != nullptr)
            result[0] = '\0';
        std::string text;
        const int rc = ClientPrograms::quit_vod(text);
        // Both texts must fit with their terminator: "succeed" is 7 characters plus the NUL,
        // exactly the 8 bytes of SETUPKIT_RESULT_CAPACITY.
        static_assert(sizeof("succeed") <= SETUPKIT_RESULT_CAPACITY &&
                      sizeof("cancel") <= SETUPKIT_RESULT_CAPACITY);
        if (result != nullptr)
            std::memcpy(result, text.c_str(), text.size() + 1);
        return rc;
    });
}

SETUPKIT_API int32_t Quitdistm(void) {
    return guarded(-1, [] { return ClientPrograms::quit_console(false); });
}

SETUPKIT_API int32_t Quitdistmonitor(void) {
    return guarded(-1, [] { return ClientPrograms::quit_console(true); });
}

SETUPKIT_API int32_t GetSetupPath(char* path) {
    return guarded(0, [&] {
        debug_output("SetupHelper: GetSetupPath.");
        // A null buffer gets nothing written and still counts as success.
        if (path == nullptr)
            return 0;
        std::string found;
        // A path that does not fit the caller's buffer would be a wrong path: it is not written.
        if (ClientPrograms::setup_path(found) && found.size() < SETUPKIT_PATH_CAPACITY)
            std::memcpy(path, found.c_str(), found.size() + 1);
        // Logs whatever the buffer now holds, either the found path or its earlier content;
        // strnlen keeps the read within the 260-byte capacity.
        debug_output(std::string(path, ::strnlen(path, SETUPKIT_PATH_CAPACITY)));
        return 0;
    });
}

SETUPKIT_API int32_t FinishSetup(void) {
    // Does no work and always reports success.
    return 0;
}

}  // extern "C"
