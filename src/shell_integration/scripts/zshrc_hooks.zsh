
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

  __ot_b64() {
    builtin printf '%s' "$1" | /usr/bin/base64 | /usr/bin/tr -d '\n'
  }

  typeset -gi __ot_ran=0

  __ot_preexec() {
    __ot_ran=1
    builtin printf '\033]133;C\a\033]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$(__ot_b64 "$1")" \
      "$(__ot_b64 "$PWD")"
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
