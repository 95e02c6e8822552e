// Replays a fuzz target over every file of the corpus folders (or single files) given on the command line,
// so that CTest runs the corpus under the sanitizers without needing libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root = argv[i];
        if (std::filesystem::is_directory(root)) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(root))
                if (item.is_regular_file()) {
                    replay(item.path());
                    ++count;
                }
        } else if (std::filesystem::is_regular_file(root)) {
            replay(root);
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no corpus files found\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
