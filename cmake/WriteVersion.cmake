# Writes the tool's version text (cmake -P, at every build): the project's
# version, what `git describe` says of the checkout, and the build id of the
# firmware image built beside the tool (its SHA-256, which `sha256sum` on a
# shipped QuorvelSmm.efi reproduces). The file is rewritten only when the
# text changes, so an unchanged checkout relinks nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=... [-DIMAGE=...] -P WriteVersion.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --tags
  OUTPUT_VARIABLE describe ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR describe STREQUAL "")
  set(describe "unknown (not built from a git checkout)")
endif()
set(image_id "")
if(IMAGE AND EXISTS "${IMAGE}")
  file(SHA256 "${IMAGE}" image_id)
endif()
set(text "constexpr const char *kProjectVersion = \"${PROJECT_VERSION}\";
constexpr const char *kGitDescribe = \"${describe}\";
constexpr const char *kImageBuildId = \"${image_id}\";
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
