include_guard(GLOBAL)
# Libraries the window does not need to appear sit in modules beside the executable
# (platform/module.hpp). nalvo_lazy_module(<name> OWNER <lib> IMPL <lib> ENTRY <src> LOADED <src>
# LINKED <src> [INCLUDES <dirs>]) builds lib<OUTPUT>.so in the program's folder from the table in IMPL, and makes
# OWNER give each program that links it one provider of the table: the module file when the
# program sets NALVO_LOADS_MODULES (the shipped shell), else the table linked in (tests, tools).
function(nalvo_lazy_module name)
  cmake_parse_arguments(M "" "OWNER;IMPL;ENTRY;LOADED;LINKED;OUTPUT" "INCLUDES" ${ARGN})
  set_target_properties(${M_IMPL} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(nalvo_${name}_module MODULE ${M_ENTRY})
  target_link_libraries(nalvo_${name}_module PRIVATE ${M_IMPL})
  target_link_options(nalvo_${name}_module PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,defs)
  set_target_properties(nalvo_${name}_module PROPERTIES
    OUTPUT_NAME ${M_OUTPUT} PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src
    CXX_VISIBILITY_PRESET hidden)
  # The loader sees the table's headers but links none of its libraries.
  add_library(nalvo_${name}_loaded STATIC ${M_LOADED})
  target_include_directories(nalvo_${name}_loaded PRIVATE ${PROJECT_SOURCE_DIR}/platform/include ${M_INCLUDES})
  add_library(nalvo_${name}_linked STATIC ${M_LINKED})
  target_link_libraries(nalvo_${name}_linked PUBLIC ${M_IMPL})
  target_link_libraries(${M_OWNER} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:NALVO_LOADS_MODULES>>,nalvo_${name}_loaded,nalvo_${name}_linked>)
  set_property(GLOBAL APPEND PROPERTY NALVO_LAZY_MODULES nalvo_${name}_module)
endfunction()

# A program that loads the modules from its own folder, built with them.
function(nalvo_loads_modules target)
  set_target_properties(${target} PROPERTIES NALVO_LOADS_MODULES ON)
  get_property(modules GLOBAL PROPERTY NALVO_LAZY_MODULES)
  if(modules)
    add_dependencies(${target} ${modules})
  endif()
endfunction()
