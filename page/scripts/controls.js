// The controls (theme, chart range, log level), redraws on resize, the
// once-a-second clock, and the start. Must stay the last script file: it
// runs the page.
// -- controls --------------------------------------------------------------------

const THEMES = ["auto", "light", "dark"];
function applyTheme(theme) {
  if (theme === "auto") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  $("theme").textContent = "Theme: " + theme;
  redrawAll();
}
let theme = "auto";
try { theme = localStorage.getItem("velmaris-theme") || "auto"; } catch (error) { /* storage disabled */ }
if (!THEMES.includes(theme)) theme = "auto";
applyTheme(theme);
$("theme").addEventListener("click", () => {
  theme = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
  try { localStorage.setItem("velmaris-theme", theme); } catch (error) { /* storage disabled */ }
  applyTheme(theme);
});
window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", redrawAll);

for (const button of $("ranges").querySelectorAll("button")) {
  button.addEventListener("click", () => {
    rangeSeconds = Number(button.dataset.range);
    for (const other of $("ranges").querySelectorAll("button")) other.setAttribute("aria-pressed", String(other === button));
    redrawAll();
  });
}
$("log-level").addEventListener("change", renderLogs);
document.addEventListener("pointerdown", (event) => {
  // A touch outside a chart puts its read-out away.
  for (const chart of charts) if (chart.hoverX !== null && event.target !== chart.canvas) { chart.hoverX = null; scheduleDraw(chart); }
});

new ResizeObserver(() => { redrawAll(); updateScrollHints(); }).observe(document.querySelector("main"));
setInterval(refreshLastUpdate, 1000);
boot();
