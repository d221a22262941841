# SPDX-License-Identifier: MIT
# Bash completion for quorix: its options, the two commands, request files after send (as many
# as wanted), host names after status, and the values of the options that take one.

# Files (folders only with -d), through bash-completion's _filedir when it is loaded, so that
# names with spaces and ~ work as elsewhere; plain compgen otherwise.
_quorix_files() {
  if declare -F _filedir >/dev/null; then
    _filedir "$@"
    return
  fi
  local IFS=$'\n'
  if [[ ${1:-} == -d ]]; then
    COMPREPLY+=($(compgen -d -- "$cur"))
  else
    COMPREPLY+=($(compgen -f -- "$cur"))
  fi
  compopt -o filenames 2>/dev/null
}

_quorix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  local i=$COMP_CWORD
  COMPREPLY=()
  ((i > 0)) && prev=${COMP_WORDS[i - 1]}
  # "--format=ht" reaches us as "--format" "=" "ht" (or "--format" "=" when nothing follows).
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[i - 1]}
    cur=
  elif [[ $prev == = ]] && ((i > 1)); then
    prev=${COMP_WORDS[i - 2]}
  fi

  case $prev in
  -F | --format)
    COMPREPLY=($(compgen -W 'xml html wml plain' -- "$cur"))
    return
    ;;
  -l | --log-level)
    COMPREPLY=($(compgen -W '0 1 2 5 6' -- "$cur"))
    return
    ;;
  -o | --reply | -e | --fault | -L | --log)
    _quorix_files
    return
    ;;
  -d | --dump)
    _quorix_files -d
    return
    ;;
  --cacert)
    _quorix_files
    return
    ;;
  -m | --manager)
    COMPREPLY=($(compgen -A hostname -- "$cur"))
    return
    ;;
  --profile)
    COMPREPLY=($(compgen -W 'classic standard' -- "$cur"))
    return
    ;;
  --proxy)
    return
    ;;
  -t | --timeout | -j | --parallel)
    return
    ;;
  esac

  # The command and its argument: the first two words that are neither options nor the values
  # of options ("-" is standard input, the argument of send).
  local command= argument= w expect=0 j
  for ((j = 1; j < COMP_CWORD; j++)); do
    w=${COMP_WORDS[j]}
    if ((expect)); then
      # "--log" "=" "FILE": the value is the word after the "=".
      [[ $w == = ]] || expect=0
      continue
    fi
    case $w in
    -t | --timeout | -F | --format | -m | --manager | -o | --reply | -e | --fault | -L | --log | \
      -l | --log-level | -d | --dump | -j | --parallel | --profile | --proxy | --cacert)
      expect=1
      ;;
    -?*) ;;
    *)
      if [[ -z $command ]]; then
        command=$w
      elif [[ -z $argument ]]; then
        argument=$w
      fi
      ;;
    esac
  done

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-t --timeout -r --raw -F --format -m --manager -o --reply -e
      --fault -L --log -l --log-level -d --dump -j --parallel -v --verbose --profile --proxy
      --noproxy --proxy-tunnel --cacert -h --help -V --version' -- "$cur"))
    return
  fi
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W 'send status' -- "$cur"))
  elif [[ -z $argument ]]; then
    case $command in
    send)
      _quorix_files
      [[ -z $cur ]] && COMPREPLY+=(-)
      ;;
    status) COMPREPLY=($(compgen -A hostname -- "$cur")) ;;
    esac
  elif [[ $command == send && $argument != - ]]; then
    # More request files; standard input is sent only alone.
    _quorix_files
  fi
}

complete -F _quorix quorix
