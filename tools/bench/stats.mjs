// The figures the benchmarks print: the median of samples, and the median time of a call.
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Milliseconds of `f()`, the median of `k` calls.
export function medianMs(f, k = 9) {
  const t = [];
  for (let i = 0; i < k; i++) {
    const t0 = performance.now();
    f();
    t.push(performance.now() - t0);
  }
  return median(t);
}
