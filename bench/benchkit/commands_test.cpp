// The command layer of the benchmarks loads its stores from the benchmark's own data folder, as start-up does,
// and writes nothing in the folder the benchmark was started from.
#include "benchkit/commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "book/book_file.hpp"
#include "store/atomic_write.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;

// Makes an empty temporary folder the current one, so that a store file written through a relative
// or empty path would turn up there and fail the last check.
TEST(BenchCommandLayer, LoadsTheStoresOfItsOwnFolderAndLeavesTheStartingFolderAlone) {
    testkit::TempDir started_from;
    const fs::path before = fs::current_path();
    fs::current_path(started_from.path());
    {
        benchkit::DataFolder folder;
        const pellora::book::Entry entry{"0123456789abcdef",         "router", "10.0.0.1", "admin",
                                         pellora::book::Store::none, ""};
        // The book must be on disk before the layer is made, because the stores are loaded in its
        // constructor.
        ASSERT_TRUE(pellora::store::write_atomically(folder / "addressbook.json", pellora::book::book_text({entry}, {}),
                                                     {.most_bytes = pellora::store::not_read_back}));
        benchkit::CommandLayer layer(folder.facts());
        // The lock is held to the end of the block, where it is released before the layer and then
        // the folder are destroyed. Anything written during that teardown is therefore also seen
        // by the check below.
        auto book = layer.state.book.lock();
        ASSERT_TRUE(book);
        ASSERT_TRUE((*book)->has_value());
        EXPECT_EQ((**book)->path, folder / "addressbook.json");
        EXPECT_EQ((**book)->entries, std::vector<pellora::book::Entry>{entry});
        EXPECT_TRUE(layer.state.facts.load_errors.empty());
        auto pins = layer.state.pins.lock();
        ASSERT_TRUE(pins && (*pins)->has_value());
        EXPECT_EQ((**pins)->path, folder / "pins-by-device.json");
    }
    fs::current_path(before);
    // The iterator is dereferenced only when the expectation fails, so there is a first entry to
    // name.
    EXPECT_TRUE(fs::is_empty(started_from.path())) << fs::directory_iterator(started_from.path())->path();
}

}  // namespace
