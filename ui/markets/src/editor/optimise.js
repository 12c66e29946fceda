import { stepValues } from "../strategies/figures.js";

// The optimisation grid's axes: defaults from an input's value, the values an axis runs, and the
// plan of sweeps with its refusals.
export const VALUES_MAX = 16;
export const RUNS_MAX = 144;
export const NO_RANGE = "Pick an input and a from / to / step range.";
export const TOO_MANY = "That is more than 144 runs. Use bigger steps.";

const sig = (x, digits) => (x === 0 || !Number.isFinite(x) ? x : Number(x.toPrecision(digits)));

// A new axis around the input's value v: e = |v| (10 for 0), a step of a fifth of it, two steps
// either side, never under one step.
export function axisDefaults(name, value) {
  const v = Number(value) || 0;
  const e = Math.abs(v) || 10;
  const step = e >= 10 ? Math.max(1, Math.round(e / 5)) : sig(e / 5, 2);
  return { name, from: sig(Math.max(step, v - 2 * step), 6), to: sig(v + 2 * step, 6), step };
}

const usable = (ax) => !!ax && typeof ax.name === "string" && ax.name !== "" && Number(ax.step) > 0 && Number(ax.to) >= Number(ax.from);

export function axisValues(ax) {
  return usable(ax) ? stepValues(ax.from, ax.to, ax.step, VALUES_MAX) || [] : [];
}

// {error} or {a, b, runs, sweeps: [{fixed, input, values}]}: one sweep of axis a per value of b.
export function optimisationPlan(axA, axB) {
  if (!usable(axA)) return { error: NO_RANGE };
  const a = axisValues(axA);
  const b = usable(axB) && axB.name !== axA.name ? axisValues(axB) : [];
  const runs = a.length * Math.max(1, b.length);
  if (runs > RUNS_MAX) return { error: TOO_MANY };
  const sweeps = b.length ? b.map((v) => ({ fixed: { [axB.name]: v }, input: axA.name, values: a })) : [{ fixed: {}, input: axA.name, values: a }];
  return { a, b, runs, sweeps };
}
