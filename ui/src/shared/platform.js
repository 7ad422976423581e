// Words that name the system's places, programs and keys: one table per system; a Mac build
// shows the Mac's words, this build the Linux ones. Both hold the same keys. In a text, {name}
// takes the value given for it, {key:Binding} a binding written the system's way, and {mod:Cmd}
// one modifier as a key cap shows it; keys are never typed in here as glyphs, so a text always
// writes them as its system does.

import { format, modNames } from '../commands/grammar.js';
import { isMac, platformName } from './system.js';

export { isMac, platformName };

const TEXTS = {
  mac: {
    'perms.note': 'After an update, macOS may ask again.',
    'fonts.glyphs': '0O 1lI ⌘⇧⌥ ─┼─ != => {}',
    'vm.none': 'No Linux VMs on this Mac.',
    'vm.deleteBody': 'The VM and everything inside it, checkpoints included, are deleted for good. Your shared folders on the Mac aren’t touched.',
    'vm.rollBackBody': 'The VM returns to exactly that moment, memory and disk. Everything since then inside the VM is lost. Your shared folders on the Mac are not rolled back.',
    'sandbox.lightKind': 'macOS sandbox. Starts instantly, Mac tools work.',
    'sandbox.vmNote': 'Only the folders below are shared in, at the same paths. Mac-only tools (Xcode, brew, open) aren\'t inside. The first start downloads Debian once (about 200 MB).',
    'sandbox.keychain': 'Allow Keychain',
    'sandbox.keychainAllowed': 'keychain allowed',
    'audit.about': 'Detailed logging uses Ombrel Terminal Auditor, a small background service inside Ombrel Terminal that runs as root. Ombrel registers it with macOS: you switch it on once in System Settings › General › Login Items & Extensions (no password from Ombrel), then give it Full Disk Access. It updates with Ombrel, by itself.',
    'audit.signing': 'Ombrel and the auditor are signed (with its Developer ID, or for a build from source with your local certificate from `scripts/make-signing-cert`), so the Login Items switch and Full Disk Access stay across updates. Ad-hoc signed builds need Full Disk Access granted again after each update.',
    'audit.approveButton': 'Open Login Items…',
    'audit.approveHint': 'Switch on Ombrel Terminal Auditor there, once.',
    'audit.accessButton': 'Open Full Disk Access…',
    'audit.accessHint': 'Drag Ombrel Terminal Auditor (shown in Finder) into the list and switch it on.',
    'audit.accessRegrant': ' You can remove its old entry.',
    'audit.accessMissing': ' Still missing a minute later? Also add /usr/bin/eslogger.',
    'audit.helperSources': 'Root helper: every program start and exit (from macOS’s eslogger) and every connection (from packet capture), with exact bytes and hostnames from DNS answers or TLS. The default checks still run underneath.',
    'audit.processSource': 'Program starts and exits come from {source}.',
    'audit.processFallback': 'A program that ends within a few milliseconds may be recorded without its arguments or folder, or not at all.',
    'audit.connectionSource': 'Connections come from packet capture, their programs from {source}.',
    'audit.connectionExact': 'Each connection is tied to its program as it opens, with exact bytes at its close.',
    'audit.connectionFallback': 'A connection that opens and closes between two reads of /proc (within 200 ms) can’t be tied to its program and isn’t recorded; byte counts of the others come from the kernel’s socket reports.',
    'audit.bytesSource': 'nettop',
    'audit.systemWide': 'Mac-wide',
    'audit.systemWideLong': 'Mac-wide (not from an Ombrel terminal)',
    'audit.recordedByHelper': 'Root helper (eslogger)',
    'audit.needsApproval': 'needs your OK in Login Items',
    'audit.needsAccess': 'needs Full Disk Access',
    'audit.unsupported': 'needs macOS 14',
    'vm.note': 'Closing a VM session keeps its VM (snapshotted, reopened from Recent) unless you delete it. Sizes are about: every VM is an APFS clone of one Debian image, so they share blocks with it and with each other.',
    'vm.unreachable': 'Can\'t reach the Linux VM. Local Network access may be off.',
    'sandbox.secrets': ': SSH keys, cloud and CLI tokens, browser data, Mail, Messages',
    'sandbox.alwaysBlocked': 'Always blocked: launching other apps, AppleScript, other terminals, editing startup files like ~/.zshrc, and touching Ombrel\'s own data.',
    'agents.hostsExamples': 'swift test, xcodebuild, cargo, make…',
    'shells.bash': 'bash (3.2 and later)',
    'keys.lockedTitle': 'Built into the macOS menus; it can’t be changed. + adds more.',
    'keys.lockedLabel': '{spoken}, built into the macOS menus',
    'keys.lockedTag': 'macOS',
    'keys.fixed': '{shown} is {title}, built into the macOS menus. It can\'t be changed.',
    'keys.showingFile': 'Showing keybindings.json in Finder.',
    'keys.showFileLabel': 'Show keybindings.json in Finder',
    'keys.showFileTitle': 'Show {path} in Finder. Edit it by hand and Ombrel reloads it.',
    'keys.chordExample': '{key:Cmd+K} then {key:Cmd+T}',
    'keys.searchPlaceholder': 'Search (split, {key:Cmd+D})',
    'keys.searchTitle': 'A command (split), keys ({key:Cmd+D}, cmd+d) or a mouse button (middle)',
    'keys.wentToSystem': 'That combination went to macOS (for example {key:Cmd+Tab} or {key:Cmd+Space}), so Ombrel never saw it. Choose another, or type it if you’ve turned it off in System Settings.',
    'keys.reservedGlobal': 'macOS uses {shown}: it {why}.',
    'keys.reservedFree': 'macOS normally uses {shown} (it {why}), but it reached Ombrel, so it\'s free on this Mac.',
    'keys.reservedConfirm': 'macOS uses {shown}: it {why}, so Ombrel usually never sees it. It only works if that shortcut is off in System Settings › Keyboard › Keyboard Shortcuts.',
    'keys.wheelExample': '{key:Cmd+WheelUp}',
    'keys.linkClick': '{mod:Cmd}-click',
  },
  linux: {
    'perms.note': '',
    'vm.none': 'No Linux VMs on this computer.',
    'vm.deleteBody': 'The VM and everything inside it, checkpoints included, are deleted for good. Your shared folders on this computer aren’t touched.',
    'vm.rollBackBody': 'The VM returns to exactly that moment, memory and disk. Everything since then inside the VM is lost. Your shared folders on this computer are not rolled back.',
    'fonts.glyphs': '0O 1lI ─┼─ ├─┤ != => {}',
    'sandbox.lightKind': 'bubblewrap sandbox. Starts instantly, this computer’s tools work.',
    'sandbox.vmNote': 'Only the folders below are shared in, at the same paths. Programs installed on this computer aren\'t inside. The first start downloads Debian once (about 200 MB).',
    'sandbox.keychain': 'Allow the keyring',
    'sandbox.keychainAllowed': 'keyring allowed',
    'audit.about': 'Detailed logging uses Ombrel Terminal Auditor, a small background service installed with Ombrel Terminal that runs as root. Ombrel runs it as the systemd unit `com.vantrel.ombrelterminal.auditor.service` (`systemctl enable --now`; the system asks for your password unless Ombrel runs as root). It updates with Ombrel, by itself.',
    'audit.signing': 'The unit stays enabled across updates. `systemctl status com.vantrel.ombrelterminal.auditor.service` shows whether it runs and its last messages.',
    'audit.approveButton': '',
    'audit.approveHint': 'Enable it with systemctl enable --now com.vantrel.ombrelterminal.auditor.service.',
    'audit.accessButton': '',
    'audit.accessHint': 'The system refused the auditor’s event tool: a container or a security module may deny it.',
    'audit.accessRegrant': '',
    'audit.accessMissing': ' systemctl status com.vantrel.ombrelterminal.auditor.service shows why.',
    'audit.helperSources': 'Root helper: program starts and exits (from its event tool) and connections (from packet capture), with hostnames from DNS answers or TLS. The default checks still run underneath.',
    'audit.processSource': 'Program starts and exits come from {source}.',
    'audit.processFallback': 'A program that ends within a few milliseconds may be recorded without its arguments or folder, or not at all.',
    'audit.connectionSource': 'Connections come from packet capture, their programs from {source}.',
    'audit.connectionExact': 'Each connection is tied to its program as it opens, with exact bytes at its close.',
    'audit.connectionFallback': 'A connection that opens and closes between two reads of /proc (within 200 ms) can’t be tied to its program and isn’t recorded; byte counts of the others come from the kernel’s socket reports.',
    'audit.bytesSource': 'the kernel’s socket statistics',
    'audit.systemWide': 'System-wide',
    'audit.systemWideLong': 'System-wide (not from an Ombrel terminal)',
    'audit.recordedByHelper': 'Root helper (event tool)',
    'audit.needsApproval': 'not enabled (systemctl)',
    'audit.needsAccess': 'event tool refused',
    'audit.unsupported': 'not supported on this system',
    'vm.note': 'Closing a VM session keeps its VM (snapshotted, reopened from Recent) unless you delete it. Sizes are about: each VM’s disk is a copy-on-write overlay (qcow2) on one Debian image, so it holds only what that VM changed.',
    'vm.unreachable': 'Can\'t reach the Linux VM: it runs, but its network address can\'t be reached.',
    'sandbox.secrets': ': SSH and GnuPG keys and their agents, cloud and CLI tokens (AWS, Azure, Kubernetes, Docker, gh, gcloud), git, npm, PyPI and .netrc credentials, pass, the desktop’s keyrings, browser data (Firefox, Chrome, Chromium, Brave, Edge, Vivaldi), mail (Thunderbird, Evolution), Signal',
    'sandbox.alwaysBlocked': 'Always blocked: your desktop’s display (no windows, no keys sent to other apps), launching other apps (xdg-open, the session bus, systemd-run), other terminals, editing startup files like ~/.bashrc, and touching Ombrel\'s own data.',
    'agents.hostsExamples': 'cargo, make, pytest, go test…',
    'shells.bash': 'bash (3.2 and later, so any bash a Linux system has)',
    'keys.lockedTitle': 'Built into the window’s menus; it can’t be changed. + adds more.',
    'keys.lockedLabel': '{spoken}, built into the window’s menus',
    'keys.lockedTag': 'menu',
    'keys.fixed': '{shown} is {title}, built into the window’s menus. It can\'t be changed.',
    'keys.showingFile': 'Showing keybindings.json in the file manager.',
    'keys.showFileLabel': 'Show keybindings.json in the file manager',
    'keys.showFileTitle': 'Show {path} in the file manager. Edit it by hand and Ombrel reloads it.',
    'keys.chordExample': '{key:Ctrl+Shift+K} then {key:Ctrl+Shift+T}',
    'keys.searchPlaceholder': 'Search (split, {key:Ctrl+Shift+D})',
    'keys.searchTitle': 'A command (split), keys ({key:Ctrl+Shift+D}, ctrl+shift+d) or a mouse button (middle)',
    'keys.wentToSystem': 'That combination went to the desktop (for example {key:Alt+Tab} or {key:Cmd+A}), so Ombrel never saw it. Choose another, or type it if you’ve turned it off in the desktop’s keyboard settings.',
    'keys.reservedGlobal': 'Your desktop uses {shown}: it {why}.',
    'keys.reservedFree': 'Your desktop normally uses {shown} (it {why}), but it reached Ombrel, so it\'s free on this computer.',
    'keys.reservedConfirm': 'Your desktop uses {shown}: it {why}, so Ombrel usually never sees it. It only works if that shortcut is off in the desktop’s keyboard settings.',
    'keys.wheelExample': '{key:Ctrl+WheelUp}',
    'keys.linkClick': '{mod:Cmd}+click',
  },
};

// The tables themselves, for tests that hold the two systems side by side.
export const platformTexts = (name) => TEXTS[name] || null;

// The text under key for this system, its {…} places filled; '' for a key no table has.
export function platformText(key, values) {
  const table = TEXTS[platformName()];
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : '';
  return text.replace(/\{(key:|mod:)?([^{}]+)\}/g, (whole, kind, name) => {
    if (kind === 'key:') return format(name);
    if (kind === 'mod:') return modNames([name])[0] || name;
    return values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}
