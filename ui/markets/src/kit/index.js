// The names every part of the page imports: the store and its helpers with the DOM kit.
export * from "../store.js";
export * from "./markup.js";
export * from "./icons.js";
export * from "./pop.js";
export * from "./patch.js";
export * from "./files.js";
