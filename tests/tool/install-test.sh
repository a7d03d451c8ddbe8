#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses what was installed as a
# user would: the tool on an installed example (with the installed host
# module object and with the installed firmware image), its man page, its shell
# completions, the documentation.
#
# Usage: tests/tool/install-test.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: install-test.sh BUILD_DIR}"
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -x "$build/quorvel-emu" ]; then
  echo "install-test: $build is not a built quorvel-emu build folder" >&2
  exit 2
fi
prefix="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install-test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
tool="$prefix/bin/quorvel-emu"
[ -x "$tool" ] || fail "no bin/quorvel-emu"
examples="$prefix/share/quorvel-smm/examples"
# The host build of the module, which the tool loads from beside its images.
host_modules=("$prefix"/lib*/quorvel-smm/QuorvelSmmHost.so)
[ -f "${host_modules[0]}" ] || fail "no lib/quorvel-smm/QuorvelSmmHost.so installed"

# The installed tool on installed examples, one of them including another.
# Output is taken whole before it is searched: grep -q stops reading at its
# match, and the tool's next write would then fail under pipefail.
default_out="$("$tool" run -q "$examples/default.toml")" || fail "default.toml did not run"
grep -q "result       EFI_SUCCESS" <<<"$default_out" || fail "default.toml did not succeed"
"$tool" run -q "$examples/recovery-on-default.toml" >/dev/null || fail "recovery-on-default.toml (an include) failed"
version_out="$("$tool" --version)" || fail "--version failed"
grep -q "^report schema_version " <<<"$version_out" || fail "--version names no schema version"

images=("$prefix"/lib*/quorvel-smm/QuorvelSmm.efi)
if grep -q "^QUORVEL_BUILD_IMAGE:BOOL=ON" "$build/CMakeCache.txt"; then
  [ -f "${images[0]}" ] || fail "no QuorvelSmm.efi installed"
  [ -f "$(dirname "${images[0]}")/QuorvelSmmDebug.efi" ] || fail "no debug companion QuorvelSmmDebug.efi installed"
  code=0
  "$tool" run -q --image "${images[0]}" "$examples/default.toml" >/dev/null 2>"$prefix/image.err" || code=$?
  # A build that cannot host images (the sanitizer build) says so.
  if [ $code -ne 0 ] && ! grep -q "images cannot run\|sanitizer build" "$prefix/image.err"; then
    fail "the installed image did not run: $(cat "$prefix/image.err")"
  fi
fi

# The man page, generated from the help: every subcommand in it.
page="$prefix/share/man/man1/quorvel-emu.1"
[ -f "$page" ] || fail "no man page"
if command -v man >/dev/null; then
  rendered="$(MANWIDTH=100 man -l "$page" 2>/dev/null)"
  for word in NAME SYNOPSIS SUBCOMMANDS "quorvel-emu run" "quorvel-emu faults" "--trace-events"; do
    grep -qF -- "$word" <<<"$rendered" || fail "the man page lacks '$word'"
  done
fi

# Completions: bash loads and completes; both name every subcommand the
# help lists and every option of run.
bash_completion="$prefix/share/bash-completion/completions/quorvel-emu"
zsh_completion="$prefix/share/zsh/site-functions/_quorvel-emu"
[ -f "$bash_completion" ] && [ -f "$zsh_completion" ] || fail "completions not installed"
completed="$(bash -c 'source "$1"; COMP_WORDS=(quorvel-emu r); COMP_CWORD=1; _quorvel_emu; echo "${COMPREPLY[*]}"' _ "$bash_completion")"
[ "$completed" = "run" ] || fail "bash completes 'quorvel-emu r' to '$completed', not 'run'"
subcommands="$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')"
options="$("$tool" run --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z-]*' | sort -u)"
# A word counts when it stands alone: "--trace" inside "--trace-events" does not.
mentions() { grep -qE -- "(^|[][ \"'(|{,])$1([][ \"')|=},:]|\$)" "$2"; }
for word in $subcommands $options; do
  mentions "$word" "$bash_completion" || fail "the bash completion lacks '$word'"
  mentions "$word" "$zsh_completion" || fail "the zsh completion lacks '$word'"
done

# The documentation and the report's schema.
for doc in README.md docs/report.md docs/scenario.md docs/report.schema.json; do
  [ -f "$prefix/share/doc/QuorvelSmm/$doc" ] || fail "no $doc in share/doc/QuorvelSmm"
done
echo "install-test: installed into a temporary prefix; tool, image, man page, completions and docs work"
