# corvatine_translate(<target> ROM <file> MANIFEST <dir> FILES <n> [DEPENDS <targets>])
#
# Runs the translator on a cartridge image and its manifest, and makes an object library
# <target> of the generated C++ (its translations, dispatch table and expected ROM digest). The
# translator runs again when the image, the manifest or the translator itself changes; it
# rewrites only the files whose text changed, so a rebuild recompiles only what moved.
function(corvatine_translate target)
  cmake_parse_arguments(T "" "ROM;MANIFEST;FILES" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(outputs ${out}/translations.h ${out}/dispatch_table.cpp ${out}/rom_digest.cpp)
  math(EXPR last "${T_FILES} - 1")
  foreach(i RANGE ${last})
    if(i LESS 10)
      set(i "0${i}")
    endif()
    list(APPEND outputs ${out}/translations_${i}.cpp)
  endforeach()
  file(GLOB_RECURSE manifest_files CONFIGURE_DEPENDS ${T_MANIFEST}/*.txt)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND corvatine_translator --rom ${T_ROM} --manifest ${T_MANIFEST} --out ${out} --files ${T_FILES}
    DEPENDS corvatine_translator ${T_ROM} ${manifest_files} ${T_DEPENDS}
    COMMENT "Translating ${T_ROM}"
    VERBATIM)
  add_library(${target} OBJECT ${outputs})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC corvatine_runtime)
  # Generated code: plain and greppable rather than warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
