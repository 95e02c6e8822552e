#include "transfer/export_name.hpp"

#include <gtest/gtest.h>

namespace pellora::transfer {
namespace {

TEST(ExportFileName, UtcDateAndTimeOnTheProlepticCalendar) {
    struct Case {
        std::uint64_t secs;
        const char* name;
    };
    const Case cases[] = {
        {0, "addressbook-19700101-000000.pelbook"},
        {1772694489, "addressbook-20260305-070809.pelbook"},
        {951868799, "addressbook-20000229-235959.pelbook"},  // a leap day of a year divisible by 400
        {951868800, "addressbook-20000301-000000.pelbook"},
        {4107542399, "addressbook-21000228-235959.pelbook"},  // 2100 is no leap year
        {4107542400, "addressbook-21000301-000000.pelbook"},
        {1709164800, "addressbook-20240229-000000.pelbook"},
        {1735689599, "addressbook-20241231-235959.pelbook"},
        {1735689600, "addressbook-20250101-000000.pelbook"},
        {253402300799, "addressbook-99991231-235959.pelbook"},
        {253402300800, "addressbook-100000101-000000.pelbook"},  // the year is padded to four digits, not cut
    };
    for (const auto& c : cases) EXPECT_EQ(export_file_name(c.secs), c.name) << c.secs;
}

}  // namespace
}  // namespace pellora::transfer
