// The dispatcher: one tool call by name, with the argument rules and the result size limit, and
// the labels the step list shows for each tool.
import { ACTORS } from "./act-tools.js";
import { CARD_TOOLS } from "./cards.js";
import { READERS } from "./read-tools.js";
import { ARGUMENT_RULES, NOT_HERE, checkToolArguments, resolveSymbol, shrinkToolResult } from "./tool-rules.js";

export { ArgumentError, READ_TOOLS, TEXT_CALLABLE, checkToolArguments, resolveSymbol, shrinkToolResult } from "./tool-rules.js";

const BODIES = { ...READERS, ...ACTORS };

// Tools a caller of the loop supplies itself, by the task set it sends.
export const CALLER_EXTRAS = {
  chat: ["keep_working", "stop_working", "start_loop"],
  agentbot: ["arm_trigger", "list_triggers", "disarm_trigger", "set_trade_plan"],
  agentbot_core: ["arm_trigger", "list_triggers", "disarm_trigger", "set_trade_plan", "more_tools"],
  agentfree: ["arm_trigger", "list_triggers", "disarm_trigger", "set_trade_plan"],
  agentfree_core: ["arm_trigger", "list_triggers", "disarm_trigger", "set_trade_plan", "more_tools"],
  coder: ["replay", "mark_chart", "test_variants", "report_to_hub"],
};

export function knownTool(name, env) {
  return name in BODIES || name in CARD_TOOLS || name === "look_at_chart" || !!(env && env.extra && typeof env.extra[name] === "function");
}
export const dispatchedTools = () => [...new Set([...Object.keys(BODIES), ...Object.keys(CARD_TOOLS), "look_at_chart"])];

export async function runAssistantTool(name, args, env = {}, cards = []) {
  const a = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  if ((name === "propose_order" || name === "manage_position") && typeof env.free === "function") return env.free(name, a);
  if (CARD_TOOLS[name]) return CARD_TOOLS[name](a, env, cards);
  if (ARGUMENT_RULES[name]) return shrinkToolResult(await BODIES[name](checkToolArguments(name, a, env), env, a));
  if (name === "look_at_chart") {
    if (!env.ui || typeof env.ui.snapshot !== "function") return { error: NOT_HERE.chart };
    const symbol = String(a.symbol ?? "").trim() ? resolveSymbol(env, a.symbol) : null;
    return env.ui.snapshot({ symbol });
  }
  if (env.extra && typeof env.extra[name] === "function") return shrinkToolResult(await env.extra[name](a, env));
  if (BODIES[name]) return shrinkToolResult(await BODIES[name](a, env, a));
  return { error: `no tool named ${name}`, hint: "Call only the tools in your tool list, by their exact names." };
}

// What the step list says while a tool runs.
export const TOOL_LABELS = {
  get_situation: "Reading the market",
  get_quote: "Quote",
  execution_cost: "Trading costs",
  get_facts: "Market facts",
  get_bars: "Bars",
  get_indicator: "Indicator values",
  get_positions: "Positions",
  get_journal: "Journal",
  get_risk: "Risk settings",
  get_gate_log: "Risk gate log",
  get_calendar: "Your calendar",
  manage_position: "Trade change card",
  get_lens: "Lens readings",
  get_news: "Headlines",
  get_economic_calendar: "Economic calendar",
  scan_markets: "Scanning markets",
  multi_timeframe: "Timeframes",
  get_levels: "Levels",
  session_stats: "Sessions",
  correlation: "Correlation",
  explain_position_risk: "Position risk",
  event_context: "Event context",
  recall: "Notes",
  list_strategies: "Strategy library",
  read_strategy: "Reading a strategy",
  propose_strategy_change: "Proposing a strategy change",
  save_finding: "Saving a finding",
  ws_list: "Workspace files",
  ws_read: "Reading a file",
  ws_search: "Searching files",
  export_bars: "Saving bars",
  ws_write: "Writing a file",
  get_other_trades: "Other trades",
  arm_trigger: "Arming a trigger",
  list_triggers: "Triggers",
  disarm_trigger: "Removing a trigger",
  set_trade_plan: "Trade plan",
  remember: "Saving a note",
  propose_order: "Order card",
  more_tools: "More tools",
  run_tournament: "Tournament",
  start_workers: "Starting workers",
  check_workers: "Checking workers",
  message_worker: "Messaging a worker",
  stop_workers: "Stopping workers",
  web_search: "Web search",
  read_web_page: "Reading a page",
  get_workspace: "What is on screen",
  open_chart: "Opening a chart",
  set_layout: "Chart layout",
  add_indicator: "Adding an indicator",
  remove_indicator: "Removing an indicator",
  show_page: "Switching page",
  preview_indicator: "Indicator preview",
  write_strategy: "Writing a strategy",
  run_backtest: "Backtest",
  journal_stats: "Journal statistics",
  compare_backtests: "Comparing backtests",
  draw_levels: "Drawing levels",
  draw_zone: "Shading zones",
  clear_drawings: "Clearing drawings",
  draw_vlines: "Drawing time lines",
  chart_options: "Chart options",
  calc_profit: "Profit calculation",
  set_alert: "Price alert",
  add_watch: "Watch",
  set_lens: "Lens settings",
  open_tester: "Strategy Tester",
  get_drawings: "Your drawings",
  look_at_chart: "Looking at the chart",
  style_chart: "Chart style",
  write_indicator: "Writing an indicator",
  write_plugin: "Writing a plug-in",
  save_to_library: "Saving to the library",
  run_python: "Running Python",
  run_shell: "Running a command",
  ask_coder: "Asking Tovik Coder",
  start_loop: "Starting a strategy loop",
  keep_working: "Scheduling checks",
  stop_working: "Ending checks",
  replay: "Replay",
  mark_chart: "Marking the chart",
  test_variants: "Testing variants",
  report_to_hub: "Reporting back",
  set_session: "Session settings",
};
export const toolLabel = (name) => TOOL_LABELS[name] || String(name).replace(/_/g, " ");
