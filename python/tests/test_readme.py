"""README's Python and Datasets sections, run as written and in order, in one folder: a copy of the
checkout (so the source tree stays as it was) with a home folder of its own. The Python section's
shell lines install the package; its Python code runs with the interpreter they installed into and
must print what the README says; the Datasets section's commands then run in the same folder."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def section_blocks(name):
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = re.search(r"^## %s\n(.*?)(?=^## )" % re.escape(name), text, re.S | re.M).group(1)
    return re.findall(r"^```(\w+)\n(.*?)^```", section, re.S | re.M)


def python_section():
    blocks = section_blocks("Python")
    return [code for kind, code in blocks if kind == "sh"], [code for kind, code in blocks if kind == "python"]


def run_shell(code, folder, env):
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=str(folder), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert run.returncode == 0, "%s\n%s" % (code, run.stdout)


@pytest.fixture(scope="module")
def readme_folder(tmp_path_factory):
    """The checkout after README's first command (the sources, samples, scripts, build/native and
    out/sample), with the Python section's shell lines run in it; gives (folder, env, interpreter)."""
    binary_dir = os.environ.get("PEMO_BINARY_DIR")
    if not binary_dir or not os.path.isdir(binary_dir):
        pytest.fail("PEMO_BINARY_DIR must name the build folder (run the tests through ctest)")
    shell, python = python_section()
    assert shell and python, "README's Python section lost its code"

    tmp_path = tmp_path_factory.mktemp("readme")
    checkout = tmp_path / "checkout"
    shutil.copytree(os.path.join(ROOT, "python"), checkout / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    for folder in ("samples", "scripts"):
        os.symlink(os.path.join(ROOT, folder), checkout / folder)
    (checkout / "build").mkdir()
    (checkout / "out" / "sample").mkdir(parents=True)
    os.symlink(os.path.abspath(binary_dir), checkout / "build" / "native")
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("PEMO_DERAW_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME")}
    env.update(HOME=str(home), PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")

    for code in shell:
        run_shell(code, checkout, env)

    venv = re.search(r"-m venv .*?(\S+)\s*$", "\n".join(shell), re.M).group(1)
    interpreter = os.path.join(venv.replace("~", str(home), 1), "bin", "python")
    return checkout, env, interpreter


def test_readme_python_section(readme_folder):
    checkout, env, interpreter = readme_folder
    for code in python_section()[1]:
        expected = [m.group(1) for m in re.finditer(r"^print\(.*\)\s+# (.*)$", code, re.M)]
        run = subprocess.run([interpreter, "-c", code], cwd=str(checkout), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        assert (run.returncode, run.stderr) == (0, ""), code
        assert run.stdout.splitlines() == expected


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def test_readme_datasets_section(readme_folder, tool):
    """Every command in order in the Python section's folder, deraw on the PATH as installed. The
    scheduler's port is a free one, so that runs side by side do not meet; its block, which starts
    the cluster in the background, runs beside the rest and is stopped at the end."""
    checkout, env, _ = readme_folder
    blocks = [code for kind, code in section_blocks("Datasets") if kind == "sh"]
    assert blocks, "README's Datasets section lost its code"
    env = dict(env, PATH=os.path.dirname(os.path.abspath(tool)) + os.pathsep + env["PATH"])
    ports = {"8786": str(free_port()), "8788": str(free_port())}
    background = []
    try:
        for code in blocks:
            for fixed, free in ports.items():
                code = code.replace(fixed, free)
            if re.search(r"&\s*$", code, re.M):
                background.append(subprocess.Popen(["bash", "-euo", "pipefail", "-c", code + "wait\n"],
                                                   cwd=str(checkout), env=env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL, start_new_session=True))
            else:
                run_shell(code, checkout, env)
    finally:
        for p in background:
            os.killpg(p.pid, signal.SIGTERM)
        for p in background:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    # Each command's records are its own and whole: one per frame, every one written.
    pictures = sorted(glob.glob(str(checkout / "pictures" / "*")))
    assert pictures
    tool_pictures = records(checkout / "dataset" / "records.jsonl")
    tool_clip = records(checkout / "dataset" / "clip.jsonl")
    from_batch = records(checkout / "batch" / "records.jsonl")
    from_tls = records(checkout / "batch-tls" / "records.jsonl")  # the cluster behind credentials
    assert sorted(r["input"] for r in tool_pictures) == [os.path.relpath(p, checkout) for p in pictures]
    assert len(tool_clip) > 1 and {r["input"] for r in tool_clip} == {"clip.mp4"}
    assert len(from_batch) == len(pictures) + len(tool_clip)
    assert {r["status"] for r in tool_pictures + tool_clip} == {"ok"}
    assert {r["status"] for r in from_batch} == {"converted"} and len(from_tls) == len(from_batch)
    assert {r["status"] for r in from_tls} == {"converted"}
    outputs = [r["outputs"]["dng"] for r in tool_pictures + tool_clip] + [r["output"] for r in from_batch + from_tls]
    assert len(set(map(os.path.abspath, outputs))) == len(outputs)
    for name in outputs:
        assert os.path.getsize(os.path.join(checkout, name)) > 0, name
