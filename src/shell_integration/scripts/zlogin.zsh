# Ombrel Terminal: runs the person's own .zlogin, then leaves ZDOTDIR as it would have been
# without the terminal. zsh reads this file last.
__ot_z="$ZDOTDIR"; ZDOTDIR="${OT_USER_ZDOTDIR:-$HOME}"; [[ -r "$ZDOTDIR/.zlogin" ]] && source "$ZDOTDIR/.zlogin"; ZDOTDIR="$__ot_z"
if [[ -n "$OT_USER_ZDOTDIR" ]]; then ZDOTDIR="$OT_USER_ZDOTDIR"; else unset ZDOTDIR; fi; unset OT_USER_ZDOTDIR __ot_z
