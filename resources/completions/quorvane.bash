# bash completion for quorvane(1)                                       -*- shell-script -*-
# Copyright (c) 2026 The Quorvane authors. SPDX-License-Identifier: MIT

_quorvane() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --format=png: bash splits the word at "=".
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    -F | --format)
      COMPREPLY=($(compgen -W 'png bmp jpeg' -- "$cur"))
      return
      ;;
    -q | --quality)
      COMPREPLY=($(compgen -W '50 75 90 95 100' -- "$cur"))
      return
      ;;
    -o | --output)
      # The names as the command lists them, the first word of each line.
      COMPREPLY=($(compgen -W "$(quorvane --list-outputs 2>/dev/null | cut -d' ' -f1)" -- "$cur"))
      return
      ;;
    -g | --geometry | -d | --delay)
      # A box (WxH+X+Y) or seconds: nothing to offer, and no file name either.
      COMPREPLY=()
      return
      ;;
  esac

  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _quorvane_files
      return
    fi
  done

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--full --geometry --select --delay --format --quality --clipboard
      --output --all --window --pointer --list-outputs --help --version -f -g -s -d -F -q -c -o -a
      -w -p -L -h -v' -- "$cur"))
    return
  fi
  _quorvane_files
}

# FILE: any name (a new one, usually), or a folder to go into; without it the command names the
# file itself.
_quorvane_files() {
  if declare -F _filedir >/dev/null; then
    _filedir
    return
  fi
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "${COMP_WORDS[COMP_CWORD]}"))
}

complete -F _quorvane quorvane
