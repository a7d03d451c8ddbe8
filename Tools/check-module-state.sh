#!/usr/bin/env bash
# Every mutable module global must live in the quorvel_state section, where
# the host platform gives each loaded image its own copy. A module object with
# bytes in .data or .bss holds state that would leak from one image load into
# the next: list it and fail. (The host glue in Platform/Host is not module
# state.)
#
# Usage: Tools/check-module-state.sh OBJECT_DIR
#   OBJECT_DIR: the module library's objects, e.g.
#   build/host/CMakeFiles/quorvel_module.dir (the ctest ModuleState.AllGlobalsInStateSection)
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OBJECT_DIR (e.g. build/host/CMakeFiles/quorvel_module.dir)" >&2
  exit 2
fi
objdir="$1"
if [ ! -d "$objdir" ]; then
  echo "check-module-state: $objdir: no such folder (build the host preset first)" >&2
  exit 2
fi
count=$(find "$objdir" -name '*.o' -not -path '*/Platform/Host/*' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "check-module-state: $objdir holds no module objects (*.o); is it the quorvel_module.dir of a built tree?" >&2
  exit 2
fi
bad=0
while IFS= read -r obj; do
  while read -r _ name size _; do
    case "$name" in
      .data.rel.ro|.data.rel.ro.*) ;;  # read-only once relocated: tables of addresses, not state
      .data|.data.*|.bss|.bss.*)
        if [ $((16#$size)) -ne 0 ]; then
          echo "$obj: $name holds $((16#$size)) bytes outside quorvel_state:" >&2
          objdump -t -j "$name" "$obj" | awk 'NR>4 && NF>=6 {print "    " $NF}' >&2
          bad=1
        fi ;;
    esac
  done < <(objdump -h "$obj" | awk '/^ *[0-9]+ /{print $1, $2, $3}')
done < <(find "$objdir" -name '*.o' -not -path '*/Platform/Host/*' | sort)
[ "$bad" -eq 0 ] && echo "module state: every mutable global of $count objects is in quorvel_state"
exit "$bad"
