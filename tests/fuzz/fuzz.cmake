# The fuzz build (-DNALVO_FUZZ=ON, clang): the decoders of outside input compiled from their own
# sources with coverage, AddressSanitizer and UndefinedBehaviorSanitizer, and one libFuzzer
# executable per target. Nothing else of the shell is built, and no whisper.cpp.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz build needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)")
endif()

# clang 16 has the conditionally trivial special members that libstdc++'s <expected> waits for,
# but does not announce them yet.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
# Assertions stay on; sections let the link drop what no target calls (the command layer, the
# window services) instead of building it.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
  -ffunction-sections -fdata-sections)

set(NALVO_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
find_package(CURL REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(NALVO_FUZZ_DEPS REQUIRED IMPORTED_TARGET libwebp libwebpdemux libdeflate libsodium icu-uc libavformat libavcodec libavutil)

# The decoders, each with what it calls.
set(P ${PROJECT_SOURCE_DIR}/platform)
set(S ${PROJECT_SOURCE_DIR}/src)
add_library(nalvo_fuzz_decoders STATIC
  ${P}/core/args.cpp ${P}/core/json.cpp ${P}/core/json_fast.cpp ${P}/core/utf8.cpp ${P}/core/files.cpp ${P}/core/file_io.cpp ${P}/core/socket_io.cpp ${P}/common/accept_gate.cpp ${P}/net/http_client.cpp ${P}/net/curl_table.cpp ${P}/net/module_linked.cpp ${P}/core/base64.cpp ${P}/winrt/registry.cpp ${P}/win32/clipboard.cpp ${P}/win32/clipboard_formats.cpp ${P}/win32/clipboard_service.cpp
  ${P}/updater/updater.cpp ${P}/updater/process_io.cpp ${P}/updater/verify.cpp ${P}/updater/sodium_table.cpp ${P}/updater/module_linked.cpp
  ${S}/auth_server/loopback_http.cpp ${S}/clipboard/image_codec.cpp ${S}/clipboard/png_reader.cpp ${S}/clipboard/deflate_rules.cpp ${S}/clipboard/png_writer.cpp ${S}/modules/images/rare_codecs.cpp ${S}/modules/images/module_linked.cpp ${S}/clipboard/transfer.cpp
  ${S}/clipboard_windows/formats.cpp ${S}/clipboard_windows/clipboard_win32.cpp ${S}/downloads/remote_fetch.cpp
  ${S}/shortcut/shortcut.cpp)
target_include_directories(nalvo_fuzz_decoders PUBLIC ${P}/include ${S})
target_link_libraries(nalvo_fuzz_decoders PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PNG::PNG JPEG::JPEG TIFF::TIFF GIF::GIF CURL::libcurl PkgConfig::NALVO_FUZZ_DEPS)
# nlohmann/json is most of every unit's compile time: parsed once.
target_precompile_headers(nalvo_fuzz_decoders PRIVATE <nlohmann/json.hpp>)

# File transcription without the recognizer: decoding, mixing, resampling, segmenting, stitching.
set(R ${PROJECT_SOURCE_DIR}/speech-runtime/src/speech_runtime)
add_library(nalvo_fuzz_speech STATIC
  ${R}/audio_decoder.cpp ${R}/file_pipeline.cpp ${R}/mix.cpp ${R}/resampler.cpp ${R}/segmenter.cpp ${R}/stitch.cpp)
target_include_directories(nalvo_fuzz_speech PUBLIC ${PROJECT_SOURCE_DIR}/speech-runtime/src ${P}/include)
target_link_libraries(nalvo_fuzz_speech PUBLIC Threads::Threads PkgConfig::NALVO_FUZZ_DEPS)
target_compile_options(nalvo_fuzz_speech PRIVATE -ffp-contract=off -fno-fast-math)

# nalvo_fuzz_target(<name> <library> <sources...>): tests/fuzz/<name>/ is its seed corpus.
set(NALVO_FUZZ_TARGETS "")
function(nalvo_fuzz_target name library)
  add_executable(fuzz_${name} ${ARGN})
  target_link_libraries(fuzz_${name} PRIVATE ${library})
  if(library STREQUAL "nalvo_fuzz_decoders")
    target_precompile_headers(fuzz_${name} REUSE_FROM nalvo_fuzz_decoders)
  endif()
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--gc-sections -Wl,-z,start-stop-gc)
  set(NALVO_FUZZ_TARGETS ${NALVO_FUZZ_TARGETS} ${name} PARENT_SCOPE)
endfunction()

foreach(name json_strict clipboard_transfer html_format loopback_http update_manifest minisign shortcut_settings registry_file)
  nalvo_fuzz_target(${name} nalvo_fuzz_decoders ${NALVO_FUZZ_DIR}/${name}.cpp)
endforeach()
# The strict reader's two readers, held against each other.
target_include_directories(fuzz_json_strict PRIVATE ${P}/core)
# One unit for the six image decoders; each executable finds its format in its own name.
add_library(nalvo_fuzz_image OBJECT ${NALVO_FUZZ_DIR}/image.cpp)
target_link_libraries(nalvo_fuzz_image PUBLIC nalvo_fuzz_decoders)
target_precompile_headers(nalvo_fuzz_image REUSE_FROM nalvo_fuzz_decoders)
foreach(format png jpeg gif webp tiff bmp)
  nalvo_fuzz_target(image_${format} nalvo_fuzz_decoders $<TARGET_OBJECTS:nalvo_fuzz_image>)
endforeach()
nalvo_fuzz_target(audio_file nalvo_fuzz_speech ${NALVO_FUZZ_DIR}/audio_file.cpp)

# The runner reads the list of targets from here.
list(JOIN NALVO_FUZZ_TARGETS "\n" NALVO_FUZZ_TARGET_LINES)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${NALVO_FUZZ_TARGET_LINES}\n")
