# Shared build helpers. Every subsystem is a static PIC library so its tests
# can link it alone; tavrel_add_shared_library() folds them all into libtavrel.so.
#
# Layers stay visible in the build: a library shows its consumers only its own
# folder (sources keep including "robot_link/x.h" from the tree's root) and the
# part of include/ it implements. A library whose headers include another's
# names it in DEPS; one only its sources use goes in PRIVATE_DEPS.

# Warnings are set for every target at the top level (errors with TAVREL_STRICT).
set(TAVREL_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(TAVREL_ROOT ${TAVREL_ROOT} ABSOLUTE)
define_property(GLOBAL PROPERTY TAVREL_LIBRARIES
  BRIEF_DOCS "subsystem libraries" FULL_DOCS "subsystem libraries folded into libtavrel")

# Makes <dir>/<relative> a symbolic link to <target_path>, creating the folders above it.
function(_tavrel_link_into dir relative target_path)
  get_filename_component(parent ${dir}/${relative} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target_path} ${dir}/${relative} SYMBOLIC)
endfunction()

# tavrel_include_own_folder(<target> <PUBLIC|PRIVATE> [PUBLIC_HEADERS ...])
# Gives <target> an include folder holding only links to the calling
# CMakeLists.txt's folder (so "robot_link/x.h" resolves from the tree's root) and
# to the listed folders or files under include/. A consumer thus cannot reach
# the internals of a library it does not link.
function(tavrel_include_own_folder target scope)
  cmake_parse_arguments(ARG "" "" "PUBLIC_HEADERS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/include_dirs/${target})
  file(REMOVE_RECURSE ${dir})
  file(RELATIVE_PATH own ${TAVREL_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  _tavrel_link_into(${dir} ${own} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header ${ARG_PUBLIC_HEADERS})
    if(NOT EXISTS ${TAVREL_ROOT}/include/${header})
      message(FATAL_ERROR "${target}: include/${header} does not exist")
    endif()
    _tavrel_link_into(${dir} ${header} ${TAVREL_ROOT}/include/${header})
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# tavrel_add_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PUBLIC_HEADERS ...])
#   DEPS            libraries (project or external) that the headers of this one include
#   PRIVATE_DEPS    libraries only its sources use
#   PUBLIC_HEADERS  folders or files under include/ that this library implements,
#                   e.g. tavrel/base or tavrel/mox/scheduler.h
# The library's own folder is the calling CMakeLists.txt's folder. It is
# compiled with hidden visibility: only TAVREL_API names leave libtavrel.so.
function(tavrel_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PUBLIC_HEADERS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  tavrel_include_own_folder(${target} PUBLIC PUBLIC_HEADERS ${ARG_PUBLIC_HEADERS})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVREL_LIBRARIES ${target})
endfunction()

# libtavrel.so: every subsystem's objects, exporting only what include/ marks
# with TAVREL_API (tavrel/base/export.h). Callers get include/ and Eigen, nothing
# internal; the subsystems and their dependencies are linked privately.
function(tavrel_add_shared_library)
  get_property(libs GLOBAL PROPERTY TAVREL_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  # Every object of every subsystem goes in; linking the static libraries as
  # well only brings their external dependencies, since no member is needed twice.
  set(objects "")
  foreach(lib ${libs})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(tavrel SHARED ${objects})
  add_library(tavrel::tavrel ALIAS tavrel)
  target_link_libraries(tavrel PUBLIC Eigen3::Eigen PRIVATE ${libs})
  target_include_directories(tavrel INTERFACE $<BUILD_INTERFACE:${TAVREL_ROOT}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers use C++17 (std::variant, if constexpr).
  target_compile_features(tavrel INTERFACE cxx_std_17)
  # Visibility keeps the project's internals in; the version script also keeps
  # out the template instantiations of third-party headers that declare
  # themselves visible (the standard library, fmt, spdlog, Fast DDS).
  set(script ${TAVREL_ROOT}/cmake/tavrel.map)
  target_link_options(tavrel PRIVATE -Wl,--version-script=${script})
  set_property(TARGET tavrel APPEND PROPERTY LINK_DEPENDS ${script})
  set_target_properties(tavrel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# tavrel_add_gtest(<name> SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s]
#                  [SHARED_SUITES suite ... [SUITE_TIMEOUT s]] [FLOOD_TESTS pattern ...])
# Tests that need machine-wide resources (real-time threads, CPU 1, named
# semaphores) pass RESOURCE_LOCK realtime so ctest never runs them in parallel.
# FLOOD_TESTS names, as gtest filter patterns ("Suite.*", "Suite.Name",
# "Prefix/*"), the tests that raise floods of connections or handshakes
# and judge who still gets through in time: they take the machine's
# loopback and processors for themselves, so ctest runs them one at a time
# (RESOURCE_LOCK handshake_flood, across every program) while the other
# tests of the program run beside anything.
# Every test is a ctest test of its own, in a process of its own, except the
# suites named in SHARED_SUITES: those share what their SetUpTestSuite made
# (one simulator, one scheduler), so each runs as one ctest test named after
# the suite, all its tests in one process.
function(tavrel_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SUITE_TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;SHARED_SUITES;FLOOD_TESTS"
    ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${TAVREL_ROOT}/tests/common/gtest_main.cc)
  target_include_directories(${name} PRIVATE ${TAVREL_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrel_testkit GTest::gtest GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_SUITE_TIMEOUT)
    set(ARG_SUITE_TIMEOUT 600)
  endif()
  # Sanitizer builds run several times slower (the tests stretch their own
  # bounds by the same factor): a limit meant for the real thing would end a
  # sound test on a loaded machine there.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${TAVREL_SLOW_BUILD}")
  math(EXPR ARG_SUITE_TIMEOUT "${ARG_SUITE_TIMEOUT} * ${TAVREL_SLOW_BUILD}")
  # Test discovery re-splits list values and then pairs properties wrongly, so
  # every property carries one value: labels are joined into one ("a-b" still
  # matches ctest -L a and -L b).
  set(props ENVIRONMENT SKIP_DEFAULT_XML_FILE=1)
  if(ARG_LABELS)
    string(REPLACE ";" "-" label "${ARG_LABELS}")
    list(APPEND props LABELS ${label})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(LENGTH ARG_RESOURCE_LOCK n)
    if(n GREATER 1)
      message(FATAL_ERROR "tavrel_add_gtest(${name}): one RESOURCE_LOCK only")
    endif()
    if(ARG_FLOOD_TESTS)
      message(FATAL_ERROR "tavrel_add_gtest(${name}): RESOURCE_LOCK and FLOOD_TESTS each take the lock of their own")
    endif()
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(shared "")
  foreach(suite ${ARG_SHARED_SUITES})
    add_test(NAME ${suite} COMMAND ${name} --gtest_filter=${suite}.*
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${suite} PROPERTIES ${props} TIMEOUT ${ARG_SUITE_TIMEOUT})
    # A sanitizer build's 1 ms loops take much of the processors they run
    # on: with other tests beside them, a real-time suite's simulator falls
    # silent long enough for an arm's link to be judged lost, or its states
    # come so late that moving arms look still. Such a suite takes four
    # processors to itself there.
    if(ARG_RESOURCE_LOCK STREQUAL "realtime" AND TAVREL_SLOW_BUILD GREATER 1)
      set_tests_properties(${suite} PROPERTIES PROCESSORS 4)
    endif()
    list(APPEND shared "${suite}.*")
  endforeach()
  # Each test is found by exactly one of the discoveries below: the flood
  # tests by the second, less the shared suites; the rest by the first.
  set(filter "")
  set(excluded ${shared} ${ARG_FLOOD_TESTS})
  if(excluded)
    string(JOIN ":" excluded ${excluded})
    set(filter TEST_FILTER "-${excluded}")
  endif()
  # Listing a program's tests takes well under a second, but on a loaded
  # machine (or in a sanitizer build) the default 5 s was seen running out.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ${filter}
    PROPERTIES ${props} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FLOOD_TESTS)
    string(JOIN ":" floods ${ARG_FLOOD_TESTS})
    if(shared)
      string(JOIN ":" not_shared ${shared})
      string(APPEND floods "-${not_shared}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TEST_FILTER "${floods}"
      PROPERTIES ${props} RESOURCE_LOCK handshake_flood TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# tavrel_add_fuzzer(<name> SOURCE <file> CORPUS <dir> DEPS ...)
# Always builds <name>_replay, which feeds every corpus file to the target and
# runs as a test; with TAVREL_FUZZ=ON and clang it also builds the libFuzzer binary.
function(tavrel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCE} ${TAVREL_ROOT}/fuzz/replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  if(TAVREL_BUILD_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  if(TAVREL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    # One line per target for scripts/fuzz.sh: name, binary, seed corpus.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets/${name}.txt
      CONTENT "${name}\t$<TARGET_FILE:${name}>\t${ARG_CORPUS}\n")
  endif()
endfunction()

# Every program of the build (tests, the programs tests start, tools,
# benchmarks) links the sanitizer options (tests/common/sanitizer_options.cc):
# a child program needs the same suppressions as its test and must end with
# the same exit status after a report, so that its test sees it. Done once all
# folders are read, so no program is missed, wherever and however it was made.
function(_tavrel_executables_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tavrel_executables_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_tavrel_link_sanitizer_options_into_every_program)
  if(NOT TARGET tavrel_sanitizer_options)
    return()
  endif()
  _tavrel_executables_below(${TAVREL_ROOT} programs)
  foreach(program ${programs})
    # Some programs name the objects among their sources themselves.
    get_target_property(sources ${program} SOURCES)
    if(NOT sources MATCHES "TARGET_OBJECTS:tavrel_sanitizer_options")
      target_link_libraries(${program} PRIVATE tavrel_sanitizer_options)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL _tavrel_link_sanitizer_options_into_every_program)
