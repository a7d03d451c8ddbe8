# bash completion for quorvel-emu. Installed to
# share/bash-completion/completions/quorvel-emu; try it with
#   source Tools/completions/quorvel-emu.bash
_quorvel_emu() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local subcommands="run check status scenario hob flashmap faults help"
  local command="" sub="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -*) ;;
      *)
        if [[ -z "$command" ]]; then command="${words[i]}"
        elif [[ -z "$sub" && ( "$command" == hob || "$command" == flashmap || "$command" == scenario ) ]]; then sub="${words[i]}"
        fi ;;
    esac
  done

  case "$prev" in
    --image|--gdb-commands|--trace-events|-o|--output|--from|--flash|--lcov|--drcov)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --color)
      COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
  esac

  case "$command" in
    "")
      COMPREPLY=($(compgen -W "$subcommands --help --version" -- "$cur")) ;;
    run)
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--json --quiet -q --color --no-color --trace --image --gdb --gdb-commands --trace-events --timeout --lcov --drcov --help" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
      fi ;;
    check|faults)
      if [[ "$cur" == -* ]]; then
        local options="--help"
        [[ "$command" == faults ]] && options="--shard --jobs --timeout --image --lcov --drcov --help"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
      fi ;;
    status)
      COMPREPLY=($(compgen -W "EFI_SUCCESS EFI_INVALID_PARAMETER EFI_UNSUPPORTED EFI_BUFFER_TOO_SMALL EFI_NOT_FOUND EFI_OUT_OF_RESOURCES EFI_ACCESS_DENIED --help" -- "$cur")) ;;
    scenario)
      if [[ -z "$sub" ]]; then COMPREPLY=($(compgen -W "default from-hobs --help" -- "$cur"))
      elif [[ "$cur" == -* ]]; then COMPREPLY=($(compgen -W "--flash --output -o --help" -- "$cur"))
      else COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    hob)
      if [[ -z "$sub" ]]; then COMPREPLY=($(compgen -W "dump --help" -- "$cur"))
      elif [[ "$cur" == -* ]]; then COMPREPLY=($(compgen -W "--from --output -o --help" -- "$cur"))
      else COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    flashmap)
      if [[ -z "$sub" ]]; then COMPREPLY=($(compgen -W "dump build find --help" -- "$cur"))
      elif [[ "$cur" == -* ]]; then
        case "$sub" in
          dump) COMPREPLY=($(compgen -W "--at --help" -- "$cur")) ;;
          find) COMPREPLY=($(compgen -W "--base --help" -- "$cur")) ;;
          *) COMPREPLY=($(compgen -W "--output -o --help" -- "$cur")) ;;
        esac
      else COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    help)
      COMPREPLY=($(compgen -W "$subcommands" -- "$cur")) ;;
  esac
}
complete -F _quorvel_emu quorvel-emu
