// The strategy pages' actions for the assistant's tools, filled in by those pages at load. A leaf
// module, so the tool environment and the pages can both import it in any order.
export const strategyActions = {};
