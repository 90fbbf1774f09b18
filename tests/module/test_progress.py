import threading

import pytest

FAMILIES = ["direct", "lock_taking"]


@pytest.mark.parametrize("family", FAMILIES)
def test_reports_reach_the_callable(hooks, family):
    calls = []
    hooks.report_progress(lambda *args, **kwargs: calls.append((args, kwargs)) or "ignored", family, 3)
    assert [args for args, _ in calls] == [(1, 3, 0.5), (2, 3, 1.0), (3, 3, 1.5)]
    assert all(kwargs == {} for _, kwargs in calls)
    done, total, elapsed = calls[0][0]
    assert type(done) is int and type(total) is int and type(elapsed) is float


@pytest.mark.parametrize("family", FAMILIES)
def test_none_makes_no_call(hooks, family):
    hooks.report_progress(None, family, 3)


# The direct bridge is only ever called on the thread that holds the lock.
@pytest.mark.parametrize("family,from_worker", [("direct", False), ("lock_taking", False), ("lock_taking", True)])
def test_raising_callable_propagates(hooks, family, from_worker):
    calls = []

    def progress(done, total, elapsed):
        calls.append(done)
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        hooks.report_progress(progress, family, 5, from_worker)
    assert calls == [1]


def test_lock_taking_bridge_from_a_worker_thread(hooks):
    seen = []
    hooks.report_progress(lambda d, t, e: seen.append((d, threading.get_ident())), "lock_taking", 4, True)
    assert [d for d, _ in seen] == [1, 2, 3, 4]
    assert all(ident != threading.get_ident() for _, ident in seen)
