"""The installed package: importing it loads nothing heavy, and the runtime's
public names are offered lazily from velmaris.dashboard."""

from __future__ import annotations

import pytest

from loading_support import run_child


def test_importing_the_packages_loads_neither_the_extension_nor_the_server() -> None:
    result = run_child(
        """
        import sys
        import velmaris, velmaris.dashboard
        before = sorted(name for name in sys.modules if name.startswith("velmaris"))
        handle_class = velmaris.dashboard.DashboardHandle
        import velmaris.dashboard.runtime as runtime
        report(
            before=before,
            same=handle_class is runtime.DashboardHandle
            and velmaris.dashboard.start_dashboard is runtime.start_dashboard
            and velmaris.dashboard.DashboardOptions is runtime.DashboardOptions,
            listed=sorted(set(dir(velmaris.dashboard)) & set(velmaris.dashboard.__all__)),
        )
        """
    )
    assert result["before"] == ["velmaris", "velmaris.dashboard"]
    assert result["same"] is True
    assert result["listed"] == ["DashboardHandle", "DashboardOptions", "TraderLike", "start_dashboard"]


def test_unknown_package_attribute_raises_attribute_error() -> None:
    import velmaris.dashboard

    with pytest.raises(AttributeError, match="no attribute 'start_dashbord'"):
        velmaris.dashboard.start_dashbord  # noqa: B018 - the lookup is the test
