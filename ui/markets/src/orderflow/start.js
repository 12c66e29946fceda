// The order-flow previews in Navigator's "Order flow" section, beside the chart's own profile row,
// and the command palette's "Order flow tools".
import { navSection } from "../charts/navigator.js";
import { addCommands, AT } from "../app/commands.js";
import { OF_TOOLS } from "./of-rules.js";
import { openOrderFlowPreview, orderFlowMenu } from "./of-preview.js";

export { openOrderFlowPreview, orderFlowMenu };

export function startOrderFlow(hooks = {}) {
  navSection("flow", () =>
    OF_TOOLS.filter((t) => t.id !== "profile").map((t) => ({ icon: "candles", label: t.name, sub: "", tag: "preview", title: t.line, click: () => openOrderFlowPreview(t) })),
  );
  addCommands(
    () => [
      {
        icon: "candles",
        label: "Order flow tools",
        grp: "Chart",
        run: () => {
          const grid = hooks.grid || null;
          const pane = grid ? grid.activePane : null;
          orderFlowMenu((pane && pane.head) || document.body, pane, () => pane && grid.toggleProfile(pane));
        },
      },
    ],
    AT.charts,
  );
}
