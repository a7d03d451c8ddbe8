# The firmware image QuorvelSmm.efi: the module's sources (without the host
# glue) compiled by clang for the UEFI x64 target and linked by lld-link into a
# PE32+ image with no imports. Built as part of every build, beside the host
# programs, from the same sources.

find_program(QUORVEL_CLANGXX NAMES clang++ clang++-14)
find_program(QUORVEL_LLD_LINK NAMES lld-link lld-link-14)
if(NOT QUORVEL_CLANGXX OR NOT QUORVEL_LLD_LINK)
  message(FATAL_ERROR "The firmware image needs clang++ and lld-link (Debian packages clang and lld)")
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
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -I${CMAKE_SOURCE_DIR}/Platform/Include -I${CMAKE_SOURCE_DIR}/Platform -I${CMAKE_SOURCE_DIR})

if(QUORVEL_WERROR)
  list(APPEND QUORVEL_IMAGE_FLAGS -Werror)
endif()

function(quorvel_firmware_image NAME OPTIMIZE)
  set(objdir ${CMAKE_BINARY_DIR}/firmware/${NAME}.obj)
  set(objects)
  foreach(src ${QUORVEL_IMAGE_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${QUORVEL_CLANGXX} ${QUORVEL_IMAGE_FLAGS} ${OPTIMIZE} -c ${src} -o ${obj}
      DEPENDS ${src}
      IMPLICIT_DEPENDS CXX ${src}
      COMMENT "firmware ${NAME}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/firmware/${NAME}.efi)
  add_custom_command(OUTPUT ${image}
    COMMAND ${QUORVEL_LLD_LINK} /nologo /subsystem:efi_runtime_driver /entry:_ModuleEntryPoint
      /nodefaultlib /dynamicbase /fixed:no /machine:x64 /opt:ref ${ARGN}
      /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "firmware ${NAME}: link ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_image ALL DEPENDS ${image})
  set(QUORVEL_${NAME}_IMAGE ${image} PARENT_SCOPE)
  set(QUORVEL_${NAME}_OBJDIR ${objdir} PARENT_SCOPE)
endfunction()

# The shipping image, and a debug variant that carries DWARF for gdb, built
# without optimisation so that every local and line can be inspected.
quorvel_firmware_image(QuorvelSmm -O2)
quorvel_firmware_image(QuorvelSmmDebug "-O0;-g;-gdwarf-4" /debug:dwarf)
