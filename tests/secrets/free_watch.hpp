#pragma once
// The test side of free_watch (the library preloaded into the test program): found by name, since the program
// does not link it.
#include <dlfcn.h>

#include <cstddef>

namespace pellora::testing {

struct FreeWatch {
    int (*arm)(const char* const*, std::size_t) = nullptr;
    void (*disarm)() = nullptr;
    std::size_t (*hits)(std::size_t) = nullptr;

    static FreeWatch find() {
        FreeWatch w;
        w.arm = reinterpret_cast<int (*)(const char* const*, std::size_t)>(::dlsym(RTLD_DEFAULT, "free_watch_arm"));
        w.disarm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "free_watch_disarm"));
        w.hits = reinterpret_cast<std::size_t (*)(std::size_t)>(::dlsym(RTLD_DEFAULT, "free_watch_hits"));
        return w;
    }
    bool found() const { return arm && disarm && hits; }
};

}  // namespace pellora::testing
