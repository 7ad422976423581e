# Ombrel Terminal: the person's own .zshrc, then (zshrc_hooks.zsh, joined on when built) prompt
# marks and command records for the command log. The system's start-up names the history file
# after ZDOTDIR; the first line puts it back in the person's folder.
[[ "$HISTFILE" == "$ZDOTDIR"/* ]] && HISTFILE="${OT_USER_ZDOTDIR:-$HOME}/.zsh_history"
__ot_z="$ZDOTDIR"; ZDOTDIR="${OT_USER_ZDOTDIR:-$HOME}"; [[ -r "$ZDOTDIR/.zshrc" ]] && source "$ZDOTDIR/.zshrc"; ZDOTDIR="$__ot_z"
