#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sources the quorix completion in a bare bash, and once more after bash-completion's own
# functions when they are installed, and checks what a few command lines complete to.
#   completion.sh COMPLETION_FILE
set -euo pipefail
export LC_ALL=C
script=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/requests"
touch "$work/request.xml" "$work/reply.xml"

run_cases() {
  # Each case: the expected completions (sorted, space-separated) | the words of the command
  # line, the last one being the word under the cursor ('' for a new word).
  bash --norc --noprofile -s "$script" "$1" <<'EOF'
set -uo pipefail
[ -n "$2" ] && . "$2"
. "$1"
failures=0
check() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _quorix quorix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "completion of '${COMP_WORDS[*]}': expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}
check 'send status' quorix ''
check 'status' quorix st
check '--fault --format' quorix --f
check '-V' quorix -V
check 'html plain wml xml' quorix --format ''
check 'html' quorix --format = h
check 'wml' quorix -F w
check '0 1 2 5 6' quorix -l ''
# A request file or standard input after send, then more files but not standard input; the
# values of options are not taken for the command; nothing after status' argument but options.
check '- reply.xml request.xml requests' quorix send ''
check 'request.xml requests' quorix -t 5 --reply = out.xml send req
check 'status' quorix -o send st
check 'reply.xml request.xml requests' quorix send request.xml ''
check 'request.xml requests' quorix -j 4 send reply.xml req
check '' quorix send - ''
check '' quorix status localhost ''
check '--raw' quorix send request.xml --ra
check '--parallel' quorix send request.xml --par
check '--profile --proxy --proxy-tunnel' quorix --pro
check 'standard' quorix --profile s
check 'status' quorix --proxy http://p:3128 st
check 'requests' quorix --dump ''
check 'reply.xml request.xml requests' quorix status --log ''
exit $((failures > 0))
EOF
}

cd "$work"
run_cases ""
echo "completion test: bare bash passed"
helpers=/usr/share/bash-completion/bash_completion
if [ -r "$helpers" ]; then
  run_cases "$helpers"
  echo "completion test: with bash-completion passed"
fi
