"""The tables bench/bot_cost.py prints (markdown), from its figures."""

from __future__ import annotations

from typing import Any

from cost_bot import segment_seconds
from cost_readers import REQUEST_DEADLINE


def _us(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f} µs"


def _latency(figures: dict[str, Any]) -> str:
    if not figures["events"]:
        return "–"
    return f"{figures['p50_ms']:.1f} / {figures['p99_ms']:.1f} / {figures['max_ms']:.1f} ms"


def markdown(figures: dict[str, Any]) -> str:
    lines = [
        f"Bot-side cost of a live dashboard ({figures['seconds']:g} s per loop, Python {figures['python']}, "
        f"{figures['cpus']} CPUs, {figures['date']})",
    ]
    if figures["loads"]:
        lines += _load_tables(figures)
    return _later_tables(figures, lines)


def _load_tables(figures: dict[str, Any]) -> list[str]:
    lines = [
        "",
        f"| load | bot throughput vs. no dashboard | same, alternated every {segment_seconds(figures['seconds']):g} s | "
        "main-thread pauses > 1 ms (without dashboard) | "
        "`publish()` median | events received by the slowest client / published | "
        "delivery latency p50 / p99 / max | slowest of N concurrent `GET /api/state` |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in figures["loads"]:
        streams, state = row["streams"], row["state"]
        slowest = "–" if state["slowest_ms"] is None else f"{state['slowest_ms']:.0f} ms"
        answered = ""
        if state["answered"] < state["requests"]:
            late = state["requests"] - state["answered"] - state.get("refused", 0)
            slowest = f"> {REQUEST_DEADLINE:.0f} s" if late else "–"
            answered = (
                f"; {state['answered']} answered 200, the slowest in {state['slowest_ms'] or 0:.0f} ms, "
                f"{state.get('refused', 0)} refused or cut, {late} unanswered"
            )
        opened = "" if streams["connected"] == streams["clients"] else f"; {streams['clients']} opened"
        lines.append(
            f"| {row['load']} | {row['throughput_ratio']:.3f} | {row['throughput_ratio_alternating']:.3f} | "
            f"{row['dashboard']['pauses_over_1ms']} "
            f"({row['idle']['pauses_over_1ms']}) | {_us(row['dashboard']['publish_median_us'])} | "
            f"{streams['received_min']} / {streams['published']} "
            f"({streams['clients_complete']} of {streams['connected']} complete{opened}) | "
            f"{_latency(row['latency'])} | {slowest} (N = {state['requests']}{answered}) |"
        )
    lines += [
        "",
        "| load | share of the bot's time inside `publish()` | times the bot's thread was descheduled "
        "while runnable, with (without) dashboard | core thread's CPU |",
        "|---|---:|---:|---:|",
    ]
    for row in figures["loads"]:
        lines.append(
            f"| {row['load']} | {row['dashboard']['publish_share'] * 100:.3f} % | "
            f"{row['dashboard']['preempted']} ({row['idle']['preempted']}) | {row['core_cpu_share'] * 100:.0f} % |"
        )
    return lines


def _later_tables(figures: dict[str, Any], lines: list[str]) -> str:
    encoder = figures.get("encoder")
    if encoder:
        lines += [
            "",
            f"Encoding the 5-field payload, median: {encoder['native_ns']:.0f} ns natively (what `publish()` "
            f"does for plain payloads; this includes making a bytes object), {encoder['encode_payload_ns']:.0f} ns "
            f"with `encode_payload`, {encoder['orjson_dumps_ns']:.0f} ns with orjson.dumps alone "
            f"(each includes a lambda call).",
        ]
    capacity = figures.get("capacity")
    if capacity:
        answers = ", ".join(
            f"`{a['path']}` {a['status'] or 'refused'} in {a['ms']:.0f} ms" for a in capacity["answers"]
        )
        lines += [
            "",
            f"{capacity['streams']} streams from one address: {capacity['connected']} connected; then {answers} "
            f"(RLIMIT_NOFILE soft {capacity['nofile'][0]}, hard {capacity['nofile'][1]}).",
        ]
    lines += _store_tables(figures)
    many = figures.get("many_clients")
    if many:
        lines.append("")
        if "skipped" in many:
            lines.append(f"{many['clients']} stream clients: skipped, {many['skipped']}.")
        else:
            lines += [
                f"| {many['clients']} stream clients | figure |",
                "|---|---:|",
                f"| connected | {many['connected']} |",
                f"| process threads: before / connected / publishing | "
                f"{many['threads_before']:.0f} / {many['threads_connected']:.0f} / {many['threads_publishing']:.0f} |",
                f"| resident memory growth | {many['rss_growth_mb']:.1f} MB "
                f"({many['rss_before_mb']:.0f} → {many['rss_after_mb']:.0f} MB) |",
                f"| `publish()` median: no client / all connected | "
                f"{_us(many['publish_median_us_alone'])} / {_us(many['publish_median_us_connected'])} |",
                f"| bot throughput, all connected vs. no client | {many['throughput_ratio']:.3f} |",
                f"| events lost by the slowest client (of {many['published']}) | {many['lost_max']} |",
                f"| delivery latency p50 / p99 / max | {_latency(many['latency'])} |",
                f"| core thread's CPU, all connected | {many['core_cpu_share'] * 100:.0f} % |",
            ]
    return "\n".join(lines) + "\n"


def _missed(figures: dict[str, Any]) -> str:
    missed = figures.get("missed", 0)
    return f" ({missed} payloads left the core before the summary took them: it fell behind)" if missed else ""


def _store_tables(figures: dict[str, Any]) -> list[str]:
    """The session database's phases (those that ran)."""
    lines: list[str] = []
    persistence = figures.get("persistence")
    if persistence:
        off, on = persistence["off"], persistence["on"]
        lines += [
            "",
            f"| session database, {persistence['clients']} clients × {persistence['rate']:g} payloads/s of the "
            f"demo's market (two servers up, publishing into one or the other every {persistence['segment']:g} s, "
            f"{persistence['seconds']:g} s each) | off | on |",
            "|---|---:|---:|",
            f"| bot throughput, on vs. off (median of adjacent segments) | | {persistence['throughput_ratio']:.3f} |",
            f"| main-thread pauses > 1 ms | {off['pauses_over_1ms']} | {on['pauses_over_1ms']} |",
            f"| longest pause | {off['longest_pause_ms']:.2f} ms | {on['longest_pause_ms']:.2f} ms |",
            f"| `publish()` median | {_us(off['publish_median_us'])} | {_us(on['publish_median_us'])} |",
            f"| share of the bot's time inside `publish()` | {off['publish_share'] * 100:.3f} % | "
            f"{on['publish_share'] * 100:.3f} % |",
            f"| bot's thread descheduled while runnable | {off['preempted']} | {on['preempted']} |",
            f"| writer thread's CPU (`velmaris-store`) | – | {persistence['writer_cpu_share'] * 100:.2f} % "
            f"({persistence['batches']} batches, slowest {persistence['slowest_batch_ms']:.1f} ms, "
            f"{persistence['refused']} hand-overs refused) |",
            f"| database file and its WAL at the end | – | {persistence['database_bytes'] / 1e6:.2f} MB |",
            f"| written by the writer, per hour at {persistence['rate']:g} payloads/s: write() / towards storage | – | "
            f"{persistence['writer_wchar_per_hour'] / 1e9:.2f} GB / "
            f"{persistence['writer_write_bytes_per_hour'] / 1e9:.2f} GB |",
        ]
    growth = figures.get("growth")
    if growth:
        rows = ", ".join(f"{table} {count:,.0f}" for table, count in growth["rows_per_hour"].items() if count)
        lines += [
            "",
            f"Session database growth at 1000 ticks/s over 3 symbols (the demo's market, "
            f"{growth['market_seconds']:g} s of it published faster than real time, "
            f"{growth['payloads_per_hour']:,.0f} payloads per hour): "
            f"{growth['bytes_per_hour'] / 1e6:.1f} MB per hour in use; rows per hour: {rows}"
            f"{_missed(growth)}.",
        ]
    readback = figures.get("readback")
    if readback:
        rows = ", ".join(f"{table} {count:,}" for table, count in readback["rows"].items() if count)
        lines += [
            "",
            f"A session of {readback['hours']:g} h of that market ({readback['file_bytes'] / 1e6:.1f} MB; {rows}): "
            f"a new `DashboardServer` of the bot is made in {readback['construct_s'] * 1000:.0f} ms "
            f"(slowest of 3 {readback['construct_max_s'] * 1000:.0f} ms; "
            f"{readback['construct_fresh_s'] * 1000:.0f} ms with no file yet; "
            f"`PRAGMA quick_check` alone {readback['quick_check_s'] * 1000:.0f} ms) and starts in "
            f"{readback['start_s'] * 1000:.0f} ms{_missed(readback)}.",
        ]
    return lines
