#pragma once
// Where an export lands: the folder "exports" of the data folder, under a name made of the UTC date and time
// it was written, so that exports sort by age and one never needs a second name.
//
//   export_file_name(1772694489) == "addressbook-20260305-070809.pelbook"
#include <cstdint>
#include <string>

namespace pellora::transfer {

inline constexpr const char* exports_folder = "exports";
// The ending of every export file's name, by which an import is picked among other files.
inline constexpr const char* export_file_ending = ".pelbook";

// "addressbook-YYYYMMDD-HHMMSS.pelbook" for a moment given as whole seconds since 1970-01-01 00:00:00 UTC, on
// the proleptic Gregorian calendar, with no time zone or daylight saving.
std::string export_file_name(std::uint64_t unix_secs);

}  // namespace pellora::transfer
