#include "transfer/export_name.hpp"

#include <cstdio>

namespace pellora::transfer {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar, counted in 400-year eras that start on
// 1 March, so that the leap day falls at the end of each era's year.
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;  // 0000-03-01 to 1970-01-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::uint64_t day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
    const unsigned day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

}  // namespace

std::string export_file_name(std::uint64_t unix_secs) {
    const CivilDate date = civil_from_days(static_cast<std::int64_t>(unix_secs / 86400));
    const std::uint64_t in_day = unix_secs % 86400;
    char name[96];
    std::snprintf(name, sizeof name, "addressbook-%04lld%02u%02u-%02u%02u%02u%s", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day % 3600 / 60),
                  static_cast<unsigned>(in_day % 60), export_file_ending);
    return name;
}

}  // namespace pellora::transfer
