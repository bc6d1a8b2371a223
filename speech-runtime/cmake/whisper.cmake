# nalvo::whisper: the static whisper.cpp and ggml libraries that scripts/setup built into the
# prefix given as NALVO_WHISPER_ROOT (scripts/whisper-prefix plain|tsan prints it).
if(TARGET nalvo::whisper)
  return()
endif()
if(NOT NALVO_WHISPER_ROOT)
  if(NALVO_SANITIZE STREQUAL "thread")
    set(_nalvo_whisper_variant tsan)
  else()
    set(_nalvo_whisper_variant plain)
  endif()
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/whisper-prefix ${_nalvo_whisper_variant}
                  OUTPUT_VARIABLE _nalvo_whisper_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _nalvo_whisper_rc)
  if(NOT _nalvo_whisper_rc EQUAL 0)
    message(FATAL_ERROR "whisper.cpp is not built: run scripts/setup or pass -DNALVO_WHISPER_ROOT=")
  endif()
  set(NALVO_WHISPER_ROOT ${_nalvo_whisper_prefix})
endif()

set(_nalvo_whisper_libs whisper ggml ggml-cpu ggml-base)
foreach(lib IN LISTS _nalvo_whisper_libs)
  if(NOT EXISTS ${NALVO_WHISPER_ROOT}/lib/lib${lib}.a)
    message(FATAL_ERROR "NALVO_WHISPER_ROOT=${NALVO_WHISPER_ROOT} has no lib${lib}.a")
  endif()
endforeach()
message(STATUS "whisper.cpp from ${NALVO_WHISPER_ROOT}")

add_library(nalvo::whisper INTERFACE IMPORTED GLOBAL)
# ggml registers its CPU backend from libggml.a, which refers back into libggml-cpu.a and
# libggml-base.a, so the order is whisper, ggml, ggml-cpu, ggml-base.
target_include_directories(nalvo::whisper INTERFACE ${NALVO_WHISPER_ROOT}/include)
target_link_libraries(nalvo::whisper INTERFACE
  ${NALVO_WHISPER_ROOT}/lib/libwhisper.a
  ${NALVO_WHISPER_ROOT}/lib/libggml.a
  ${NALVO_WHISPER_ROOT}/lib/libggml-cpu.a
  ${NALVO_WHISPER_ROOT}/lib/libggml-base.a
  Threads::Threads -ldl -lm)
