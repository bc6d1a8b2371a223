include_guard(GLOBAL)
# Test support shared by every test folder: the headless shell fixture and nalvo_gtest().
find_package(GTest REQUIRED)

set(NALVO_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)
# Programs that run the shell's speech without the module file beside them link this; its source
# is compiled into each of them, so its registration is never dropped from an archive.
add_library(nalvo_speech_linked INTERFACE)
target_sources(nalvo_speech_linked INTERFACE ${NALVO_TEST_SUPPORT_DIR}/linked_speech_module.cpp)
target_link_libraries(nalvo_speech_linked INTERFACE nalvo_shell nalvo_speech_module_impl)
add_library(nalvo_test_support STATIC ${NALVO_TEST_SUPPORT_DIR}/shell_fixture.cpp)
target_include_directories(nalvo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(nalvo_test_support PUBLIC nalvo_shell nalvo_speech_linked nalvo_platform_headless GTest::gtest GTest::gtest_main)

# nalvo_gtest(<name> LABEL <label> SOURCES ... [LIBS ...] [TIMEOUT s]): one registered test binary.
function(nalvo_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE nalvo_test_support ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "GGML_NO_BACKTRACE=1")
endfunction()
