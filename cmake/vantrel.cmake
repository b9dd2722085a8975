# vantrel_package(): one folder = one static library named after its path
# (src/tools/file -> vantrel_tools_file). Sources are the folder's *.cpp files;
# *_test.cpp files form the folder's one test executable.
#
#   vantrel_package(DEPS <libs...> [TEST_DEPS <libs...>] [EXCLUDE <files...>]
#                   [UNITY_EXCLUDE <files...>])
#
# With VANTREL_UNITY (scripts/test turns it on) each library and each test
# executable is compiled in batches of files pasted together: the heavy
# headers are parsed, and their templates compiled, once per batch instead of
# once per file, which is most of a clean build's time. A file whose
# file-local names clash with a sibling's goes to UNITY_EXCLUDE (or rename the
# helper).
# -Wno-restrict: GCC 12 at -O3 reports std::string concatenations with short
# literals as overlapping copies (a known false positive), which would break
# the optimised build of correct code.
set(VANTREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

option(VANTREL_UNITY "Compile each target's sources together in batches" OFF)
set(VANTREL_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch")

# Files whose file-local names clash with a sibling's, by path under src/;
# kept here so a package's own list file needn't change.
set(VANTREL_UNITY_EXCLUDE
    platform/agentkit/runner.cpp          # kEncodeErrorKey, as in model_agent.cpp
    server/engine/websocket_test.cpp      # struct Client, as in server_test.cpp
    eventlog/session_listing.cpp          # nanos(), as in history_file.cpp
    eventlog/history_save_test.cpp        # tempDir(), readAll(), as in history_file_test.cpp
    platform/ooxml/formula.cpp            # Kind, isSpace(), as in numfmt.cpp and xml_scan.cpp
)

function(vantrel_unity target)
  if(VANTREL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH_SIZE})
    # Pasted together, every source is an included file to GCC, which then
    # warns of each class that holds a type from an anonymous namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    set(skip "")
    foreach(file IN LISTS ARGN)
      list(APPEND skip "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endforeach()
    foreach(file IN LISTS VANTREL_UNITY_EXCLUDE)
      list(APPEND skip "${PROJECT_SOURCE_DIR}/src/${file}")
    endforeach()
    foreach(file IN LISTS skip)
      if(EXISTS "${file}")
        set_source_files_properties("${file}" TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# Precompiled headers, shared by every library (one header set) and every
# test program (the same set plus GoogleTest): the standard library, fmt,
# JSON, tl::expected and our most included headers are parsed, and with Clang
# their templates instantiated, once instead of in each of about two hundred
# units, which halves a Clang build. On by default for Clang only: GCC's
# headers save a tenth there and cost a flag-for-flag match.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(vantrel_pch_default ON)
else()
  set(vantrel_pch_default OFF)
endif()
option(VANTREL_PCH "Compile against shared precompiled headers" ${vantrel_pch_default})
set(VANTREL_PCH_HEADERS
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>
    "${PROJECT_SOURCE_DIR}/src/common/context.h" "${PROJECT_SOURCE_DIR}/src/common/error.h"
    "${PROJECT_SOURCE_DIR}/src/common/fs.h" "${PROJECT_SOURCE_DIR}/src/common/json.h"
    "${PROJECT_SOURCE_DIR}/src/common/text.h")
if(VANTREL_PCH)
  # Compiled with the flags of the targets that reuse them: the global ones,
  # the warnings, and the usage requirements of the libraries they include.
  # -pthread everywhere: GTK's flags carry it, and a header compiled without
  # it does not serve a unit compiled with it (on Linux it changes nothing
  # else).
  add_compile_options(-pthread)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/vantrel_pch.cpp" CONTENT "")
  # vantrel_pch_<kind>: a target that only builds the header, with the
  # libraries and headers that kind adds to the common set.
  function(vantrel_pch_target kind type)
    cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
    if(type STREQUAL "OBJECT")
      add_library(vantrel_pch_${kind} OBJECT "${PROJECT_BINARY_DIR}/vantrel_pch.cpp")
    else()
      add_executable(vantrel_pch_${kind} EXCLUDE_FROM_ALL "${PROJECT_BINARY_DIR}/vantrel_pch.cpp")
    endif()
    target_include_directories(vantrel_pch_${kind} PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(vantrel_pch_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                                                      tl::expected ${ARG_LIBS})
    target_compile_options(vantrel_pch_${kind} PRIVATE ${VANTREL_WARNINGS})
    target_precompile_headers(vantrel_pch_${kind} PRIVATE ${VANTREL_PCH_HEADERS} ${ARG_HEADERS})
  endfunction()
  vantrel_pch_target(lib OBJECT)
  if(VANTREL_TESTS)
    # An executable, as the test programs are (their position-independence flag).
    vantrel_pch_target(test EXECUTABLE LIBS GTest::gmock GTest::gtest_main
                       HEADERS <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# vantrel_pch(<target> lib|test): compile the target against the shared headers.
function(vantrel_pch target kind)
  if(VANTREL_PCH)
    target_precompile_headers(${target} REUSE_FROM vantrel_pch_${kind})
  endif()
endfunction()

# The main of every test program: the tests, then a check that they left no
# thread running (src/testing/test_main.cpp).
if(VANTREL_TESTS)
  add_library(vantrel_test_main STATIC "${PROJECT_SOURCE_DIR}/src/testing/test_main.cpp")
  target_link_libraries(vantrel_test_main PUBLIC GTest::gmock GTest::gtest)
  target_compile_options(vantrel_test_main PRIVATE ${VANTREL_WARNINGS})
endif()

function(vantrel_package_name out dir)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${dir}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} "vantrel_${rel}" PARENT_SCOPE)
endfunction()

function(vantrel_package)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;UNITY_EXCLUDE" ${ARGN})
  vantrel_package_name(name "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    get_filename_component(base "${src}" NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cpp$")
      list(APPEND tests "${src}")
    else()
      list(APPEND sources "${src}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
    vantrel_unity(${name} ${ARG_UNITY_EXCLUDE})
    vantrel_pch(${name} lib)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(VANTREL_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} vantrel_test_main)
    # An optimised build compiles its test programs at -O1: they drive the
    # libraries, which keep -O2, and it spares them a quarter of their
    # compile time (half of the optimised build's).
    target_compile_options(${name}_test PRIVATE ${VANTREL_WARNINGS} $<$<CONFIG:Release>:-O1>)
    if(VANTREL_HAVE_LLD)
      target_link_options(${name}_test PRIVATE -fuse-ld=lld)
    endif()
    vantrel_unity(${name}_test ${ARG_UNITY_EXCLUDE})
    vantrel_pch(${name}_test test)
    # Listing the cases starts the program: a large sanitizer build on a busy
    # machine needs more than the default 5 s for it.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "VANTREL_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# vantrel_binary(<name> DEPS <libs...>): a thin entry point in src/cmd/<name>.
function(vantrel_binary bin)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${bin} ${sources})
  target_link_libraries(${bin} PRIVATE ${ARG_DEPS})
  target_compile_options(${bin} PRIVATE ${VANTREL_WARNINGS})
  if(VANTREL_HAVE_RELR AND NOT (VANTREL_SANITIZE AND VANTREL_HAVE_LLD))
    target_link_options(${bin} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  vantrel_unity(${bin})
endfunction()

# vantrel_write_layering(<file>): after every package is declared, one line per
# target of ours: name, folder under the project, what it links (as declared),
# and its sources, tab-separated, lists joined by ";". scripts/check-layering
# reads it to check that each file includes only headers of packages its
# target depends on.
function(vantrel_collect_targets out dir)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vantrel_collect_targets(more "${sub}")
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vantrel_write_layering file)
  vantrel_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  set(content "")
  foreach(t IN LISTS targets)
    if(NOT t MATCHES "^vantrel")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${dir}")
    set(links "")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(l ${t} ${prop})
      if(l)
        list(APPEND links ${l})
      endif()
    endforeach()
    list(FILTER links INCLUDE REGEX "^vantrel")
    list(REMOVE_DUPLICATES links)
    set(sources "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(srcs ${t} SOURCES)
      foreach(s IN LISTS srcs)
        if(NOT IS_ABSOLUTE "${s}")
          set(s "${dir}/${s}")
        else()
          file(RELATIVE_PATH s "${PROJECT_SOURCE_DIR}" "${s}")
        endif()
        list(APPEND sources "${s}")
      endforeach()
    endif()
    string(APPEND content "${t}\t${dir}\t${links}\t${sources}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
endfunction()
