# The firmware image QuorvelSmm.efi: the module's sources (without the host
# glue) compiled by clang for the UEFI x64 target and linked by lld-link into a
# PE32+ image with no imports. Built as part of every build, beside the host
# programs, from the same sources.

find_program(QUORVEL_CLANGXX NAMES clang++ clang++-14)
find_program(QUORVEL_LLD_LINK NAMES lld-link lld-link-14)
find_program(QUORVEL_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14)
if(NOT QUORVEL_CLANGXX OR NOT QUORVEL_LLD_LINK OR NOT QUORVEL_LLVM_OBJCOPY)
  message(FATAL_ERROR "The firmware image needs clang++, lld-link and llvm-objcopy (Debian packages clang, lld and llvm)")
endif()

# Sources of the image: the module and the kit, the firmware instance of the
# hardware routines, and no host glue.
file(GLOB_RECURSE QUORVEL_IMAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Universal/*.cpp
  ${CMAKE_SOURCE_DIR}/Library/*.cpp
  ${CMAKE_SOURCE_DIR}/Platform/Library/*.cpp
  ${CMAKE_SOURCE_DIR}/Platform/Library/X64/*.S
  ${CMAKE_SOURCE_DIR}/Platform/Firmware/*.cpp
  ${CMAKE_SOURCE_DIR}/Platform/Firmware/*.S)

set(QUORVEL_IMAGE_FLAGS
  --target=x86_64-unknown-windows
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -fno-builtin-memcpy -fno-builtin-memset
  -Wall -Wextra -Wno-unused-command-line-argument
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -fdebug-compilation-dir=. -mllvm -dwarf-linkage-names=Abstract
  -I${CMAKE_SOURCE_DIR}/Platform/Include -I${CMAKE_SOURCE_DIR}/Platform -I${CMAKE_SOURCE_DIR})

if(QUORVEL_WERROR)
  list(APPEND QUORVEL_IMAGE_FLAGS -Werror)
endif()

# Compiles the image's sources with the given flags into OBJDIR and links
# them into OUT (extra lld-link options after OUT); the objects land in
# OBJECTS_VAR.
function(quorvel_firmware_link NAME OBJDIR OUT FLAGS)
  set(objects)
  foreach(src ${QUORVEL_IMAGE_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${OBJDIR}/${objname}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OBJDIR}
      COMMAND ${QUORVEL_CLANGXX} ${QUORVEL_IMAGE_FLAGS} ${FLAGS} -c ${src} -o ${obj}
      DEPENDS ${src}
      IMPLICIT_DEPENDS CXX ${src}
      COMMENT "firmware ${NAME}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${OUT}
    COMMAND ${QUORVEL_LLD_LINK} /nologo /subsystem:efi_runtime_driver /entry:_ModuleEntryPoint
      /nodefaultlib /dynamicbase /fixed:no /machine:x64 /opt:ref /Brepro ${ARGN}
      /out:${OUT} ${objects}
    DEPENDS ${objects}
    COMMENT "firmware ${NAME}: link"
    VERBATIM)
endfunction()

set(QUORVEL_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)

# The image is built once, optimised and with DWARF: that is the debug
# companion QuorvelSmmDebug.efi. The shipped QuorvelSmm.efi is the companion
# with its debug sections and symbol table stripped, so its code and data are
# the companion's bytes and every symbol, line and block the tools show of the
# companion is one of the shipped image. (/debug would turn /opt:ref off;
# it is asked for again.)
set(QUORVEL_QuorvelSmmDebug_IMAGE ${QUORVEL_FIRMWARE_DIR}/QuorvelSmmDebug.efi)
set(QUORVEL_QuorvelSmmDebug_OBJDIR ${QUORVEL_FIRMWARE_DIR}/QuorvelSmm.obj)
quorvel_firmware_link(QuorvelSmmDebug ${QUORVEL_QuorvelSmmDebug_OBJDIR} ${QUORVEL_QuorvelSmmDebug_IMAGE}
  "-O2;-g;-gdwarf-4" /debug:dwarf)
set(QUORVEL_QuorvelSmm_IMAGE ${QUORVEL_FIRMWARE_DIR}/QuorvelSmm.efi)
set(QUORVEL_QuorvelSmm_OBJDIR ${QUORVEL_QuorvelSmmDebug_OBJDIR})
add_custom_command(OUTPUT ${QUORVEL_QuorvelSmm_IMAGE}
  COMMAND ${QUORVEL_LLVM_OBJCOPY} --strip-all ${QUORVEL_QuorvelSmmDebug_IMAGE} ${QUORVEL_QuorvelSmm_IMAGE}
  DEPENDS ${QUORVEL_QuorvelSmmDebug_IMAGE}
  COMMENT "firmware QuorvelSmm: strip the companion into QuorvelSmm.efi"
  VERBATIM)
add_custom_target(QuorvelSmmDebug_image ALL DEPENDS ${QUORVEL_QuorvelSmmDebug_IMAGE})
add_custom_target(QuorvelSmm_image ALL DEPENDS ${QUORVEL_QuorvelSmm_IMAGE})
