"""Addresses, tokens and the descriptor budget of the dashboard's server.

The socket a server listens on (bound by Python, handed to the core), which
addresses count as loopback, the host name a URL shows, the token an exposed
dashboard requires and the process's open-file limit. Never logs and never
keeps state beyond the once-per-process limit raise.
"""

from __future__ import annotations

import ipaddress
import os
import re
import resource
import socket
from typing import Final

#: Environment variable holding the token an exposed dashboard requires
#: (else a random one per server).
TOKEN_ENVIRONMENT_VARIABLE: Final = "VELMARIS_DASHBOARD_TOKEN"

_WILDCARD_HOSTS: Final = frozenset({"", "0.0.0.0", "::"})
_TOKEN_PATTERN: Final = re.compile(r"[A-Za-z0-9._~-]{16,256}")
_descriptor_limit_raised = False


def listening_socket(host: str, port: int) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(
        host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )[0]
    listener = socket.socket(family, kind, proto)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(address)
        # The system's maximum: a burst of connections never waits for SYN retries.
        listener.listen(socket.SOMAXCONN)
    except BaseException:
        listener.close()
        raise
    return listener


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


def bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def host_for_url(host: str, bound_address: str) -> str:
    # A browser cannot visit a wildcard address: name the machine instead.
    if host in _WILDCARD_HOSTS:
        return bracketed(socket.gethostname() or bound_address)
    return bracketed(host)


def configured_token() -> str | None:
    token = os.environ.get(TOKEN_ENVIRONMENT_VARIABLE, "")
    if not token:
        return None
    if not _TOKEN_PATTERN.fullmatch(token):
        raise ValueError(
            f"{TOKEN_ENVIRONMENT_VARIABLE} must be 16 to 256 characters from A-Z, a-z, 0-9 and ._~-"
        )
    return token


def raise_descriptor_limit(target: int) -> None:
    """Raise a low soft limit on open files towards ``target`` (at most the
    hard limit), once per process, as servers commonly do (never lowering it:
    the bot may have raised it further itself)."""
    global _descriptor_limit_raised
    if _descriptor_limit_raised:
        return
    _descriptor_limit_raised = True
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = target if hard == resource.RLIM_INFINITY else min(hard, target)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    except (ValueError, OSError):
        pass  # the limit stays; the core sizes its cap to it
