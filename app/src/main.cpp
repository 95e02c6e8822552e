#include <cstdio>

// The version marker that the updater looks for in an executable; it must stand in the binary exactly once.
extern const char version_marker[];
const char version_marker[] = "QVX-PELLORA-VERSION=0.9.7;";

int main() {
    std::puts(version_marker);
    return 0;
}
