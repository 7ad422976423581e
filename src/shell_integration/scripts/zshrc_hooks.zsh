
# The completion marker agents type after a command: reports the command's status and keeps it.
__ot_done() {
  local __ot_rc=$?
  builtin printf '\033]7337;ot-done;%s;%s\a' "$1" "$__ot_rc"
  return $__ot_rc
}

# The command-log token comes in a file that OT_CMDLOG_TOKEN_FILE names, never in the environment
# the shell started with, which any program in the terminal could read back from /proc. The file
# goes as soon as it is read.
typeset -g __ot_new_tok=
if [[ -n "${OT_CMDLOG_TOKEN_FILE:-}" ]]; then
  if [[ -f "$OT_CMDLOG_TOKEN_FILE" ]]; then
    IFS= read -r __ot_new_tok 2>/dev/null <"$OT_CMDLOG_TOKEN_FILE"
  fi
  /bin/rm -f -- "$OT_CMDLOG_TOKEN_FILE"
  unset OT_CMDLOG_TOKEN_FILE
fi

if [[ -n "$__ot_new_tok" && -o interactive ]]; then
  # Kept in a shell variable only: programs started from the shell must not learn the token, or
  # they could forge records.
  typeset -g __ot_tok="$__ot_new_tok"

  # Base64 of $2 into the variable named $1, worked out byte by byte in the shell itself: these
  # hooks run around every command, and a pipe through base64 would start processes each time.
  typeset -g __ot_b64_abc='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
  __ot_b64() {
    emulate -L zsh
    setopt no_multibyte
    # One byte an element: each subscript of a long text would walk it from its start.
    local -a __ot_a
    __ot_a=(${(s::)2})
    local __ot_e= __ot_c
    integer __ot_i=1 __ot_n=${#__ot_a} __ot_x __ot_y __ot_z
    while (( __ot_i <= __ot_n )); do
      __ot_c="${__ot_a[__ot_i]}"
      __ot_x=$(( #__ot_c ))
      __ot_c="${__ot_a[__ot_i + 1]}"
      __ot_y=$(( __ot_i + 1 <= __ot_n ? #__ot_c : 0 ))
      __ot_c="${__ot_a[__ot_i + 2]}"
      __ot_z=$(( __ot_i + 2 <= __ot_n ? #__ot_c : 0 ))
      __ot_x=$(( (__ot_x << 16) | (__ot_y << 8) | __ot_z ))
      __ot_e+="${__ot_b64_abc[(__ot_x >> 18) + 1]}${__ot_b64_abc[(__ot_x >> 12 & 63) + 1]}"
      if (( __ot_i + 1 <= __ot_n )); then
        __ot_e+="${__ot_b64_abc[(__ot_x >> 6 & 63) + 1]}"
      else
        __ot_e+='='
      fi
      if (( __ot_i + 2 <= __ot_n )); then
        __ot_e+="${__ot_b64_abc[(__ot_x & 63) + 1]}"
      else
        __ot_e+='='
      fi
      (( __ot_i += 3 ))
    done
    typeset -g "$1=$__ot_e"
  }

  typeset -gi __ot_ran=0

  __ot_preexec() {
    local __ot_line __ot_dir
    __ot_ran=1
    __ot_b64 __ot_line "$1"
    __ot_b64 __ot_dir "$PWD"
    builtin printf '\033]133;C\a\033]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$__ot_line" "$__ot_dir"
  }

  __ot_precmd() {
    local __ot_rc=$?
    builtin printf '\033]7337;end;%s;%s\a' "$__ot_tok" "$__ot_rc"
    if (( __ot_ran )); then
      builtin printf '\033]133;D;%s\a' "$__ot_rc"
    fi
    __ot_ran=0
    builtin printf '\033]133;A\a'
  }

  autoload -Uz add-zsh-hook
  add-zsh-hook preexec __ot_preexec
  add-zsh-hook precmd __ot_precmd
fi
unset __ot_new_tok
