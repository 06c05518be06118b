// Special attention: withdrawal, assisted grading, re-grading and the central queue.
export * from "./domain";
export * from "./assisted";
export * from "./regrade";
export * from "./publication";
