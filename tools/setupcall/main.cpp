// setupcall EXPORT [ARGUMENT]
//
// Calls one export of libsetupkit.so and prints "EXPORT=RESULT" (and, for the exports that
// fill a buffer, the buffer on a second line). The library is taken from $SETUPKIT_LIBRARY, or
// else from the directory this program lives in. Exit status: 0 when the export returned 0,
// 1 when it returned anything else, 2 for a usage error, 3 when the library or the export
// could not be loaded (an installer then falls back to another way).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setupkit/setupkit.h"

namespace {

enum class Shape { Path, Void, Buffer };

struct Export {
    const char* name;
    Shape shape;
};

constexpr Export kExports[] = {
    {"install_distserver", Shape::Path},
    {"install_distupdateserver", Shape::Path},
    {"start_distserver", Shape::Void},
    {"start_distupdateserver", Shape::Void},
    {"stop_distserver", Shape::Void},
    {"un_stop_distserver", Shape::Void},
    {"stop_distupdateserver", Shape::Void},
    {"un_stop_distupdateserver", Shape::Void},
    {"unstall_distserver", Shape::Void},
    {"un_unstall_distserver", Shape::Void},
    {"unstall_distupdateserver", Shape::Void},
    {"un_unstall_distupdateserver", Shape::Void},
    {"QuitVod", Shape::Buffer},
    {"Quitdistm", Shape::Void},
    {"Quitdistmonitor", Shape::Void},
    {"GetSetupPath", Shape::Buffer},
    {"FinishSetup", Shape::Void},
};

int usage() {
    std::fprintf(stderr, "usage: setupcall EXPORT [ARGUMENT]\nexports:");
    for (const Export& e : kExports)
        std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
}

std::string library_path() {
    const char* env = std::getenv("SETUPKIT_LIBRARY");
    if (env != nullptr && *env != '\0')
        return env;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libsetupkit.so";
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.find_last_of('/') + 1);
    return dir + "libsetupkit.so";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const Export* chosen = nullptr;
    for (const Export& e : kExports) {
        if (std::strcmp(e.name, argv[1]) == 0)
            chosen = &e;
    }
    if (chosen == nullptr || (chosen->shape == Shape::Path) != (argc == 3) || argc > 3)
        return usage();

    const std::string path = library_path();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "setupcall: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return 3;
    }
    void* symbol = ::dlsym(library, chosen->name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "setupcall: %s has no export %s\n", path.c_str(), chosen->name);
        return 3;
    }

    int32_t result = 0;
    // Room beyond what the exports promise to need; the library writes at most its capacities.
    char buffer[4 * SETUPKIT_PATH_CAPACITY] = {};
    switch (chosen->shape) {
        case Shape::Path:
            result = reinterpret_cast<SetupKitPathFn>(symbol)(argv[2]);
            break;
        case Shape::Void:
            result = reinterpret_cast<SetupKitVoidFn>(symbol)();
            break;
        case Shape::Buffer:
            result = reinterpret_cast<SetupKitBufferFn>(symbol)(buffer);
            break;
    }
    std::printf("%s=%d\n", chosen->name, static_cast<int>(result));
    if (chosen->shape == Shape::Buffer)
        std::printf("%s\n", buffer);
    std::fflush(stdout);
    return result == 0 ? 0 : 1;
}
