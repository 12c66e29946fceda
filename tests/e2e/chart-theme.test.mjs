// The theme reaches the charts of both windows: background, grid, axes, legend and the chart's own
// texts take the theme's colours, and the legend stays readable.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { VIEW, openCharts } from "./chart_page.mjs";

// WCAG contrast of two CSS colours in the page's own parser.
const CONTRAST = `(a, b) => {
  const c = document.createElement("canvas").getContext("2d");
  const lum = (css) => {
    c.fillStyle = "#000";
    c.fillStyle = css;
    c.clearRect(0, 0, 1, 1);
    c.fillRect(0, 0, 1, 1);
    const [r, g, bl] = c.getImageData(0, 0, 1, 1).data;
    const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(bl);
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}`;

// What a chart drew with, the colour of its plot's corner as painted, and the legend's contrast.
async function drawn(page, pick) {
  return page.evaluate(`(async () => {
    const chart = await (${pick})();
    chart.dirty = true;
    chart.render();
    const p = chart.F.pal;
    const cv = chart.canvas || chart.host.querySelector("canvas");
    const px = cv.getContext("2d").getImageData(1, 1, 1, 1).data;
    const tokens = getComputedStyle(document.documentElement);
    return {
      pal: { background: p.background, legend: p.legend, grid: p.grid, axis: p.axis, text: p.text, float: p.float, err: p.err },
      want: ["--bg0", "--text", "--chart-grid", "--chart-axis", "--text2", "--float", "--err"].map((t) => tokens.getPropertyValue(t).trim()),
      corner: [px[0], px[1], px[2]],
      contrast: (${CONTRAST})(p.legend, p.background),
    };
  })()`);
}

const paneChart = `async () => (await import("/src/charts/grid.js")).grid.all[0].chart`;
const lightness = ([r, g, b]) => (r + g + b) / 3;

describe("chart colours follow the theme", () => {
  let app;
  let page;
  before(async () => {
    app = await openCharts();
    page = app.page;
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the main window's chart: light and the default dark theme", async () => {
    for (const [theme, light] of [["light", true], ["black", false], ["tovik", false]]) {
      await page.evaluate(async (t) => (await import("/src/app/theme.js")).applyTheme(t), theme);
      const got = await drawn(page, paneChart);
      assert.deepEqual(Object.values(got.pal), got.want, theme);
      assert.equal(lightness(got.corner) > 200, light, `${theme}: the painted background ${got.corner}`);
      assert.ok(got.contrast >= 4.5, `${theme}: legend contrast ${got.contrast.toFixed(2)}`);
    }
  });

  test("the editor window's chart takes the theme it opens with", async () => {
    await page.evaluate(async () => (await import("/src/app/theme.js")).applyTheme("light"));
    const editor = await app.newPage("/editor.html");
    await editor.setViewportSize(VIEW.viewport);
    await editor.waitForFunction(() => document.documentElement.dataset.theme === "light");
    const got = await drawn(editor, `async () => {
      const { Chart } = await import("/src/chart/chart.js");
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:400px;height:300px";
      document.body.append(host);
      const chart = new Chart(host);
      chart.resize?.();
      return chart;
    }`);
    assert.deepEqual(Object.values(got.pal), got.want);
    assert.ok(got.contrast >= 4.5, `legend contrast ${got.contrast.toFixed(2)}`);
    await editor.close();
    await page.evaluate(async () => (await import("/src/app/theme.js")).applyTheme("black"));
    assert.deepEqual(app.problems, []);
  });
});
