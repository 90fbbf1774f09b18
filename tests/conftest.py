import importlib

import pytest


@pytest.fixture(scope="session")
def vora():
    return importlib.import_module("vora_gpu")


@pytest.fixture(scope="session")
def hooks():
    return importlib.import_module("_vora_testing")
