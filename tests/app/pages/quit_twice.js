// Two quits at once: the process saves once and exits.
Promise.all([T.invoke('quit_app'), T.invoke('quit_app')]);
