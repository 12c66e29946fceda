// The order-flow previews in Navigator's "Order flow" section, beside the chart's own profile row.
import { navSection } from "../app/navigator.js";
import { OF_TOOLS } from "./of-rules.js";
import { openOrderFlowPreview, orderFlowMenu } from "./of-preview.js";

export { openOrderFlowPreview, orderFlowMenu };

export function startOrderFlow() {
  navSection("flow", () =>
    OF_TOOLS.filter((t) => t.id !== "profile").map((t) => ({ icon: "candles", label: t.name, sub: "", tag: "preview", title: t.line, click: () => openOrderFlowPreview(t) })),
  );
}
