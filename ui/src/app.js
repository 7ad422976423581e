// The window's page, served as /app.js: the window model with its sessions and panes, the frame's
// helpers for the other page files, boot and the self-test plans. The modules under app/ hold
// each part; this entry publishes the globals the other page files use and starts the page.
import { askConfirm, announce, running, toast } from './app/frame.js';
import { focusedPty } from './app/focus.js';
import { setHome } from './app/names.js';
import { boot } from './app/boot.js';
import { platformText } from './shared/platform.js';

setHome(window.__OT_HOME__);

window.OTFocusedPty = focusedPty;
window.OTAnnounce = announce;
window.OTToast = toast;
window.OTConfirm = askConfirm;
window.OTRunning = running;
// For the page files that are plain scripts, not modules.
window.OTPlatformText = platformText;

boot();
