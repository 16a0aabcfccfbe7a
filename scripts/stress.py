#!/usr/bin/env python3
"""Short stress run of every operation of velmaris.dashboard.runtime.

Made for memory checkers (scripts/valgrind-stress.sh runs it under valgrind's
memcheck): it drives every callable of the module through its success paths
and its error paths -- binding errors of each kind, failing servers, a failing
browser, a failing ``__exit__``, failing attribute stores, missing module
names, odd ``url`` values -- plus the function objects' attributes, and a few
start/stop cycles of the real dashboard server on 127.0.0.1, with traffic of
every kind through its native core (streams, refused requests, the token), and
its session database (read back into the summary, started again, refused, damaged,
trimmed).  Each case checks
the kind of its outcome, so a silent change of path shows up as a failure.

The cases live beside it: stress_binding.py (the binding, against stand-ins),
stress_core.py (the real server, its core and its session database), and
stress_support.py (the stand-ins, ``expect`` and its counters).  This file
only runs them and prints the count.

    python scripts/stress.py [--rounds N] [--real-server-cycles N] [--no-real-server]
"""

from __future__ import annotations

import argparse
import gc
import sys

from stress_binding import binding_errors, failure_paths, function_objects, lifecycle, reimport
from stress_core import core_traffic, real_server_cycles, session_database
from stress_support import Browser, Counters, Server, patched


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--real-server-cycles", type=int, default=2)
    parser.add_argument("--no-real-server", action="store_true")
    options = parser.parse_args()
    browser = Browser()
    with patched(DashboardServer=Server, webbrowser=browser):
        for _ in range(options.rounds):
            binding_errors()
            lifecycle(browser)
            failure_paths(browser)
            function_objects()
            reimport()
            gc.collect()
    if not options.no_real_server:
        real_server_cycles(options.real_server_cycles)
        core_traffic(options.rounds)
        session_database(options.rounds)
    gc.collect()
    print(f"stress: {Counters.calls} checked calls, {Counters.raised} of them raised as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
