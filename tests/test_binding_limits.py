"""The binding engine's capacity is checked when a parameter table is compiled: a table
past a limit is a build error, never a call that overwrites a value another slot holds."""

from __future__ import annotations

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

SOURCE_ROOT = Path(__file__).resolve().parent.parent / "src"
ENGINE_HEADER = "function/callable.hpp"

TABLE_UNIT = """
#include "{header}"
using namespace velmaris;

PyObject* body(Arguments&) {{ return nullptr; }}
extern Ref constant;
constexpr Parameter kParameters[] = {{ {parameters} }};
constexpr CallableSpec kSpec =
    define_callable({{.short_name = "f", .qualname = "f", .traceback_name = "m.f",
                     .parameters = kParameters, .body = body}});
int main() {{ return kSpec.positional; }}
"""

PLAIN = '{.name = "self"}'
INT = '{.name = "port", .keyword_only = true, .conversion = Conversion::to_int, .exact_type = ExactType::int_}'
FLAG = '{.name = "auto_open", .conversion = Conversion::truth}'


def compile_table(parameters: list[str], tmp_path: Path,
                  flags: tuple[str, ...] = ()) -> subprocess.CompletedProcess[str]:
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    unit = tmp_path / "table.cpp"
    unit.write_text(TABLE_UNIT.format(header=ENGINE_HEADER, parameters=", ".join(parameters)))
    return subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", *flags, "-I", str(SOURCE_ROOT),
         "-I", sysconfig.get_paths()["include"], str(unit)],
        capture_output=True, text=True, timeout=120, check=False)


@pytest.mark.parametrize("flags", [(), ("-fsanitize=address,undefined",)], ids=["plain", "sanitizers"])
def test_a_table_at_every_limit_compiles(flags: tuple[str, ...], tmp_path: Path) -> None:
    # A default among them: sanitizer builds must fold the table's checks as well.
    default = '{.name = "d", .default_value = default_to(constant)}'
    completed = compile_table([PLAIN] * 5 + [default, INT, FLAG], tmp_path, flags)
    assert completed.returncode == 0, completed.stderr


@pytest.mark.parametrize(("parameters", "limit"), [
    ([PLAIN] * 9, "binder_limit_too_many_parameters"),
    ([PLAIN, INT, INT], "binder_limit_more_than_one_int_conversion"),
    ([PLAIN, FLAG, FLAG], "binder_limit_more_than_one_truth_flag"),
], ids=["nine-parameters", "two-int-conversions", "two-truth-flags"])
def test_a_table_past_a_limit_fails_to_compile(parameters: list[str], limit: str, tmp_path: Path) -> None:
    completed = compile_table(parameters, tmp_path)
    assert completed.returncode != 0
    assert limit in completed.stderr
