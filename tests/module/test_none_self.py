"""Every method of every class refuses None as self with TypeError, whatever its other arguments.

Each method is called through its class with None and arguments shaped after its signature, in a
child process that names the method before calling it, so a crash names the method that crashed.
"""

import os
import sys
import textwrap

import child_limits

PROBE = textwrap.dedent(r"""
    import inspect, re, sys
    import numpy as np
    import vora_gpu

    def value(annotation):
        a = annotation.lower()
        if "ndarray" in a or "numpy" in a:
            for dtype in ("float32", "float64", "int32", "uint32", "uint64", "uint8", "int64"):
                if dtype in a:
                    return np.zeros(4, dtype)
            return np.zeros(4, np.float32)
        for key, v in (("bool", False), ("int", 1), ("float", 1.0), ("str", "x"), ("dict", {}),
                       ("sequence", []), ("list", []), ("tuple", ())):
            if key in a:
                return v
        return None

    def arguments(doc):
        # First line of a pybind11 docstring: name(self: T, a: A, b: B = ...) -> R; overloads are numbered.
        lines = [l for l in (doc or "").splitlines() if "(self" in l]
        variants = []
        for line in lines:
            inner = line[line.index("(") + 1:line.rindex(")")]
            depth, part, parts = 0, "", []
            for ch in inner:
                depth += ch in "[(" ; depth -= ch in "])"
                if ch == "," and depth == 0:
                    parts.append(part); part = ""
                else:
                    part += ch
            parts.append(part)
            args = []
            for p in parts[1:]:
                p = p.strip()
                if not p or p in ("*", "/") or p.startswith("*") or "=" in p:
                    continue
                args.append(value(p.split(":", 1)[1] if ":" in p else ""))
            variants.append(args)
        return variants or [[]]

    classes = [obj for obj in vars(vora_gpu).values() if isinstance(obj, type)]
    assert len(classes) >= 6, classes
    called = 0
    for cls in classes:
        for name, attr in vars(cls).items():
            if name.startswith("__") or isinstance(attr, (staticmethod, classmethod, property)):
                continue
            if not callable(attr):
                continue
            for args in arguments(getattr(attr, "__doc__", "")):
                print(f"{cls.__name__}.{name}", flush=True)
                try:
                    getattr(cls, name)(None, *args)
                except TypeError:
                    called += 1
                    continue
                except Exception as error:
                    sys.exit(f"{cls.__name__}.{name}(None): {type(error).__name__}: {error}")
                sys.exit(f"{cls.__name__}.{name}(None) returned")
    print(f"refused {called}", flush=True)
""")


def test_every_method_refuses_none_as_self(vora):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = child_limits.run([sys.executable, "-c", PROBE], capture_output=True, text=True, limit=300, env=env)
    last = done.stdout.strip().splitlines()[-1:] or ["(nothing)"]
    assert done.returncode == 0, f"exit {done.returncode} at {last[0]}: {done.stderr[-2000:]}"
    assert last[0].startswith("refused ")
    walked = {line.split(".")[0] for line in done.stdout.splitlines()}
    assert {"EmbreeSceneManager", "VulkanContext", "VulkanSceneManager", "OptiXContext", "SceneManager",
            "Simulator"} <= walked
