"""The README's Python example runs as it stands."""

import os
import re
import shutil
import subprocess
import sys

from conftest import ROOT


def test_the_readme_example_runs(tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## From Python"):]
    block = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    (tmp_path / "examples").mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "ratings.csv"), tmp_path / "examples")
    done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                          text=True, check=False)
    assert done.returncode == 0, done.stderr
    # The lines the README's pipeline shows, by dense id: 1 is "Tea, green".
    assert "1\t2:7.16704,3:4.39445,4:3.29584\n" in done.stdout
    assert "pairweave alpha=0.5" in done.stdout
    assert (tmp_path / "recall.png").read_bytes()[:4] == b"\x89PNG"
