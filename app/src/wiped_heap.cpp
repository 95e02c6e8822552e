// Every block that the program's C++ code gives back is overwritten with zeros over its whole allocation before
// the C allocator takes it again. Passwords, passphrases and plaintexts pass through many buffers on their way
// (the call's argument text, the JSON reader's growing buffers, strings moved between records, task frames),
// and a buffer that grows leaves its former block behind: wiping at the release itself leaves none of them in
// released memory, whichever code made the copy. What the C libraries allocate for themselves (GLib, the web
// engine) does not pass through here; the window layer wipes what it receives from them.
//
// Replacing these is the language's own way: the operators below take the place of the standard library's for
// the whole program. Under AddressSanitizer the sanitizer's own operators stay, as its checks need them.
#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLORA_HEAP_OF_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELLORA_HEAP_OF_SANITIZER 1
#endif

#ifndef PELLORA_HEAP_OF_SANITIZER

namespace {

void wipe_and_free(void* block) noexcept {
    if (!block) return;
    explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept { wipe_and_free(block); }
void operator delete[](void* block) noexcept { wipe_and_free(block); }
void operator delete(void* block, std::size_t) noexcept { wipe_and_free(block); }
void operator delete[](void* block, std::size_t) noexcept { wipe_and_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { wipe_and_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { wipe_and_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { wipe_and_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wipe_and_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wipe_and_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wipe_and_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipe_and_free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipe_and_free(block); }

// OpenSSL's own blocks go the same way: its record buffers hold what a connection sends before it is sealed
// (a sign-in's password among it), and its contexts hold keys. OpenSSL takes these functions only before it
// has allocated anything, which a static initializer is: nothing of the program uses OpenSSL before main.
namespace {

void* openssl_allocate(std::size_t size, const char*, int) { return std::malloc(size); }

// A block that grows into a new place is moved here rather than by realloc, so that its old place is wiped.
void* openssl_reallocate(void* block, std::size_t size, const char*, int) {
    if (!block) return std::malloc(size);
    if (size == 0) {
        wipe_and_free(block);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(block);
    if (size <= held) return block;
    void* moved = std::malloc(size);
    if (!moved) return nullptr;
    memcpy(moved, block, held);
    wipe_and_free(block);
    return moved;
}

void openssl_release(void* block, const char*, int) { wipe_and_free(block); }

[[maybe_unused]] const bool openssl_releases_wiped =
    CRYPTO_set_mem_functions(openssl_allocate, openssl_reallocate, openssl_release) == 1;

}  // namespace

#endif
