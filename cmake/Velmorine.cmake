# velmorine_module(NAME SOURCES ... DEPS ...): one static library per module,
# linked only to the modules it builds on.
set(VELMORINE_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELMORINE_WARNINGS -Wshadow=local)
endif()

function(velmorine_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vm_${name} STATIC ${M_SOURCES})
  add_library(velmorine::${name} ALIAS vm_${name})
  target_include_directories(vm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vm_${name} PRIVATE ${VELMORINE_WARNINGS})
  target_link_libraries(vm_${name} PUBLIC ${M_DEPS})
endfunction()

# velmorine_test(NAME SOURCES ... DEPS ... [LABEL label] [SERIAL] [LOCK name]): a
# GoogleTest binary run by CTest, labelled NAME unless told otherwise.
function(velmorine_test name)
  if(NOT VELMORINE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "LABEL;FIXTURES;LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL ${name})
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${VELMORINE_WARNINGS})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock_main)
  # SERIAL: the binary's tests run alone (timing-sensitive under load).
  if(T_SERIAL)
    set(serial TRUE)
  else()
    set(serial FALSE)
  endif()
  # FIXTURES: a CTest fixture (a peer started once for the run) the tests need.
  set(fixtures "")
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  # LOCK: a resource (a fixed port) no other test holding it runs beside.
  set(lock "")
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABEL} RUN_SERIAL ${serial} ${fixtures} ${lock})
endfunction()
