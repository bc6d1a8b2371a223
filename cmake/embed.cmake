# Embedding of build-time files into the executable with the assembler's .incbin, so large
# files cost no compile time and stay in read-only data.

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# nalvo_embed_files(<target> <symbol> <file> [<symbol> <file> ...])
# Each file becomes `extern "C" const char <symbol>[]` (NUL-terminated) and `<symbol>_size`.
function(nalvo_embed_files target)
  set(sources "")
  set(args ${ARGN})
  list(LENGTH args count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} symbol)
    list(GET args ${j} file)
    set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_${symbol}.S)
    file(WRITE ${asm}.in
"    .section .rodata
    .global @SYMBOL@
    .global @SYMBOL@_size
    .balign 16
@SYMBOL@:
    .incbin \"@FILE@\"
    .byte 0
@SYMBOL@_end:
    .balign 8
@SYMBOL@_size:
    .quad @SYMBOL@_end - @SYMBOL@ - 1
    .section .note.GNU-stack,\"\",@progbits
")
    set(SYMBOL ${symbol})
    set(FILE ${file})
    configure_file(${asm}.in ${asm} @ONLY)
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
    list(APPEND sources ${asm})
  endforeach()
  add_library(${target} STATIC ${sources})
endfunction()

# nalvo_embed_assets(<target> <table-name> <folder> [BLOCK_SIZE <bytes>])
# Compresses every file below the folder with Brotli (identical files share one stream; files
# larger than a block may be kept in blocks, 1 MiB unless BLOCK_SIZE says otherwise) and emits a
# lookup table `nalvo::assets::<table-name>()`.
function(nalvo_embed_assets target name folder)
  cmake_parse_arguments(E "" "BLOCK_SIZE" "" ${ARGN})
  set(block_option "")
  if(E_BLOCK_SIZE)
    set(block_option --block-size ${E_BLOCK_SIZE})
  endif()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(
    OUTPUT ${out}/table.cpp ${out}/blob.bin
    COMMAND nalvo-embed-assets ${block_option} ${folder} ${name} ${out}
    DEPENDS nalvo-embed-assets ${inputs}
    COMMENT "Embedding ${folder}")
  set(asm ${out}/blob.S)
  file(MAKE_DIRECTORY ${out})
  # Written only when it changes: a rewrite at every configure would rebuild and relink the
  # executable on every scripts/run.
  file(CONFIGURE OUTPUT ${asm} CONTENT
"    .section .rodata
    .global nalvo_assets_blob_${name}
    .balign 16
nalvo_assets_blob_${name}:
    .incbin \"${out}/blob.bin\"
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
" @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${out}/blob.bin)
  add_library(${target} STATIC ${out}/table.cpp ${asm})
  target_link_libraries(${target} PUBLIC nalvo_asset_table)
endfunction()
