# Sourced by the scripts under Tools/perf that measure a build: a build made
# from another source tree would measure that tree, not this checkout.
#   require_build_of_checkout NAME BUILD_DIR ROOT
# exits 2 with NAME's message unless BUILD_DIR's CMake cache names ROOT as its
# source directory.
require_build_of_checkout() {
  local name=$1 build=$2 root=$3 home
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$home" ] || [ "$(cd "$home" 2>/dev/null && pwd)" != "$root" ]; then
    echo "$name: $build is not a build of this checkout ($root) but of ${home:-an unknown source tree}; run the script of that checkout, or build this one" >&2
    exit 2
  fi
}
