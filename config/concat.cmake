# Joins files into one, each file's bytes as they are, in the order given:
#   cmake -P concat.cmake <out> <file…>
# The result is written only when it differs, so that unchanged parts do not repack the page.
math(EXPR last "${CMAKE_ARGC} - 1")
set(out "${CMAKE_ARGV3}")
set(joined "")
foreach(i RANGE 4 ${last})
  file(READ "${CMAKE_ARGV${i}}" part)
  string(APPEND joined "${part}")
endforeach()
set(old "")
if(EXISTS "${out}")
  file(READ "${out}" old)
endif()
if(NOT old STREQUAL joined)
  file(WRITE "${out}" "${joined}")
endif()
