# corvatine_translate(<target> ROM <file> MANIFEST <dir> FILES <n> [GAME] [NO_RUNTIME] [DEPENDS <files>])
#
# Runs the translator on a cartridge image and its manifest, and makes an object library
# <target> of the generated C++ (its translations, dispatch table and expected ROM digest). The
# translator runs again when the image, the manifest or the translator itself changes; it
# rewrites only the files whose text changed, so a rebuild recompiles only what moved. The stamp it
# writes last is an output too: a run cut short leaves none, and the next build translates again
# rather than compile a set of files of which some are old.
# GAME: the image must be the game's ROM; another cartridge is refused in one line before anything
# is translated. NO_RUNTIME leaves the runtime out, for a test that supplies its own runtime entry points and
# include directories; a manifest made during the build is passed in DEPENDS.
function(corvatine_translate target)
  cmake_parse_arguments(T "GAME;NO_RUNTIME" "ROM;MANIFEST;FILES" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(outputs ${out}/translations.h ${out}/dispatch_table.cpp ${out}/rom_digest.cpp)
  set(stamp ${out}/translation.stamp)
  math(EXPR last "${T_FILES} - 1")
  foreach(i RANGE ${last})
    if(i LESS 10)
      set(i "0${i}")
    endif()
    list(APPEND outputs ${out}/translations_${i}.cpp)
  endforeach()
  set(manifest_files)
  if(IS_DIRECTORY ${T_MANIFEST})
    file(GLOB_RECURSE manifest_files CONFIGURE_DEPENDS ${T_MANIFEST}/*.txt)
  endif()
  set(identity_check)
  if(T_GAME)
    set(identity_check COMMAND corvatine_translator --check-game-rom ${T_ROM})
  endif()
  add_custom_command(
    OUTPUT ${outputs} ${stamp}
    ${identity_check}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND corvatine_translator --rom ${T_ROM} --manifest ${T_MANIFEST} --out ${out} --files ${T_FILES}
    DEPENDS corvatine_translator ${T_ROM} ${manifest_files} ${T_DEPENDS}
    COMMENT "Translating ${T_ROM}"
    VERBATIM)
  add_library(${target} OBJECT ${outputs})
  target_include_directories(${target} PUBLIC ${out})
  if(NOT T_NO_RUNTIME)
    target_link_libraries(${target} PUBLIC corvatine_runtime)
  endif()
  # Generated code: plain and greppable rather than warning-free.
  # No debug information: it costs more than the code itself in a build of the whole game.
  target_compile_options(${target} PRIVATE -w -g0)
endfunction()
