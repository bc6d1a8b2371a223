# Audio conditioning, decoding and stitching sources. Their sums must come out exactly as
# written (single-precision energies, 64-bit resampler averages), so they are compiled without
# floating-point contraction or fast-math wherever they are built.
#
# nalvo_speech_audio_library(<var>) sets <var> to the library that holds them: the speech
# runtime when it is configured, otherwise a library of these sources alone, so the audio code
# can be tested without whisper.cpp.
set(NALVO_SPEECH_AUDIO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audio_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segmenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stitch.cpp)
set(NALVO_SPEECH_AUDIO_FLAGS "-ffp-contract=off;-fno-fast-math")

function(nalvo_speech_audio_library out_var)
  if(TARGET nalvo_speech_runtime)
    set_source_files_properties(${NALVO_SPEECH_AUDIO_SOURCES} TARGET_DIRECTORY nalvo_speech_runtime
      PROPERTIES COMPILE_OPTIONS "${NALVO_SPEECH_AUDIO_FLAGS}")
    set(${out_var} nalvo_speech_runtime PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET nalvo_speech_audio)
    pkg_check_modules(NALVO_AUDIO_DEPS REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil icu-uc)
    add_library(nalvo_speech_audio STATIC ${NALVO_SPEECH_AUDIO_SOURCES})
    target_include_directories(nalvo_speech_audio PUBLIC
      ${PROJECT_SOURCE_DIR}/speech-runtime/src ${PROJECT_SOURCE_DIR}/platform/include)
    target_link_libraries(nalvo_speech_audio PUBLIC PkgConfig::NALVO_AUDIO_DEPS)
    target_compile_options(nalvo_speech_audio PRIVATE ${NALVO_SPEECH_AUDIO_FLAGS})
  endif()
  set(${out_var} nalvo_speech_audio PARENT_SCOPE)
endfunction()
