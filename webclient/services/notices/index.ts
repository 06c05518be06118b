// Notices and tones shared by every screen.
export * from "./NotificationCenter";
export * from "./AlertSound";
