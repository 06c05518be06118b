// The grading screens' tones, played on the shell's shared audio output.
export { playConfirmationBeep, playErrorBeep } from "../../services/notices";
