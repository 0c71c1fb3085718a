// How the Node peers of the benchmarks time one call: microseconds per call,
// the median of seven rounds of at least 0.2 s each after a second of
// warming up, so that the code timed is the optimised one. A call that
// returns a promise is awaited; a synchronous one is not.
export async function medianMicroseconds(call) {
  const first = call();
  const async = typeof first?.then === 'function';
  if (async) await first;
  const warm = process.hrtime.bigint();
  while (process.hrtime.bigint() - warm < 1_000_000_000n) {
    if (async) await call();
    else call();
  }
  const rounds = [];
  for (let r = 0; r < 7; r++) {
    let n = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    while (elapsed < 200_000_000n) {
      for (let k = 0; k < 10; k++) {
        if (async) await call();
        else call();
      }
      n += 10;
      elapsed = process.hrtime.bigint() - start;
    }
    rounds.push(Number(elapsed) / 1000 / n);
  }
  rounds.sort((a, b) => a - b);
  return rounds[3];
}
