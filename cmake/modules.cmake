# One static library per folder under src/ (with its sub-folders), named
# murvane_<module>.
# Sources are every .cpp in the folder except *_test.cpp (unit tests, one
# binary per module registered with CTest) and *_fuzz.cpp (fuzz targets).
set(MURVANE_LINKED_MODULES "")

function(murvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS;TEST_PROPERTIES" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources "")
  set(tests "")
  set(benches "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()

  set(target murvane_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS M_DEPS)
    if(TARGET murvane_${dep})
      target_link_libraries(${target} PUBLIC murvane_${dep})
    endif()
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  endif()
  list(APPEND MURVANE_LINKED_MODULES ${target})
  set(MURVANE_LINKED_MODULES ${MURVANE_LINKED_MODULES} PARENT_SCOPE)

  # Benchmarks are built on demand (ninja <module>_bench), never run by CTest.
  if(benches)
    add_executable(${name}_bench EXCLUDE_FROM_ALL ${benches})
    target_link_libraries(${name}_bench PRIVATE ${target})
    target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()

  # Tests never ask the public STUN servers: an empty MURVANE_STUN_SERVERS
  # leaves only the servers a test starts itself.
  if(MURVANE_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${target} GTest::gmock GTest::gtest_main ${M_TEST_LIBS})
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${name}
                 ENVIRONMENT "MURVANE_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "MURVANE_STUN_SERVERS=set:"
                 ${M_TEST_PROPERTIES})
  endif()
endfunction()
