// Central transport, retry policy, central clock, health and the helpers that
// every service talking to the central grading service shares.
export * from "./errors";
export * from "./text";
export * from "./ids";
export * from "./passwords";
export * from "./log";
export * from "./retry";
export * from "./clock";
export * from "./transport";
export * from "./api";
export * from "./health";
