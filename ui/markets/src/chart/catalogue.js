// The one table of studies: the own studies and the classic indicators, registered with the chart
// at page start, and the groups the Indicators menu shows them in.
import { registerStudies } from "./studies.js";
import { CLASSICS } from "./classics.js";
import { OWN } from "./own-studies.js";
import { CHECKS } from "./self-checks.js";

for (const [id, check] of Object.entries(CHECKS)) OWN[id].check = check;

export const CATALOGUE = { ...OWN, ...CLASSICS };
// Every calculation reads its bars through columns(), which takes the chart's column store as it
// is: the chart hands it over without making a bar list.
for (const def of Object.values(CATALOGUE)) def.calcCols = def.calc;

export const GROUPS = [
  ["Trend", ["sma", "ema", "smma", "lwma", "dema", "tema", "ama", "bb", "envelopes", "ichimoku", "sar", "alligator", "fractals", "donchian", "vwap"]],
  ["Oscillators", ["rsi", "macd", "stoch", "cci", "wpr", "momentum", "demarker", "rvi", "adx", "atr", "stddev", "trix", "ao", "ac", "bulls", "bears"]],
  ["Volume (tick)", ["volumes", "obv", "mfi", "force", "chaikin"]],
];

export function registerCatalogue() {
  registerStudies(CATALOGUE);
}
