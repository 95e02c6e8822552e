// Loaded into a FUSE daemon that forwards locks to its own calls (bindfs --enable-lock-forwarding): every flock
// it makes is refused as a file system without a lock manager refuses it, so that the mount it serves refuses
// flock with "No locks available" to every process, as some network file systems do.
#include <cerrno>

extern "C" int flock(int, int) {
    errno = ENOLCK;
    return -1;
}
