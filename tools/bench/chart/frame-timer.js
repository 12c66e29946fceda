// Main-thread work per frame: every animation-frame callback is timed, and the frame's start
// is the start of its first callback. Installed before either chart loads.
(function () {
  const raf = window.requestAnimationFrame.bind(window);
  window.__frame = { start: 0, work: 0 };
  window.__raf = raf;
  window.requestAnimationFrame = function (cb) {
    return raf(function (t) {
      const s = performance.now();
      if (!window.__frame.start) window.__frame.start = s;
      try {
        cb(t);
      } finally {
        window.__frame.work += performance.now() - s;
      }
    });
  };
})();
