"""pemo_deraw.batch on a local Dask cluster of worker processes on the loopback address."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import distributed

from pemo_deraw import Params, batch

W, H = 320, 240
FRAME_BYTES = (W * H + (H // 2) * (W // 2) * 2) * 2
SENSOR = dict(black_level=[64, 60, 60, 68], noise_iso=1600, random_params=11)
PARAMS = Params(bit_depth=12)


def write_frames(path, count, seed):
    rng = np.random.default_rng(seed)
    (rng.integers(0, 1024, FRAME_BYTES // 2 * count, dtype=np.uint16) << 6).astype("<u2").tofile(path)


@pytest.fixture(scope="module")
def cluster():
    client, c = batch.local_cluster(3)
    yield client
    client.close()
    c.close()


def expected(tmp_path, path, frame, index, suffix=".dng"):
    """The frame converted here, in this process: what every worker must have written."""
    g = batch._Geometry(W, H, "p010", 10).checked()
    out = str(tmp_path / ("expected-%d%s" % (index, suffix)))
    rec = batch._convert_frames([batch._Frame(path, frame, index, out)], PARAMS, g, batch._Sensor(**SENSOR), "x")
    assert rec[0]["status"] == "converted", rec
    data = open(out, "rb").read()
    os.unlink(out)
    return data


def test_a_killed_worker_costs_only_its_tasks(tmp_path, cluster):
    src = tmp_path / "in"
    src.mkdir()
    write_frames(src / "clip.p010", 16, 1)
    write_frames(src / "one.p010", 1, 2)
    (src / "short.p010").write_bytes(b"\0" * (FRAME_BYTES + 5))  # not a whole frame: reported
    out = tmp_path / "out"
    out.mkdir()
    pid = next(iter(cluster.run(os.getpid).values()))
    killed = []

    def kill_a_worker_once_work_started():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not killed:
            if any(not n.startswith(".") for n in os.listdir(out)):
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            time.sleep(0.002)

    killer = threading.Thread(target=kill_a_worker_once_work_started)
    killer.start()
    records = batch.convert([str(src)], str(out), PARAMS, client=cluster, width=W, height=H, frames_per_task=1,
                            **SENSOR)
    killer.join()
    assert killed, "no worker was killed"

    failed = [r for r in records if r["status"] == "failed"]
    assert [r["input"] for r in failed] == [str(src / "short.p010")] and "whole number" in failed[0]["error"]
    done = [r for r in records if r["status"] == "converted"]
    assert sorted(r["index"] for r in done) == list(range(17))  # clip's 16 frames, then one's
    # Every output once, nothing partial, no staging folder left.
    assert sorted(os.listdir(out)) == sorted(["clip_%05d.dng" % f for f in range(16)] + ["one.dng"])
    for r in done:
        assert open(r["output"], "rb").read() == expected(tmp_path, r["input"], r["frame"], r["index"]), r
        assert r["sensor"]["camera"]["frame"] == r["index"] and r["sensor"]["seed"] == 11

    # Again, keeping what exists: nothing converted; then only what was removed.
    stamps = {n: os.stat(out / n).st_mtime_ns for n in os.listdir(out)}
    again = batch.convert([str(src)], str(out), PARAMS, client=cluster, width=W, height=H, skip_existing=True,
                          **SENSOR)
    assert {r["status"] for r in again if r["input"] != str(src / "short.p010")} == {"skipped"}
    os.unlink(out / "clip_00003.dng")
    os.unlink(out / "one.dng")
    again = batch.convert([str(src)], str(out), PARAMS, client=cluster, width=W, height=H, skip_existing=True,
                          **SENSOR)
    redone = sorted(r["output"] for r in again if r["status"] == "converted")
    assert redone == [str(out / "clip_00003.dng"), str(out / "one.dng")]
    assert all(os.stat(out / n).st_mtime_ns == t for n, t in stamps.items() if str(out / n) not in redone)
    assert open(out / "one.dng", "rb").read() == expected(tmp_path, str(src / "one.p010"), 0, 16)

    # Without skip_existing or overwrite an existing output is kept, and reported.
    kept = batch.convert([str(src / "one.p010")], str(out), PARAMS, client=cluster, width=W, height=H)
    assert kept[0]["status"] == "failed" and "%s exists" % (out / "one.dng") in kept[0]["error"]


def _http_addresses(server):
    return [sock.getsockname()[0] for sock in server._sockets.values()]


def test_the_local_cluster_listens_on_the_loopback_address_only(cluster):
    # The scheduler's and the workers' HTTP servers listened on 0.0.0.0 (and took 8787 when free).
    scheduler = cluster.cluster.scheduler
    workers = cluster.run(lambda dask_worker: _http_addresses(dask_worker.http_server))
    assert {scheduler.address.split("://")[1].rsplit(":", 1)[0]} == {"127.0.0.1"}
    assert set(_http_addresses(scheduler.http_server)) | {a for v in workers.values() for a in v} == {"127.0.0.1"}
    with pytest.raises(ValueError, match="workers: at least 1"):  # Dask waited for ever
        batch.local_cluster(-1)


def test_the_local_cluster_runs_only_its_own_clients_code(cluster):
    # Any local user who found the scheduler's address (ss -ltn) could run code as the batch's user.
    address = cluster.scheduler.address
    assert address.startswith("tls://"), address
    plain = "tcp://" + address.split("://", 1)[1]
    for where, security in [(address, None), (plain, None), (address, distributed.Security.temporary())]:
        with pytest.raises((OSError, TypeError)):  # TypeError: no credentials for a tls:// address
            other = distributed.Client(where, security=security, timeout=3)
            try:
                other.submit(os.getpid).result(timeout=3)
            finally:
                other.close()


def test_the_local_clusters_workers_keep_their_scratch_folders_to_this_user():
    # They were under the system's shared dask-worker-space, where another user could swap a
    # worker's folder (on its import path) for one of their own.
    client, c = batch.local_cluster(1)
    try:
        [folder] = client.run(lambda dask_worker: dask_worker.local_directory).values()
        own = os.path.dirname(os.path.dirname(folder))
        assert os.path.dirname(own) == os.path.realpath(tempfile.gettempdir()) or os.path.dirname(own) == \
            tempfile.gettempdir(), folder
        st = os.stat(own)
        assert st.st_uid == os.getuid() and st.st_mode & 0o077 == 0, (folder, oct(st.st_mode))
    finally:
        client.close()
        c.close()
    assert not os.path.exists(own)


def command_line(*args, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    return subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=120, **kwargs)


def test_command_line_takes_a_tls_schedulers_credentials(tmp_path, cluster):
    write_frames(tmp_path / "a.p010", 2, 4)
    security = cluster.security
    flags = []
    for flag, pem in (("--tls-ca-file", security.tls_ca_file), ("--tls-cert", security.tls_client_cert),
                      ("--tls-key", security.tls_client_key)):
        (tmp_path / (flag[2:] + ".pem")).write_text(pem)
        flags += [flag, tmp_path / (flag[2:] + ".pem")]
    common = [tmp_path / "a.p010", "-W", W, "-H", H, "-o", tmp_path / "o", "-q", "--scheduler",
              cluster.scheduler.address]
    run = command_line(*common)
    assert run.returncode == 2 and "cannot connect to the scheduler %s" % cluster.scheduler.address in run.stderr
    assert "--tls-ca-file, --tls-cert and --tls-key" in run.stderr and len(run.stderr.splitlines()) == 1, run.stderr
    run = command_line(*common, *flags)
    assert run.returncode == 0, run.stderr
    assert sorted(os.listdir(tmp_path / "o")) == ["a_00000.dng", "a_00001.dng"]
    run = command_line(*common, *flags[:2])
    assert run.returncode == 2 and "go together" in run.stderr


def cancelled(client, futures):
    """The futures, cancelled as when the scheduler goes away."""
    client.cancel(futures)
    deadline = time.monotonic() + 30
    while any(f.status != "cancelled" for f in futures) and time.monotonic() < deadline:
        time.sleep(0.01)
    return futures


def test_a_lost_task_says_why(tmp_path, cluster, monkeypatch):
    # As when the scheduler goes away in the middle: the frames' records said "its task failed: None".
    write_frames(tmp_path / "a.p010", 2, 7)

    def lost(futures):
        return cancelled(cluster, futures)

    # Every worker kept busy until the batch's tasks are cancelled: none of them may run first
    # (its frames would be on disk, and rightly recorded converted).
    hold = distributed.Event("pemo-deraw-hold-%d" % os.getpid(), client=cluster)
    workers = list(cluster.scheduler_info()["workers"])
    busy = [cluster.submit(lambda name, _: distributed.Event(name).wait(60), hold.name, w, workers=[w],
                           allow_other_workers=False, pure=False) for w in workers]
    deadline = time.monotonic() + 30
    while sum(bool(v) for v in cluster.processing().values()) < len(workers) and time.monotonic() < deadline:
        time.sleep(0.01)
    monkeypatch.setattr(distributed, "as_completed", lost)
    try:
        records = batch.convert([str(tmp_path / "a.p010")], str(tmp_path / "o"), PARAMS, client=cluster, width=W,
                                height=H)
    finally:
        hold.set()
        distributed.wait(busy, timeout=60)
    assert [(r["status"], r.get("error")) for r in records] == [
        ("failed", "its task was cancelled: the scheduler or its workers went away")] * 2


@pytest.mark.parametrize("item, frames", [
    ((2, None), [2, 3]),  # TypeError from int(None)
    ((None, 1), [0]),  # the same
    ((3, 1), "not before start"),  # nothing converted, no word
    ((-1, 2), "0 or more"),  # frames 0 and 1
    ((0.5, 2), "whole numbers"),  # frames 0 and 1
])
def test_frame_ranges(tmp_path, cluster, item, frames):
    write_frames(tmp_path / "a.p010", 4, 5)
    run = lambda: batch.convert([(str(tmp_path / "a.p010"),) + item], str(tmp_path / "o"), PARAMS, client=cluster,
                                width=W, height=H)
    if isinstance(frames, str):
        with pytest.raises(ValueError, match="inputs: .*" + frames):
            run()
    else:
        assert [(r["frame"], r["status"]) for r in run()] == [(f, "converted") for f in frames]


@pytest.mark.parametrize("pattern", ["{name}.dng", "{0}.dng", "{frame:s}.dng", "{stem.dng"])
def test_a_bad_output_pattern_is_refused_naming_it(tmp_path, pattern):
    # KeyError and IndexError came out of the planning with a traceback; ValueErrors named no output.
    write_frames(tmp_path / "a.p010", 1, 5)
    output = str(tmp_path / "o" / pattern)
    with pytest.raises(ValueError, match="output .*a pattern names {stem} and {frame}"):
        batch.convert([str(tmp_path / "a.p010")], output, PARAMS, client=object(), width=W, height=H)


def test_a_single_path_is_one_input(tmp_path, cluster, monkeypatch):
    # Its letters were taken for inputs: "." converted everything in the current folder.
    write_frames(tmp_path / "a.p010", 1, 5)
    write_frames(tmp_path / "b.p010", 1, 6)
    monkeypatch.chdir(tmp_path)
    records = batch.convert(str(tmp_path / "a.p010"), str(tmp_path / "o"), PARAMS, client=cluster, width=W, height=H)
    assert [(r["input"], r["status"]) for r in records] == [(str(tmp_path / "a.p010"), "converted")]
    assert os.listdir(tmp_path / "o") == ["a.dng"]


def test_the_tool_makes_the_same_frame(tmp_path, cluster, tool):
    # Frame 3 of a batch is the tool's frame with --frame-index 3: same camera, same noise, same bytes.
    write_frames(tmp_path / "v.p010", 5, 3)
    records = batch.convert([(str(tmp_path / "v.p010"), 2, 5)], str(tmp_path / "o" / "{stem}-{frame}.raw"),
                            PARAMS, client=cluster, width=W, height=H, frame_index=1, **SENSOR)
    assert [(r["frame"], r["index"], r["status"]) for r in records] == [(2, 0, "converted"), (3, 1, "converted"),
                                                                        (4, 2, "converted")]
    one = tmp_path / "one.p010"
    one.write_bytes((tmp_path / "v.p010").read_bytes()[3 * FRAME_BYTES:4 * FRAME_BYTES])
    subprocess.run([tool, "-q", "-W", str(W), "-H", str(H), "--bit-depth", "12", "--black-level", "64,60,60,68",
                    "--noise-iso", "1600", "--random-params", "11", "--frame-index", "2", str(one), "-o",
                    str(tmp_path / "tool.raw")], check=True)
    assert (tmp_path / "tool.raw").read_bytes() == (tmp_path / "o" / "v-3.raw").read_bytes()


@pytest.mark.parametrize("settings,flags", [
    (SENSOR, ["--black-level", "64,60,60,68", "--noise-iso", "1600", "--random-params", "11"]),
    (dict(black_level=[64, 60, 68], shot_noise=2e-3, read_noise=1e-5, seed=9, random_params=5),
     ["--black-level", "64,60,68", "--shot-noise", "0.002", "--read-noise", "1e-5", "--seed", "9",
      "--random-params", "5"]),
    (dict(black_level=64, shot_noise=3e-4, read_noise=0.0), ["--black-level", "64", "--shot-noise", "3e-4",
                                                             "--read-noise", "0"]),
])
def test_dngs_and_records_are_the_tools(tmp_path, cluster, tool, settings, flags):
    # The same frames through the batch and the tool: the same DNG files, the same "sensor" records.
    write_frames(tmp_path / "v.p010", 3, 6)
    records = batch.convert([str(tmp_path / "v.p010")], str(tmp_path / "b" / "{frame}.dng"), PARAMS,
                            client=cluster, width=W, height=H, frame_index=4, **settings)
    assert [r["status"] for r in records] == ["converted"] * 3, records
    run = subprocess.run([tool, "-q", "--json", "-W", str(W), "-H", str(H), "--bit-depth", "12", *flags,
                          "--frame-index", "4", str(tmp_path / "v.p010"), "-o", str(tmp_path / "t_%05d.dng")],
                         check=True, capture_output=True, text=True)
    tool_records = {r["frame"]: r for r in map(json.loads, run.stdout.splitlines())}
    for r in records:
        assert (tmp_path / ("t_%05d.dng" % r["frame"])).read_bytes() == open(r["output"], "rb").read(), r
        assert json.dumps(tool_records[r["frame"]]["sensor"]) == json.dumps(r["sensor"])


def test_command_line_ends_cleanly_on_sigterm(tmp_path):
    # Python's default end left the staging folder (and its temporaries) in the output folder,
    # the local cluster's processes to die alone, and no word.
    write_frames(tmp_path / "a.p010", 100, 4)
    out = tmp_path / "o"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.Popen([sys.executable, "-X", "faulthandler", "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"),
                            "-W", str(W), "-H", str(H), "-o", str(out), "--workers", "1", "--frames-per-task", "1",
                            "--noise-iso", "800", "-q"], stderr=subprocess.PIPE, text=True, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (out.exists() and any(n.endswith(".dng") for n in os.listdir(out))):
        time.sleep(0.005)
    run.send_signal(signal.SIGTERM)
    try:
        _, stderr = run.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        run.send_signal(signal.SIGABRT)  # its threads' stacks, from faulthandler
        pytest.fail("no end within 60 s of SIGTERM; where its threads were:\n" + run.communicate()[1][-8000:])
    assert run.returncode == 143 and "interrupted by SIGTERM" in stderr, stderr
    names = os.listdir(out)
    assert names and all(n.endswith(".dng") for n in names), names  # no staging folder
    assert len({os.path.getsize(out / n) for n in names}) == 1  # every one whole


def test_command_line(tmp_path):
    write_frames(tmp_path / "a.p010", 2, 4)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", str(W),
                          "-H", str(H), "-o", str(tmp_path / "o"), "--workers", "2", "--noise-iso", "800", "--json",
                          "-q"], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    records = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["status"] for r in records] == ["converted", "converted"]
    assert sorted(os.listdir(tmp_path / "o")) == ["a_00000.dng", "a_00001.dng"]


def test_outputs_are_told_apart_by_file_not_spelling(tmp_path, cluster):
    # Two spellings of one output (its folders not made yet) were both converted, the second frame
    # renamed over the first's; an output that was another input's file (a link to it) replaced it.
    for name in ("a", "b"):
        write_frames(tmp_path / (name + ".p010"), 1, 8)
    records = batch.convert([str(tmp_path / "a.p010"), str(tmp_path / "b.p010")],
                            str(tmp_path / "o" / "{stem}" / ".." / "x.dng"), PARAMS, client=cluster, width=W, height=H)
    assert [(r["input"], r["status"]) for r in records] == [(str(tmp_path / "a.p010"), "converted"),
                                                           (str(tmp_path / "b.p010"), "failed")]
    assert "would be written twice (also for %s)" % (tmp_path / "a.p010") in records[1]["error"]

    os.mkdir(tmp_path / "p")
    os.symlink(tmp_path / "a.p010", tmp_path / "p" / "b.dng")
    before = (tmp_path / "a.p010").read_bytes()
    records = batch.convert([str(tmp_path / "a.p010"), str(tmp_path / "b.p010")], str(tmp_path / "p"), PARAMS,
                            client=cluster, width=W, height=H, overwrite=True)
    assert [r["status"] for r in records] == ["converted", "failed"]
    assert records[1]["error"] == "the output is the input %s" % (tmp_path / "a.p010")
    assert (tmp_path / "a.p010").read_bytes() == before


@pytest.mark.parametrize("spelling", ["the file", "a link to /dev/stdout", "/proc/self/fd/1"])
def test_json_records_are_never_an_output(tmp_path, cluster, spelling):
    # With -y, an output that was the file standard output went to was replaced by the DNG, and
    # the records written to it were lost (exit 0).
    write_frames(tmp_path / "a.p010", 1, 5)
    (tmp_path / "o").mkdir()
    records_file = tmp_path / "records.txt"
    output, pattern = str(tmp_path / "o" / "a.dng"), str(tmp_path / "o" / "{stem}.dng")
    if spelling == "the file":
        records_file = tmp_path / "o" / "a.dng"
    elif spelling == "a link to /dev/stdout":
        os.symlink("/dev/stdout", output)
    else:
        output, pattern = "/proc/self/fd/1", "{stem:.0}/proc/self/fd/1"
    with open(records_file, "w") as out:
        out.write("earlier\n")
        out.flush()
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
        run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", str(W),
                              "-H", str(H), "-o", pattern, "--workers", "1", "--json", "-y", "-q"], stdout=out,
                             stderr=subprocess.PIPE, text=True, env=env, timeout=120)
    text = records_file.read_text()
    assert run.returncode == 1 and text.startswith("earlier\n"), (run.stderr, text)
    record = json.loads(text.splitlines()[1])
    assert record["status"] == "failed" and record["error"] == (
        "%s is standard output, which carries the --json records; write the outputs to files" % output), record


def test_an_output_that_appears_after_planning_is_kept(tmp_path, cluster, monkeypatch):
    # It was replaced (os.replace), even without overwrite: two batches into one folder both
    # reported every frame converted, and a user's file written there mid-run was lost.
    write_frames(tmp_path / "a.p010", 3, 9)
    plan = batch._plan

    def then_a_file_appears(*args):
        planned = plan(*args)
        (tmp_path / "o").mkdir(exist_ok=True)
        (tmp_path / "o" / "a_00001.dng").write_bytes(b"the user's")
        return planned

    monkeypatch.setattr(batch, "_plan", then_a_file_appears)
    records = batch.convert([str(tmp_path / "a.p010")], str(tmp_path / "o"), PARAMS, client=cluster, width=W, height=H)
    assert [r["status"] for r in records] == ["converted", "failed", "converted"], records
    assert "%s: exists" % (tmp_path / "o" / "a_00001.dng") in records[1]["error"] and "-y" in records[1]["error"]
    assert (tmp_path / "o" / "a_00001.dng").read_bytes() == b"the user's"
    assert sorted(os.listdir(tmp_path / "o")) == ["a_00000.dng", "a_00001.dng", "a_00002.dng"]
    records = batch.convert([str(tmp_path / "a.p010")], str(tmp_path / "o"), PARAMS, client=cluster, width=W, height=H,
                            overwrite=True)
    assert [r["status"] for r in records] == ["converted"] * 3
    assert (tmp_path / "o" / "a_00001.dng").read_bytes() != b"the user's"
    assert os.path.getsize(tmp_path / "o" / "a_00001.dng") == os.path.getsize(tmp_path / "o" / "a_00000.dng")


def test_frames_on_disk_are_converted_whatever_became_of_their_tasks(tmp_path, cluster, monkeypatch):
    # After the scheduler went away, frames whose DNGs were in place were recorded "failed".
    write_frames(tmp_path / "a.p010", 3, 7)
    (tmp_path / "o").mkdir()

    def lost_after_the_work(futures):
        distributed.wait(futures, timeout=60)
        return cancelled(cluster, futures)

    monkeypatch.setattr(distributed, "as_completed", lost_after_the_work)
    records = batch.convert([str(tmp_path / "a.p010")], str(tmp_path / "o"), PARAMS, client=cluster, width=W, height=H,
                            frames_per_task=1, **SENSOR)
    assert [(r["frame"], r["status"]) for r in records] == [(0, "converted"), (1, "converted"), (2, "converted")]
    assert [r["sensor"]["camera"]["frame"] for r in records] == [0, 1, 2]
    assert sorted(os.listdir(tmp_path / "o")) == ["a_00000.dng", "a_00001.dng", "a_00002.dng"]


def test_a_write_error_names_the_output(tmp_path):
    # A full disk named the batch's staging file, which the user never asked for.
    write_frames(tmp_path / "a.p010", 1, 3)
    out = str(tmp_path / "o" / "a.dng")
    code = ("import json, resource, signal, sys\n"
            "from pemo_deraw import Params, batch\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
            "g = batch._Geometry(%d, %d, 'p010', 10).checked()\n"
            "r = batch._convert_frames([batch._Frame(sys.argv[1], 0, 0, sys.argv[2])], Params(), g, batch._Sensor(), 't')\n"
            "print(json.dumps(r))\n" % (W, H))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "a.p010"), out], capture_output=True, text=True,
                         env=env, timeout=60)
    [record] = json.loads(run.stdout)
    assert record["status"] == "failed" and "cannot write %s: File too large" % out in record["error"], record
    assert ".pemo_deraw" not in record["error"]


def test_no_sync_skips_the_fsync_of_its_own_tasks_alone(tmp_path):
    # The writers' fsync fails here (as a network file system's deferred write error): a task
    # with sync=False never calls it and writes the same bytes; the next task of the thread syncs.
    write_frames(tmp_path / "a.p010", 1, 3)
    preload = os.path.join(os.environ["PEMO_BINARY_DIR"], "tools", "tests", "libderaw_failing_io.so")
    assert os.path.exists(preload)
    code = ("import json, sys\n"
            "from pemo_deraw import Params, batch\n"
            "g = batch._Geometry(%d, %d, 'p010', 10).checked()\n"
            "for n, sync in enumerate([True, False, None]):\n"
            "    more = {} if sync is None else {'sync': sync}\n"
            "    f = batch._Frame(sys.argv[1], 0, 0, '%%s-%%d.dng' %% (sys.argv[2], n))\n"
            "    r = batch._convert_frames([f], Params(bit_depth=12), g, batch._Sensor(**json.loads(sys.argv[3])), 't',\n"
            "                              **more)\n"
            "    print(json.dumps([r[0]['status'], r[0].get('error')]))\n" % (W, H))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)), LD_PRELOAD=preload,
               FAIL_CALL="fsync")
    out = str(tmp_path / "o")
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "a.p010"), out, json.dumps(SENSOR)],
                         capture_output=True, text=True, env=env, timeout=60)
    got = [json.loads(line) for line in run.stdout.splitlines()]
    fails = "cannot write %s-%d.dng: Input/output error"
    assert [(status, error and fails % (out, n) in error) for n, (status, error) in enumerate(got)] == [
        ("failed", True), ("converted", None), ("failed", True)], (got, run.stderr)
    assert open(out + "-1.dng", "rb").read() == expected(tmp_path, str(tmp_path / "a.p010"), 0, 0)
    # The command's --no-sync reaches the workers' tasks.
    for flags, status in (([], 1), (["--no-sync"], 0)):
        run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", str(W),
                              "-H", str(H), "-o", str(tmp_path / ("c%d" % status)), "--workers", "1", "-q"] + flags,
                             capture_output=True, text=True, env=env, timeout=120)
        assert run.returncode == status, (flags, run.stderr)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_stopped_batch_reports_what_is_on_disk(tmp_path, number):
    # Ctrl-C printed the workers' tracebacks; no record and no count was written after a signal.
    write_frames(tmp_path / "a.p010", 60, 4)
    out = tmp_path / "o"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.Popen([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", str(W),
                            "-H", str(H), "-o", str(out), "--workers", "2", "--frames-per-task", "1",
                            "--noise-iso", "800", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=env, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (out.exists() and sum(n.endswith(".dng") for n in os.listdir(out)) >= 3):
        time.sleep(0.005)
    if number == signal.SIGINT:  # as a terminal's Ctrl-C: the whole group, the local cluster's workers too
        os.killpg(run.pid, number)
    else:
        run.send_signal(number)
    stdout, stderr = run.communicate(timeout=60)
    on_disk = sorted(str(out / n) for n in os.listdir(out))
    assert all(n.endswith(".dng") for n in on_disk), on_disk  # no staging folder
    records = [json.loads(line) for line in stdout.splitlines()]
    assert sorted(r["output"] for r in records if r["status"] == "converted") == on_disk
    name = signal.Signals(number).name
    assert run.returncode == 128 + number and stderr.splitlines() == [
        "pemo_deraw batch: interrupted by %s after %s s: converted %d of 60 frames (0 failed); the outputs written "
        "are whole, no temporary is left" % (name, stderr.split(" after ")[1].split(" s:")[0], len(on_disk))], stderr


def children(pid):
    found = set()
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found.update(int(c) for c in f.read().split())
    except OSError:  # it ended meanwhile
        pass
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("after", [0.0, 0.15, 0.4])
def test_ctrl_c_while_the_local_cluster_starts(tmp_path, after):
    # A Ctrl-C during the cluster's start reached its workers while Python was still starting in
    # them: each printed a traceback, and the batch took 10 s or more to end. Frames enough that the
    # batch is still running when the signal comes, on a fast machine too (20 were done in 0.65 s).
    write_frames(tmp_path / "a.p010", 200, 4)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.Popen([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", str(W),
                            "-H", str(H), "-o", str(tmp_path / "o"), "--workers", "2", "--frames-per-task", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    seen = set()
    deadline = time.monotonic() + 60
    while not seen and time.monotonic() < deadline and run.poll() is None:
        seen = children(run.pid)  # the cluster's first process is starting
    time.sleep(after)
    seen |= children(run.pid)
    os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole foreground group
    stdout, stderr = run.communicate(timeout=60)
    assert seen, "the batch started no process"
    assert run.returncode == 130 and len(stderr.splitlines()) == 1 and stderr.startswith(
        "pemo_deraw batch: interrupted by SIGINT after "), stderr
    deadline = time.monotonic() + 10
    while any(map(running, seen)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(map(running, seen)), "processes of the cluster outlived the batch"


def test_the_local_clusters_workers_are_the_cpus_the_process_may_use():
    # Under taskset -c 0,1 it started one worker per core of the machine.
    code = ("import os\nfrom pemo_deraw import batch\n"
            "if __name__ == '__main__':\n"
            "    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])\n"
            "    client, cluster = batch.local_cluster()\n"
            "    print(len(cluster.workers))\n"
            "    client.close(); cluster.close()\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert run.stdout.split() == [str(min(2, len(os.sched_getaffinity(0))))], run.stderr


def test_without_dask_the_batch_says_what_to_install(tmp_path):
    write_frames(tmp_path / "a.p010", 1, 4)
    code = ("import sys\nsys.modules['distributed'] = None  # as where it is not installed\n"
            "from pemo_deraw.batch import main\nsys.exit(main(sys.argv[1:]))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "a.p010"), "-W", str(W), "-H", str(H), "-o",
                          str(tmp_path / "o")], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 2 and run.stderr.splitlines() == [
        "pemo_deraw batch: error: pemo_deraw.batch runs on Dask's distributed, which is not installed "
        "(apt install python3-distributed)"], run.stderr
