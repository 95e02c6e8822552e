# One module per folder: its *.cpp make a static library pellora_<name>, its *_test.cpp one GoogleTest
# executable <name>_test registered with CTest, and each *_fuzz.cpp a fuzz target whose corpus is replayed
# under ASan and UBSan by CTest (and, with PELLORA_LIBFUZZER, a libFuzzer binary that `make fuzz` runs).
#
#   pellora_module(<name> [DEPS targets…] [TEST_DEPS targets…] [DEFINES defs…] [TEST_LOCK resource])
#
# TEST_LOCK names a resource the module's tests hold one at a time against every other test naming it.
set(PELLORA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# The launcher binds every symbol when it starts: a libc function first called later would go through the
# dynamic linker's resolver, which saves the vector registers (holding what a copy of a password just moved)
# onto the stack, where nothing wipes them; the relocations are then made read-only as well.
set(PELLORA_LAUNCHER_LINK_OPTIONS LINKER:-z,now)

function(pellora_module name)
  cmake_parse_arguments(M "" "TEST_LOCK" "DEPS;TEST_DEPS;DEFINES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)

  set(lib pellora_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PELLORA_ROOT}/core/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
    target_compile_definitions(${lib} PUBLIC ${M_DEFINES})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PELLORA_ROOT}/core/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()

  if(NOT PELLORA_TESTS)
    return()
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${M_TEST_DEPS} pellora_testkit GTest::gtest_main GTest::gmock)
    set(lock)
    if(M_TEST_LOCK)
      set(lock RESOURCE_LOCK ${M_TEST_LOCK})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS core ENVIRONMENT "PELLORA_SOURCE_DIR=${PELLORA_ROOT};PELLORA_BINARY_DIR=${CMAKE_BINARY_DIR}"
                 ${lock})
    set_property(GLOBAL APPEND PROPERTY PELLORA_CORE_CHECKS ${name}_test)
  endif()

  foreach(fuzz_src ${fuzzers})
    get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
    pellora_fuzz_target(${fuzz_name} ${fuzz_src} "${srcs}" "${M_DEPS}")
  endforeach()
endfunction()

# A fuzz target replayed over its corpus (corpus/<name>/ beside the source) with the module's own sources
# compiled again under the sanitizers, so that the code under test is the instrumented one.
function(pellora_fuzz_target name src module_srcs deps)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_executable(${name}_replay ${src} ${module_srcs} ${PELLORA_ROOT}/tests/fuzz_replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PELLORA_ROOT}/core/src)
  target_link_libraries(${name}_replay PRIVATE ${deps})
  if(NOT PELLORA_SANITIZE AND NOT PELLORA_TSAN)
    target_compile_options(${name}_replay PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${name}_replay PRIVATE -fsanitize=address,undefined)
  endif()
  add_test(NAME ${name}.corpus COMMAND ${name}_replay ${corpus})
  set_property(GLOBAL APPEND PROPERTY PELLORA_CORE_CHECKS ${name}_replay)
  set_tests_properties(${name}.corpus PROPERTIES LABELS core ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

  # With clang and PELLORA_LIBFUZZER on, a libFuzzer binary as well: <name>_fuzzer corpus/<name>/
  if(PELLORA_LIBFUZZER)
    add_executable(${name}_fuzzer ${src} ${module_srcs})
    target_include_directories(${name}_fuzzer PRIVATE ${PELLORA_ROOT}/core/src)
    target_link_libraries(${name}_fuzzer PRIVATE ${deps})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    # For `make fuzz`: each libFuzzer binary with the corpus it starts from and adds to.
    set_property(GLOBAL APPEND PROPERTY PELLORA_FUZZERS "${name}_fuzzer\t$<TARGET_FILE:${name}_fuzzer>\t${corpus}")
  endif()
endfunction()

# A GoogleTest program against a real gnome-keyring: every case a test of its own, run under
# tests/keyring/with-keyring, so that each case has a throwaway keyring of its own and the harness's time limit
# covers one case. WRAP: a command the harness runs under (the harness is the target's emulator, so the listing
# of the cases runs under it as well). FILTER: the cases taken, as --gtest_filter takes them.
#
#   pellora_keyring_tests(<target> <prefix> [FILTER pattern] [WRAP command…])
function(pellora_keyring_tests target prefix)
  cmake_parse_arguments(K "" "FILTER" "WRAP" ${ARGN})
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${K_WRAP} ${PELLORA_ROOT}/tests/keyring/with-keyring)
  set(filter)
  if(K_FILTER)
    set(filter TEST_FILTER ${K_FILTER})
  endif()
  # The harness gives a case 60 s to start its bus and 60 s its keyring (a tenth of a second on an idle
  # machine), and the case itself 420 s (the slowest took 140 s with the machine's load at 45 on 8 processors):
  # the test's limit leaves the harness time to end what it started and say why.
  gtest_discover_tests(${target} TEST_PREFIX ${prefix}. ${filter} DISCOVERY_TIMEOUT 300
                       PROPERTIES TIMEOUT 600)
endfunction()
