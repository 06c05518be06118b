// The supervision client and its catalogue, as the panel and the alerts use them.
export * from "./catalogue";
export * from "./errors";
export * from "./pause";
export * from "./schedule";
export * from "./validate";
export * from "./client";
export * from "./alerts";
export * from "./permission";
