"""Imports of the optional extras, with an install hint when one is missing."""

from __future__ import annotations

import importlib
import importlib.util
import re
from types import ModuleType


class MissingExtra(ImportError):
    """An optional dependency of one feature is not installed."""


def extra_packages(extra: str) -> list[str]:
    """The packages `pip install 'vantorel[extra]'` brings, as the installed metadata lists them."""
    import importlib.metadata  # only for a missing extra's message: not on every start

    try:
        requirements = importlib.metadata.requires("vantorel") or []
    except importlib.metadata.PackageNotFoundError:  # run from a source tree
        return []
    marker = re.compile(r"""extra\s*==\s*["']""" + re.escape(extra) + r"""["']""")
    packages = []
    for requirement in requirements:
        requirement, _, condition = requirement.partition(";")
        if marker.search(condition):
            found = re.match(r"\s*[A-Za-z0-9._-]+(\[[^\]]*\])?", requirement)
            if found:
                packages.append(found.group(0).strip())
    return packages


def _installed(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):  # ValueError: present in sys.modules as None (blocked)
        return False


def _listed(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def missing_extra(module: str, extra: str, feature: str) -> MissingExtra:
    """One line: what is missing, and the extra that brings it with everything else it brings."""
    packages = extra_packages(extra)
    # The extras' distributions are imported under their own names.
    missing = [name for name in packages if not _installed(name.split("[")[0])]
    top = module.split(".")[0]
    if top not in (name.split("[")[0] for name in missing):
        missing.insert(0, top)
    verb = "is" if len(missing) == 1 else "are"
    brings = f" ({', '.join(packages)})" if packages else ""
    return MissingExtra(f"{feature} needs {_listed(missing)}, which {verb} not installed;"
                        f" install the {extra} extra{brings} with: pip install 'vantorel[{extra}]'")


def require(module: str, extra: str, feature: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        top = module.split(".")[0]
        absent = (error.name or "").split(".")[0]
        brought = {name.split("[")[0] for name in extra_packages(extra)} | {top}
        if not _installed(top) or (absent in brought and not _installed(absent)):
            raise missing_extra(module, extra, feature) from None
        # Installed but broken (one of its own dependencies): not a matter of the extra.
        raise MissingExtra(f"{feature} needs {module}, which is installed but cannot be"
                           f" imported: {error}") from error


def require_installed(module: str, extra: str, feature: str) -> None:
    """As require, without importing the module: for a feature that may not need it."""
    if not _installed(module.split(".")[0]):
        raise missing_extra(module, extra, feature)
