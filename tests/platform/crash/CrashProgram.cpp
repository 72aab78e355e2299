// A program that crashes on purpose, the way its first argument chooses, with the crash
// reporter installed:
//     null       writes through a null pointer
//     divide     divides an integer by zero
//     abort      calls abort()
//     overflow   recurses until the stack runs out
//     thread     writes through a null pointer on a second thread, named "crash-worker"
//     wait       prints "ready" and waits for a signal from outside
//     nohelper   as null, but the helper that writes the full report cannot be started
// The crash sites carry "crash-site: <mode>" comments, which the tests look up for the line
// numbers the report must show.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/CrashReporter.h"

struct Position {
    int x;
    int y;
    const char* label;
};

int g_crash_counter = 0x1234;
const char* g_crash_text = "crash program";

namespace {

volatile int g_zero = 0;
int* volatile g_null = nullptr;

}  // namespace

__attribute__((noinline)) int crash_null_dereference(int depth) {
    Position where{3, 4, "origin"};
    const char* mode = "null pointer";
    *g_null = depth + where.x;  // crash-site: null
    return where.y + (mode != nullptr);
}

__attribute__((noinline)) int crash_divide(int dividend) {
    return dividend / g_zero;  // crash-site: divide
}

__attribute__((noinline)) void crash_abort() {
    abort();  // crash-site: abort
}

__attribute__((noinline)) int crash_overflow(int depth) {
    volatile char pad[256];
    pad[depth % sizeof pad] = static_cast<char>(depth);
    // Always true, but the compiler cannot know.
    if (g_zero == 0)
        return crash_overflow(depth + 1) + pad[0];
    return pad[0];
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    bool installed =
        strcmp(mode, "nohelper") == 0
            ? tarn::CrashReporter::install(tarn::CrashReporter::report_path_for(argv[0]),
                                           "/nonexistent/crash-helper")
            : tarn::CrashReporter::install();
    if (!installed) {
        fprintf(stderr, "crash reporter not installed\n");
        return 2;
    }
    if (strcmp(mode, "null") == 0 || strcmp(mode, "nohelper") == 0)
        return crash_null_dereference(5);
    if (strcmp(mode, "divide") == 0)
        return crash_divide(7);
    if (strcmp(mode, "abort") == 0)
        crash_abort();
    if (strcmp(mode, "overflow") == 0)
        return crash_overflow(0);
    if (strcmp(mode, "thread") == 0) {
        std::thread worker([] {
            pthread_setname_np(pthread_self(), "crash-worker");
            tarn::CrashReporter::prepare_thread();
            crash_null_dereference(6);
        });
        worker.join();
    }
    if (strcmp(mode, "wait") == 0) {
        printf("ready\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    fprintf(stderr, "unknown mode '%s'\n", mode);
    return 2;
}
