// A watch over freed memory, preloaded into a test program: while armed, every block handed back to the C
// allocator (free, and realloc when it moves or frees the block) is searched for a few marker texts before it
// goes, and each marker found is counted. A secret whose buffer was not wiped before its release shows up here.
// It allocates nothing itself, so that it may run inside free.
//
//   free_watch_arm(markers, count);  …the work…  free_watch_disarm();  free_watch_hits(i) == 0
//
// Disarming overwrites the markers: a scan of the process's memory afterwards finds only the program's copies.
//
// With FREE_WATCH_TRACE set, the stack of each release that held a marker is written to standard error.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
void __libc_free(void*);
void* __libc_realloc(void*, std::size_t);
}

namespace {

constexpr std::size_t max_markers = 16;
constexpr std::size_t max_marker_bytes = 128;

char markers[max_markers][max_marker_bytes];
std::size_t marker_sizes[max_markers];
std::size_t marker_count = 0;
std::atomic<bool> armed{false};
std::atomic<std::size_t> hits[max_markers];
bool trace = false;
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;

void write_text(const char* text) { (void)!::write(2, text, std::strlen(text)); }

void report(std::size_t marker) {
    if (!trace) return;
    write_text("free_watch: a released block held marker ");
    char digit[2] = {static_cast<char>('0' + marker % 10), 0};
    write_text(digit);
    write_text("\n");
    void* frames[32];
    const int depth = ::backtrace(frames, 32);
    ::backtrace_symbols_fd(frames, depth, 2);
}

// Counts each marker found in the block that is about to be released.
void look_into(void* block) {
    if (!block || !armed.load(std::memory_order_acquire) || inside) return;
    inside = true;
    const std::size_t size = ::malloc_usable_size(block);
    for (std::size_t i = 0; i < marker_count; ++i) {
        if (::memmem(block, size, markers[i], marker_sizes[i])) {
            hits[i].fetch_add(1);
            report(i);
        }
    }
    inside = false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void free(void* block) {
    look_into(block);
    __libc_free(block);
}

__attribute__((visibility("default"))) void* realloc(void* block, std::size_t size) {
    if (!block || !armed.load(std::memory_order_acquire)) return __libc_realloc(block, size);
    // Whether the block moves is known only afterwards; what it held is judged before.
    bool held[max_markers] = {};
    bool any = false;
    if (!inside) {
        inside = true;
        const std::size_t usable = ::malloc_usable_size(block);
        for (std::size_t i = 0; i < marker_count; ++i) {
            held[i] = ::memmem(block, usable, markers[i], marker_sizes[i]) != nullptr;
            any = any || held[i];
        }
        inside = false;
    }
    void* moved = __libc_realloc(block, size);
    if (any && (moved != block || size == 0)) {
        for (std::size_t i = 0; i < marker_count; ++i) {
            if (!held[i]) continue;
            hits[i].fetch_add(1);
            report(i);
        }
    }
    return moved;
}

// Starts counting; each marker is a text of at most 127 bytes. Earlier counts are cleared.
__attribute__((visibility("default"))) int free_watch_arm(const char* const* texts, std::size_t count) {
    if (count > max_markers) return 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = std::strlen(texts[i]);
        if (size == 0 || size >= max_marker_bytes) return 0;
        std::memcpy(markers[i], texts[i], size);
        marker_sizes[i] = size;
        hits[i].store(0);
    }
    marker_count = count;
    trace = std::getenv("FREE_WATCH_TRACE") != nullptr;
    if (trace) {
        void* frame[1];
        ::backtrace(frame, 1);  // loads what backtrace needs now, not inside a release
    }
    armed.store(true, std::memory_order_release);
    return 1;
}

__attribute__((visibility("default"))) void free_watch_disarm() {
    armed.store(false, std::memory_order_release);
    ::explicit_bzero(markers, sizeof markers);
}

__attribute__((visibility("default"))) std::size_t free_watch_hits(std::size_t marker) {
    return marker < max_markers ? hits[marker].load() : 0;
}

}  // extern "C"
