#!/usr/bin/python3
"""Benchmark of the Python package against the tool, on the random pair.

Usage: bench/python_bench.py [--build-dir DIR] [--data DIR] [--sizes N,N] [--reps R]
                             [--plain-reps P] [--plain-max N]

At each size (default 10^6 and 10^7) on the random pair of run_bench.sh (tc_gen_trees
--shape random --ids dense --share 50 --seed 1, kept under --data with the same names),
R repetitions (default 11) each run, in turn and in reverse order every other
repetition:

    tool         tree-condense FIRST SECOND N > file, a process of its own
    files        tree_condense.condense_files(FIRST, SECOND, N)
    files+write  the same, then write_tree to a file: the tool's whole work
    arrays       Tree.from_arrays for both trees from numpy arrays already in memory,
                 then condense(first, second)
    plain        bench/plain_python.py, plain Python without the library, in the first
                 P repetitions (default 3) and only up to --plain-max nodes (default
                 10^6: it takes minutes at 10^7)

The arrays are the columns of the two files as read; written back with write_tree they
give the files byte for byte (checked), so the tool's run on the files is also its run on
the same arrays written to files. Every Python measurement runs in a fresh interpreter
(/usr/bin/python3, which has numpy) that has imported tree_condense and loaded its inputs
before the clock starts; it times the call with perf_counter and getrusage, so
interpreter start and imports are left out, as the tool's process start is not. The
tool's times are fork to exit (wait4). Every output is checked against the tool's.
Figures are medians; ratios are paired medians (the median over the repetitions of the
ratio within a repetition). CPU is user + system time. Peak RSS is the whole process's,
interpreter and numpy included for Python (about 30 MB).

Prints a markdown table; bench/results.md keeps the runs in its notebook.
"""

import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent

# The measured side of a Python run: argv is OP OUT FIRST SECOND N ARRAYS. Prints
# {"wall", "user", "sys", "wall_condense", "rss_kib"}.
WORKER = r"""
import json, resource, sys, time
import numpy as np
import tree_condense as tc

op, out, first, second, nodes, arrays = sys.argv[1:7]
nodes = int(nodes)
if op == "arrays":
    with np.load(arrays) as data:
        columns = {name: data[name] for name in data.files}
    cost1, root1, cost2, root2 = (int(v) for v in columns["header"])

def now():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), usage.ru_utime, usage.ru_stime

start = now()
mid = None
if op == "files":
    tree = tc.condense_files(first, second, nodes)
elif op == "files+write":
    tree = tc.condense_files(first, second, nodes)
    tc.write_tree(tree, out)
elif op == "arrays":
    tree = tc.Tree.from_arrays(cost1, root1, columns["from1"], columns["to1"], columns["cost1"], nodes)
    other = tc.Tree.from_arrays(cost2, root2, columns["from2"], columns["to2"], columns["cost2"], nodes)
    mid = now()
    tc.condense(tree, other)
end = now()
result = {"wall": end[0] - start[0], "user": end[1] - start[1], "sys": end[2] - start[2],
          "wall_condense": end[0] - mid[0] if mid else None,
          "cpu_condense": (end[1] - mid[1]) + (end[2] - mid[2]) if mid else None,
          "rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
if op != "files+write":
    tc.write_tree(tree, out)  # for the check against the tool, untimed
print(json.dumps(result))
"""

# Reads both files and saves their columns, and writes the trees built from those
# columns back to files, for the check that they are the input files.
PREPARE = r"""
import sys
import numpy as np
import tree_condense as tc
first, second, nodes, arrays, back1, back2 = sys.argv[1:7]
nodes = int(nodes)
a, b = tc.read_tree(first, nodes), tc.read_tree(second, nodes)
np.savez(arrays, header=np.array([a.cost, a.root, b.cost, b.root]),
         **{f"{field}{k}": np.ascontiguousarray(tree.edges[field])
            for k, tree in ((1, a), (2, b)) for field in ("from", "to", "cost")})
with np.load(arrays) as data:
    for k, back, tree in ((1, back1, a), (2, back2, b)):
        again = tc.Tree.from_arrays(tree.cost, tree.root, data[f"from{k}"], data[f"to{k}"],
                                    data[f"cost{k}"], nodes)
        tc.write_tree(again, back)
"""


def run(command, **kwargs):
    return subprocess.run(command, **{"check": True, **kwargs})


def build(build_dir, jobs):
    if not (build_dir / "CMakeCache.txt").exists():
        run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"],
            stdout=subprocess.DEVNULL)
    run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-DTREE_CONDENSE_PYTHON=ON"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(build_dir), "-j", str(jobs), "--target", "tc_gen_trees",
         "tree-condense", "tree_condense_python"], stdout=subprocess.DEVNULL)


def generate(build_dir, data, n):
    stem = data / f"t-{n}-random-dense-50"
    first, second = pathlib.Path(f"{stem}-first.tree"), pathlib.Path(f"{stem}-second.tree")
    if not all(path.exists() and path.stat().st_size > 0 for path in (first, second)):
        run([str(build_dir / "bench" / "tc_gen_trees"), "--nodes", str(n), "--shape", "random",
             "--ids", "dense", "--share", "50", "--seed", "1", "--defect", "none",
             f"{first}.tmp", f"{second}.tmp"])
        os.replace(f"{first}.tmp", first)
        os.replace(f"{second}.tmp", second)
    return first, second


def measure_process(command, out):
    with open(out, "wb") as output:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=output)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"python_bench.py: {command[0]} exited with {process.returncode}")
    return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "rss_kib": usage.ru_maxrss}


def measure(program, case, tool, python_env, out):
    first, second, n, arrays = case
    if program == "tool":
        return measure_process([str(tool), str(first), str(second), str(n)], out)
    if program == "plain":
        return measure_process([sys.executable, str(BENCH / "plain_python.py"), str(first),
                                str(second), str(n)], out)
    done = run([sys.executable, "-c", WORKER, program, str(out), str(first), str(second), str(n),
                str(arrays)], env=python_env, capture_output=True, text=True)
    return json.loads(done.stdout)


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=REPO / "build-b")
    parser.add_argument("--data", type=pathlib.Path,
                        default=pathlib.Path(os.environ.get("TC_BENCH_DATA", "/tmp/tc-bench")))
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--reps", type=int, default=11)
    parser.add_argument("--plain-reps", type=int, default=3)
    parser.add_argument("--plain-max", type=int, default=1000000)
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "4")))
    args = parser.parse_args()

    build_dir = args.build_dir.resolve()
    build(build_dir, args.jobs)
    # The programs are built into the build folder's top (programs/CMakeLists.txt).
    tool = build_dir / "tree-condense"
    if not tool.exists():
        sys.exit(f"python_bench.py: {tool} was not built")
    args.data.mkdir(parents=True, exist_ok=True)
    python_env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    started = time.monotonic()

    rows = []
    for n in (int(size) for size in args.sizes.split(",")):
        first, second = generate(build_dir, args.data, n)
        arrays = args.data / f"py-{n}-arrays.npz"
        back = [args.data / f"py-{n}-back{k}.tree" for k in (1, 2)]
        run([sys.executable, "-c", PREPARE, str(first), str(second), str(n), str(arrays),
             *map(str, back)], env=python_env)
        for original, written in zip((first, second), back):
            if run(["cmp", "-s", str(original), str(written)], check=False).returncode != 0:
                raise SystemExit(f"python_bench.py: the arrays of {original} do not write back to it")
            written.unlink()
        case = (first, second, n, arrays)
        reference = args.data / "py-tool.first"
        measure_process([str(tool), str(first), str(second), str(n)], reference)
        programs = ["tool", "files", "files+write", "arrays"]
        if n <= args.plain_max:
            programs.append("plain")
        runs = {program: [] for program in programs}
        for rep in range(args.reps):
            order = programs if rep % 2 == 0 else programs[::-1]
            for program in order:
                if program == "plain" and rep >= args.plain_reps:
                    continue
                out = args.data / f"py-{program}.out"
                result = measure(program, case, tool, python_env, out)
                if run(["cmp", "-s", str(out), str(reference)], check=False).returncode != 0:
                    raise SystemExit(f"python_bench.py: {program} differs from the tool at {n} nodes")
                out.unlink()
                result["cpu"] = result["user"] + result["sys"]
                result["rep"] = rep
                runs[program].append(result)
            print(f"  {n}: repetition {rep + 1} of {args.reps} ({time.monotonic() - started:.0f} s)",
                  file=sys.stderr)
        reference.unlink()
        tool_by_rep = {r["rep"]: r for r in runs["tool"]}

        def ratio(program, field, tool_field=None):
            return median([r[field] / tool_by_rep[r["rep"]][tool_field or field]
                           for r in runs[program] if r[field] is not None])

        input_mb = (first.stat().st_size + second.stat().st_size) / 1e6
        for program in programs:
            rs = runs[program]
            rows.append({
                "n": n, "input_mb": input_mb, "program": program, "reps": len(rs),
                "cpu": median([r["cpu"] for r in rs]), "wall": median([r["wall"] for r in rs]),
                "cpu_ratio": ratio(program, "cpu"), "wall_ratio": ratio(program, "wall"),
                "rss_b_node": max(r["rss_kib"] for r in rs) * 1024 / n,
            })
            if program == "arrays":
                rows.append({
                    "n": n, "input_mb": input_mb, "program": "arrays: condense alone",
                    "reps": len(rs), "cpu": median([r["cpu_condense"] for r in rs]),
                    "wall": median([r["wall_condense"] for r in rs]),
                    "cpu_ratio": ratio(program, "cpu_condense", "cpu"),
                    "wall_ratio": ratio(program, "wall_condense", "wall"), "rss_b_node": None,
                })

    commit = run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True,
                 text=True).stdout.strip()
    print(f"bench/python_bench.py at {commit}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{os.cpu_count()} cores, {platform.python_implementation()} {platform.python_version()}, "
          f"{args.reps} repetitions (plain Python {args.plain_reps}), "
          f"{time.monotonic() - started:.0f} s\n")
    print("| N | input MB | run | reps | CPU s | CPU / tool | wall s | wall / tool | peak RSS B/node |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        rss = "-" if row["rss_b_node"] is None else f"{row['rss_b_node']:.1f}"
        print(f"| 10^{len(str(row['n'])) - 1} | {row['input_mb']:.0f} | {row['program']} | {row['reps']} "
              f"| {row['cpu']:.3f} | {row['cpu_ratio']:.2f} | {row['wall']:.3f} | {row['wall_ratio']:.2f} "
              f"| {rss} |")


if __name__ == "__main__":
    main()
