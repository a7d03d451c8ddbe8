#!/usr/bin/env bash
# Every mutable module global must live in the quorvel_state section, where
# the host platform gives each loaded image its own copy. A module object with
# bytes in .data or .bss holds state that would leak from one image load into
# the next: list it and fail. (The host glue in Platform/Host is not module
# state.)
set -euo pipefail
objdir="$1"
bad=0
while IFS= read -r obj; do
  while read -r _ name size _; do
    case "$name" in
      .data|.data.*|.bss|.bss.*)
        if [ $((16#$size)) -ne 0 ]; then
          echo "$obj: $name holds $((16#$size)) bytes outside quorvel_state:" >&2
          objdump -t -j "$name" "$obj" | awk 'NR>4 && NF>=6 {print "    " $NF}' >&2
          bad=1
        fi ;;
    esac
  done < <(objdump -h "$obj" | awk '/^ *[0-9]+ /{print $1, $2, $3}')
done < <(find "$objdir" -name '*.o' -not -path '*/Platform/Host/*' | sort)
[ "$bad" -eq 0 ] && echo "module state: every mutable global is in quorvel_state"
exit "$bad"
