"""What the dashboard page costs the browser tab that shows it, under a busy market.

    python bench/page_cost.py                 # 60 s at 1,000 ticks/s over 3 symbols
    python bench/page_cost.py --quick         # a smoke run of about 10 s
    python bench/page_cost.py --symbols 64    # the same ticks spread over 64 symbols
    python bench/page_cost.py --second-tab    # a second tab of the dashboard open meanwhile
    python bench/page_cost.py --click '#timeframes button' --click-done '[aria-pressed="true"]'
    python bench/page_cost.py --height 3000       # a window tall enough to show the whole page
    python bench/page_cost.py --hidden 30         # then 30 s with the tab hidden, and shown again

A bot runs in a child process (bench/market_bot.py: ``start_dashboard`` on a ``Trader``) and
publishes the demo's market (``RandomWalkMarket`` of the demo, ``python -m
velmaris.dashboard``) sped up: ``--rate`` price ticks per second spread over
its 3 symbols (``--symbols``: the demo's and then made-up pairs), with trades (each with the position it leaves and a log line),
warnings and errors, and every half second the open positions and the
account. Headless Chromium (Debian's, driven by Playwright) opens the page,
waits until it is live, lets it settle for ``--warmup`` seconds and measures
the foreground tab for ``--seconds``:

* main-thread busy share: the growth of CDP ``Performance.getMetrics``'
  ``TaskDuration`` (every task the renderer's main thread ran: script, style,
  layout, paint, garbage collection, parsing) over the wall time between the
  two samples (the metrics' own ``Timestamp``). ``ScriptDuration``,
  ``LayoutDuration`` and ``RecalcStyleDuration`` are shown beside it as its
  main parts; their sum leaves out paint and the rest, so the headline is
  ``TaskDuration``;
* long tasks: a ``PerformanceObserver`` for ``longtask`` entries, installed
  before the page's own script (``add_init_script``); those over 100 ms in
  the window, counted, and the longest;
* click-to-update latency of a page control (``--click``, a CSS selector
  matching one or more controls; ``--click-done``, a selector the clicked
  control matches once the click took effect). Each click goes to a matching
  control that does not match ``--click-done`` yet, spread evenly over the
  window. Measured in the page with ``performance.now()``: from the click
  event's own time stamp (when the browser took the input, so the time the
  input waited for a busy main thread counts) to the end of the first
  animation frame after the control matches ``--click-done`` (a task posted
  from that frame's ``requestAnimationFrame`` callback runs after the frame's
  style, layout and paint); p50 and p95. Beside it, for comparison, the
  driver's view: from Playwright's click call (which first checks, in the
  page, that the control is visible, stable and hit) until it saw the update;
  those checks queue behind the page's other tasks, where the browser runs
  input ahead of them;
* frames per second: ``requestAnimationFrame`` callbacks per second of a loop
  the init script runs (it asks for every frame, so a page that asks for
  none still shows the rate it could have);
* heap: ``JSHeapUsedSize`` after a garbage collection (``HeapProfiler.collectGarbage``)
  at the start and at the end of the window, and their difference;
* events behind: the server's published count against the page's
  ``data-seq`` on ``<body>`` at the end (where the page sets one).

``--hidden S`` then hides the tab for ``S`` seconds and shows it again.
Headless Chromium reports every tab as visible, so the probe makes the page
see a hidden tab: ``document.hidden`` and ``visibilityState`` say so, with the
``visibilitychange`` event a real switch fires, and the probe asks for no
more frames. The browser itself does not throttle the tab's timers then, as
it would a real hidden tab: this is the page's own work while hidden (its
busy share, as above) and what showing it again costs (the longest task in
the 2 s after).

``--second-tab`` opens a second tab of the dashboard before the measured one,
which is then brought to the front, and reports it too. Headless Chromium
reports every tab as visible (``document.visibilityState``, shown), though it
gives the tab behind few frames; so this is the cost of a second open tab,
not of a hidden one.

The table goes to stdout and to ``bench/results/page_cost-latest.md``
(``--markdown``), the figures to ``--json``. Everything runs on 127.0.0.1 and
every wait has a deadline. Timings on a shared machine are noisy: the report
carries the load average before and after.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import platform
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from market_bot import ACCOUNT_EVERY_SECONDS  # noqa: E402

DEFAULT_MARKDOWN = BENCH_DIR / "results" / "page_cost-latest.md"
TARGETS = {"busy": 0.30, "long_tasks": 0, "click_p95_ms": 100.0}
START_DEADLINE = 60.0
CLICK_DEADLINE_MS = 30_000
LONG_TASK_MS = 100.0
SHOWN_SECONDS = 2.0

# Runs in every document before the page's own script.
PROBE_SCRIPT = (BENCH_DIR / "page_probe.js").read_text(encoding="utf-8")


# -- the bot: a child process publishing the demo's market, sped up --------------


class Bot:
    """The publishing child process, stopped when its stdin closes."""

    def __init__(self, args: argparse.Namespace, seconds: float, workdir: Path) -> None:
        command = [sys.executable, str(BENCH_DIR / "market_bot.py"), "--seconds", str(seconds),
                   "--rate", str(args.rate), "--symbols", str(args.symbols), "--trades", str(args.trades), "--warnings", str(args.warnings),
                   "--errors", str(args.errors), "--seed", str(args.seed)]
        self.log = workdir / "bot-stderr.txt"
        with self.log.open("w") as stderr:
            self.process = subprocess.Popen(command, cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=stderr, text=True)
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], START_DEADLINE)
        line = self.process.stdout.readline().strip() if ready else ""
        if not line.startswith("http://"):
            self.stop()
            raise SystemExit(f"page_cost: the bot did not start: {line!r} {self.log.read_text()}")
        self.url = line

    def published(self) -> int:
        with urllib.request.urlopen(self.url.rstrip("/") + "/metrics", timeout=10) as response:
            text = response.read().decode("utf-8")
        match = re.search(r"^velmaris_dashboard_published_total(?:\{[^}]*\})? (\d+)", text, re.MULTILINE)
        if match is None:
            raise SystemExit("page_cost: /metrics carries no velmaris_dashboard_published_total")
        return int(match.group(1))

    def stop(self) -> None:
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(15)


# -- the browser side ------------------------------------------------------------------


class Tab:
    """One tab of the dashboard with its CDP session and the probe's samples."""

    def __init__(self, context: Any, url: str) -> None:
        self.page = context.new_page()
        self.page.goto(url)
        self.page.wait_for_function("() => document.getElementById('conn') === null || "
                                    "document.getElementById('conn').dataset.state === 'live'",
                                    timeout=START_DEADLINE * 1000)
        self.cdp = context.new_cdp_session(self.page)
        self.cdp.send("Performance.enable")
        self.start: dict[str, Any] = {}

    def heap_mib(self) -> float:
        """JSHeapUsedSize after a full garbage collection."""
        self.cdp.send("HeapProfiler.collectGarbage")
        metrics = {m["name"]: m["value"] for m in self.cdp.send("Performance.getMetrics")["metrics"]}
        return float(metrics["JSHeapUsedSize"]) / 2**20

    def sample(self) -> dict[str, Any]:
        metrics = {m["name"]: m["value"] for m in self.cdp.send("Performance.getMetrics")["metrics"]}
        probe = self.page.evaluate("() => window.__pageCost.sample()")
        return {"metrics": metrics, "probe": probe}

    def long_tasks(self, since: float, until: float | None = None) -> list[float]:
        """The durations of the long tasks (over 50 ms) that started in the window."""
        tasks = self.page.evaluate("(since) => window.__pageCost.longTasks.filter((t) => t[0] >= since)", since)
        return [duration for start, duration in tasks if until is None or start < until]

    def figures(self, end: dict[str, Any], published: int) -> dict[str, Any]:
        m1 = end["metrics"]
        observer = self.page.evaluate("() => window.__pageCost.observer")
        durations = self.long_tasks(self.start["probe"]["now"], end["probe"]["now"])
        p0, p1 = self.start["probe"], end["probe"]
        seq = p1["seq"]
        return {
            **shares(self.start, end),
            "long_task_observer": observer,
            "long_tasks_over_100ms": sum(1 for d in durations if d > LONG_TASK_MS),
            "long_tasks_over_50ms": len(durations),
            "longest_task_ms": max(durations, default=0.0),
            "fps": (p1["frames"] - p0["frames"]) / ((p1["now"] - p0["now"]) / 1000),
            "heap_used_mib": m1["JSHeapUsedSize"] / 2**20,
            "dom_nodes": m1.get("Nodes"),
            "events_behind": None if seq is None else published - int(seq),
            "visibility": p1["visibility"],
        }


def shares(start: dict[str, Any], end: dict[str, Any]) -> dict[str, float]:
    """The main thread's busy share between two samples, and its main parts."""
    m0, m1 = start["metrics"], end["metrics"]
    wall = m1["Timestamp"] - m0["Timestamp"]

    def share(name: str) -> float:
        return float(m1[name] - m0[name]) / wall

    return {"wall_s": wall, "busy": share("TaskDuration"), "script": share("ScriptDuration"),
            "layout": share("LayoutDuration"), "style": share("RecalcStyleDuration")}


def hidden_phase(tab: Tab, seconds: float) -> dict[str, Any]:
    """The tab hidden for `seconds`, then shown again."""
    tab.page.evaluate("() => window.__pageCost.setHidden(true)")
    start = tab.sample()
    time.sleep(seconds)
    end = tab.sample()
    shown_at = tab.page.evaluate("() => { window.__pageCost.setHidden(false); return performance.now(); }")
    time.sleep(SHOWN_SECONDS)
    hidden_tasks = tab.long_tasks(start["probe"]["now"], shown_at)
    shown_tasks = tab.long_tasks(shown_at)
    return {**shares(start, end), "long_tasks_over_50ms": len(hidden_tasks),
            "longest_task_ms": max(hidden_tasks, default=0.0),
            "shown_longest_task_ms": max(shown_tasks, default=0.0),
            "hidden_seq": start["probe"]["seq"], "hidden_end_seq": end["probe"]["seq"],
            "shown_seq": tab.page.evaluate("() => document.body.dataset.seq || null")}


def click_once(tab: Tab, selector: str, done: str) -> dict[str, float] | None:
    index = tab.page.evaluate("([selector, done]) => window.__pageCost.arm(selector, done)", [selector, done])
    if index < 0:
        return None
    called = time.perf_counter()
    tab.page.locator(selector).nth(index).click(timeout=CLICK_DEADLINE_MS)
    tab.page.wait_for_function("() => window.__pageCost.click.end !== null", timeout=CLICK_DEADLINE_MS)
    seen = time.perf_counter()
    click = tab.page.evaluate("() => window.__pageCost.click")
    return {"ms": click["end"] - click["start"], "dom_ms": click["dom"] - click["start"],
            "driver_ms": (seen - called) * 1000}


def percentile(values: list[float], fraction: float) -> float | None:
    """The nearest-rank percentile (of 20 clicks, p95 is the 19th)."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def measure(args: argparse.Namespace) -> dict[str, Any]:
    from playwright.sync_api import sync_playwright

    chromium = args.chromium or shutil.which("chromium")
    if chromium is None:
        raise SystemExit("page_cost: no chromium on PATH (Debian package 'chromium'); or pass --chromium")
    load_before = os.getloadavg()
    budget = args.warmup + args.seconds + START_DEADLINE
    with tempfile.TemporaryDirectory(prefix="page-cost-") as workdir:
        bot = Bot(args, budget, Path(workdir))
        try:
            with sync_playwright() as playwright:
                browser = playwright.chromium.launch(executable_path=chromium, headless=True)
                try:
                    context = browser.new_context(viewport={"width": args.width, "height": args.height},
                                                  locale="en-US")
                    context.add_init_script(PROBE_SCRIPT)
                    second = Tab(context, bot.url) if args.second_tab else None
                    tab = Tab(context, bot.url)
                    tab.page.bring_to_front()
                    time.sleep(args.warmup)
                    tabs = [t for t in (tab, second) if t is not None]
                    heap_start = [t.heap_mib() for t in tabs]
                    published_start = bot.published()
                    for t in tabs:
                        t.start = t.sample()
                    begun = time.monotonic()
                    clicks: list[dict[str, float]] = []
                    gap = args.seconds / max(args.clicks, 1)
                    for number in range(args.clicks):
                        pause = begun + gap * (number + 0.5) - time.monotonic()
                        if pause > 0:
                            time.sleep(pause)
                        result = click_once(tab, args.click, args.click_done)
                        if result is None:
                            raise SystemExit(f"page_cost: no control matching {args.click!r} that is not "
                                             f"already {args.click_done!r}")
                        clicks.append(result)
                    rest = begun + args.seconds - time.monotonic()
                    if rest > 0:
                        time.sleep(rest)
                    ends = [t.sample() for t in tabs]
                    published_end = bot.published()
                    results = [t.figures(end, published_end) for t, end in zip(tabs, ends, strict=True)]
                    for t, result, before in zip(tabs, results, heap_start, strict=True):
                        result["heap_start_mib"] = before
                        result["heap_end_mib"] = t.heap_mib()
                    hidden = hidden_phase(tab, args.hidden) if args.hidden else None
                    if hidden is not None:
                        hidden["published"] = bot.published()
                    version = browser.version
                finally:
                    browser.close()
        finally:
            bot.stop()
    load_after = os.getloadavg()
    latencies = [c["ms"] for c in clicks]
    foreground = results[0]
    foreground.update({
        "clicks": len(clicks),
        "click_p50_ms": percentile(latencies, 0.50),
        "click_p95_ms": percentile(latencies, 0.95),
        "click_max_ms": max(latencies, default=None),
        "click_dom_p95_ms": percentile([c["dom_ms"] for c in clicks], 0.95),
        "click_driver_p95_ms": percentile([c["driver_ms"] for c in clicks], 0.95),
        "click_ms": latencies,
    })
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "chromium": version,
        "python": platform.python_version(),
        "cpus": os.cpu_count(),
        "load_before": load_before,
        "load_after": load_after,
        "settings": {"seconds": args.seconds, "warmup": args.warmup, "rate": args.rate, "symbols": args.symbols, "trades": args.trades,
                     "warnings": args.warnings, "errors": args.errors, "width": args.width, "height": args.height,
                     "hidden": args.hidden,
                     "click": args.click, "click_done": args.click_done, "clicks": args.clicks},
        "published_per_s": (published_end - published_start) / foreground["wall_s"],
        "foreground": foreground,
        "second_tab": results[1] if len(results) > 1 else None,
        "hidden": hidden,
    }


# -- the report --------------------------------------------------------------------------


def table(figures: dict[str, Any]) -> str:
    fg, second = figures["foreground"], figures["second_tab"]
    s = figures["settings"]

    def pct(value: float) -> str:
        return f"{value * 100:.1f} %"

    def ms(value: float | None) -> str:
        return "—" if value is None else f"{value:.0f} ms"

    rows: list[tuple[str, Any, str]] = [
        ("main-thread busy (TaskDuration / wall time)", lambda f: pct(f["busy"]), f"≤ {TARGETS['busy'] * 100:.0f} %"),
        ("  script / layout / style", lambda f: f"{pct(f['script'])} / {pct(f['layout'])} / {pct(f['style'])}", ""),
        ("long tasks > 100 ms", lambda f: str(f["long_tasks_over_100ms"]), str(TARGETS["long_tasks"])),
        ("longest long task", lambda f: ms(f["longest_task_ms"]) if f["long_tasks_over_50ms"] else "none over 50 ms", ""),
        ("long tasks > 50 ms", lambda f: str(f["long_tasks_over_50ms"]), ""),
        ("frames per second (rAF)", lambda f: f"{f['fps']:.1f}", ""),
        ("JS heap used at the end", lambda f: f"{f['heap_used_mib']:.1f} MiB", ""),
        ("JS heap after GC: start → end (growth)", lambda f: f"{f['heap_start_mib']:.1f} → {f['heap_end_mib']:.1f} MiB "
         f"({f['heap_end_mib'] - f['heap_start_mib']:+.1f})", "steady"),
        ("DOM nodes at the end", lambda f: "—" if f["dom_nodes"] is None else f"{f['dom_nodes']:.0f}", ""),
        ("events behind at the end", lambda f: "—" if f["events_behind"] is None else str(f["events_behind"]), ""),
        ("document.visibilityState at the end", lambda f: f["visibility"], ""),
    ]
    header = "| figure | foreground tab |" + (" second tab |" if second else "") + " target |"
    lines = [
        f"# Page cost: {s['rate']:g} ticks/s over {s['symbols']} symbols, {fg['wall_s']:.1f} s measured",
        "",
        f"{figures['date']} · Chromium {figures['chromium']} (headless) at {s['width']}×{s['height']} px · "
        f"{figures['cpus']} CPUs, load average {figures['load_before'][0]:.1f} before, "
        f"{figures['load_after'][0]:.1f} after · {figures['published_per_s']:.0f} payloads/s published "
        f"(ticks plus {s['trades']:g} trades/s with their positions and log lines, {s['warnings']:g} warnings/s, "
        f"{s['errors']:g} errors/s, positions and account every {ACCOUNT_EVERY_SECONDS:g} s) · "
        f"{s['warmup']:g} s warm-up",
        "",
        header,
        "|---|---:|" + ("---:|" if second else "") + "---|",
    ]
    for label, show, target in rows:
        lines.append(f"| {label} | {show(fg)} |" + (f" {show(second)} |" if second else "") + f" {target} |")
    clicks = f"{ms(fg['click_p50_ms'])} / {ms(fg['click_p95_ms'])}"
    lines.append(f"| click-to-update p50 / p95 ({fg['clicks']} clicks) | {clicks} |"
                 + (" — |" if second else "") + f" p95 ≤ {TARGETS['click_p95_ms']:.0f} ms |")
    lines.append(f"| slowest click; p95 until the DOM showed it | {ms(fg['click_max_ms'])}; "
                 f"{ms(fg['click_dom_p95_ms'])} |" + (" — |" if second else "") + " |")
    lines.append(f"| Playwright's click call until it saw the update, p95 | {ms(fg['click_driver_p95_ms'])} |"
                 + (" — |" if second else "") + " |")
    lines += ["", f"Control clicked: `{s['click']}` until it matches `{s['click_done']}`.",
              f"Long-task observer: {fg['long_task_observer']}.", ""]
    hidden = figures["hidden"]
    if hidden:
        lines += [f"Then hidden for {hidden['wall_s']:.1f} s (document.hidden as a real switch sets it; the browser's "
                  "own throttling of hidden tabs not applied):", "",
                  "| figure | hidden tab | target |", "|---|---:|---|",
                  f"| main-thread busy | {pct(hidden['busy'])} | near 0 (bookkeeping only) |",
                  f"|   script / layout / style | {pct(hidden['script'])} / {pct(hidden['layout'])} / "
                  f"{pct(hidden['style'])} | |",
                  f"| long tasks > 50 ms while hidden | {hidden['long_tasks_over_50ms']} | |",
                  f"| longest task in the {SHOWN_SECONDS:g} s after it is shown again | "
                  f"{ms(hidden['shown_longest_task_ms'])} | |", ""]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, help="length of the measured window (default 60, --quick 10)")
    parser.add_argument("--warmup", type=float, help="seconds the page runs before the window (default 5, --quick 2)")
    parser.add_argument("--quick", action="store_true", help="smoke run: a 10 s window after 2 s, 8 clicks")
    parser.add_argument("--rate", type=float, default=1000.0, help="price ticks per second over the symbols")
    parser.add_argument("--symbols", type=int, default=3, help="symbols the ticks are spread over (at most 64)")
    parser.add_argument("--trades", type=float, default=2.0, help="trades per second (each with a position and a log line)")
    parser.add_argument("--warnings", type=float, default=1.0, help="warning log lines per second")
    parser.add_argument("--errors", type=float, default=0.2, help="error log lines per second")
    parser.add_argument("--seed", type=int, default=19, help="seed of the market's random walk")
    parser.add_argument("--width", type=int, default=1280, help="viewport width in CSS pixels")
    parser.add_argument("--height", type=int, default=900, help="viewport height in CSS pixels")
    parser.add_argument("--hidden", type=float, default=0.0,
                        help="after the window, seconds with the tab hidden (then shown again); 0: none")
    parser.add_argument("--clicks", type=int, help="clicks measured, spread over the window (default 20, --quick 8)")
    parser.add_argument("--click", default="#timeframes button", help="CSS selector of the controls clicked")
    parser.add_argument("--click-done", default='[aria-pressed="true"]',
                        help="CSS selector a clicked control matches once the click took effect")
    parser.add_argument("--second-tab", action="store_true", help="keep a second tab of the dashboard open and report it")
    parser.add_argument("--chromium", help="the Chromium executable (default: chromium on PATH)")
    parser.add_argument("--markdown", type=Path, default=DEFAULT_MARKDOWN, help=f"write the table here (default {DEFAULT_MARKDOWN})")
    parser.add_argument("--json", type=Path, help="write the figures here as JSON")
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 10.0 if args.quick else 60.0
    if args.warmup is None:
        args.warmup = 2.0 if args.quick else 5.0
    if args.clicks is None:
        args.clicks = 8 if args.quick else 20
    if args.seconds <= 0 or args.warmup < 0 or args.clicks < 0 or args.rate < 0 or args.hidden < 0:
        parser.error("--seconds must be positive; --warmup, --clicks, --rate and --hidden not negative")

    figures = measure(args)
    report = table(figures)
    print(report, end="")
    args.markdown.parent.mkdir(parents=True, exist_ok=True)
    args.markdown.write_text(report, encoding="utf-8")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(figures, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
