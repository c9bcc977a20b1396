# bash completion for kavrix: its commands, their options, the values some
# of them take, and file names for FILE.

_kavrix() {
  local cur prev command="" i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=""
  if ((COMP_CWORD > 0)); then prev=${COMP_WORDS[COMP_CWORD - 1]}; fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      probe | windows | shot | record) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  local common="--help -h --display --screen --json"
  local source="--region --monitor --window --window-name --cursor --test-pattern --delay
    -n --no-clobber -q --quiet -s --select -u --focused"
  local options
  case $command in
    "") options="--help -h --version -V" ;;
    probe) options="--help -h --display --json" ;;
    windows) options=$common ;;
    shot) options="$common $source --png-level --quality" ;;
    record) options="$common $source -r --fps --bitrate --crf --preset --gif --vfr -t --duration
      --replay --replay-dir --audio --frame-times" ;;
  esac

  # The value of the option before, where one is taken.
  case $prev in
    --audio)
      mapfile -t COMPREPLY < <(compgen -W "silent none system mic both" -- "$cur")
      return ;;
    --preset)
      mapfile -t COMPREPLY < <(compgen -W "ultrafast superfast veryfast faster fast medium slow
        slower veryslow placebo" -- "$cur")
      return ;;
    --replay-dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    --display | --screen | --region | --monitor | --window | --window-name | --delay | \
      --png-level | --quality | -r | --fps | --bitrate | --crf | -t | --duration | --replay)
      COMPREPLY=()
      return ;;
  esac

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "probe windows shot record" -- "$cur")
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  # FILE, for shot and record.
  case $command in
    shot | record)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    *) COMPREPLY=() ;;
  esac
}

complete -F _kavrix kavrix
