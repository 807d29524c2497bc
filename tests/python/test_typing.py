"""The type stub matches the module, and typed code checks against it."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def mypy(*args, cwd=HERE):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=300)


def test_stubs_match_the_runtime_modules():
    out = mypy("mypy.stubtest", "dyad", "dyad_tools", "--allowlist", "stubtest_allowlist.txt")
    assert out.returncode == 0, out.stdout + out.stderr


def test_typed_usage_passes_strict_mypy():
    out = mypy("mypy", "--strict", "--no-incremental", "typed_usage.py")
    assert out.returncode == 0, out.stdout + out.stderr


def test_misuse_is_caught(tmp_path):
    # The stub is found and used: dyad is not silently Any.
    (tmp_path / "misuse.py").write_text(
        "import dyad\n"
        "pairs: str = dyad.build_dyad(1, 1, 1.0, [dyad.point([0.0])])\n"
        "dyad.build_dyad(1, 1, 1.0, [[0.0]])\n"
    )
    out = mypy("mypy", "--strict", "--no-incremental", "misuse.py", cwd=tmp_path)
    assert out.returncode == 1
    assert "misuse.py:2: error: Incompatible types in assignment" in out.stdout
    assert "misuse.py:3: error: List item 0 has incompatible type" in out.stdout
