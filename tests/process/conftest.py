import importlib.util
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def ref():
    """Textbook leaf physiology of leaf_reference.py (tests import in importlib mode)."""
    path = Path(__file__).with_name("leaf_reference.py")
    spec = importlib.util.spec_from_file_location("leaf_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
