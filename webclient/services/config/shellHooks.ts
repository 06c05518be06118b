// What the preference panel needs of the application shell: error notices in
// the page's notification centre and the supervision tone on the shared
// audio output.
export { useErrorNotice, type Notice } from "../notices/NotificationCenter";
export { playSupervisionSound } from "../notices/AlertSound";
