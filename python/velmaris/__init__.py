"""The velmaris trading-bot framework: dashboard runtime package."""

__all__: list[str] = []
