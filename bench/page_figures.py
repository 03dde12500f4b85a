#!/usr/bin/env python3
"""The deterministic figures of bench/README.md against a run of the benchmarks.

Every table of the page whose figures a benchmark prints follows a marker
line naming the benchmark and its arguments:

    <!-- figures: arm_pace_bench "" "(1" -->
    | message | shape | ARM insns | reg writes | ...

The benchmark (build/host/bench/arm_pace/arm_pace_bench for arm_pace_bench)
prints a table under the same header; the page's rows are found in it by
their first column (and the second, when it is `shape` or `row`), and every
other column is compared as text, except those that depend on the machine
(`host ms`, `host ms / us`). So modelled times, busy fractions, register
writes and ARM instruction and command counts are all held to a run.

    page_figures.py [--build DIR] [--page FILE] [--only B1,B2] [--jobs N] [--self-test] [check]
        compares and names every figure that differs (exit status 1), and
        the page as a whole: at most 600 lines, and every table of figures
        outside the scheme dated (a record of a run, historical) in the text
        since the heading or table before it or in its rows;
        --self-test then changes one figure of each table it compared in a copy
        of the page and fails unless the comparison reports each of them (and
        an undated table added to it, and a page past 600 lines).
    page_figures.py [--only ...] print
        prints the page's marked tables with the figures of the run.
    page_figures.py [--only ...] update
        writes the figures of the run into the page's tables.

--only keeps the markers of the benchmarks named, or of the commands named
whole ("net_mobilenet_bench --local=true --elf="; the suite's check runs
those that take seconds); the benchmarks must be built (scripts/build.sh
host NAME...). Each runs only the rows its tables list (ZV_BENCH_ROWS, which
the layer rig's benchmarks read: bench/layer_calls.h), --jobs N at once.
--keep DIR keeps each benchmark's output in DIR and reads it from there on
the next call (print, then update, without running the benchmarks twice).
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import time

MARKER = "<!-- figures:"
DATE = re.compile(r"\b20\d\d-\d\d-\d\d\b")
# The page is read whole, by people: it stays within this many lines.
MAX_LINES = 600
# Columns that depend on the machine, not on the tree.
HOST_COLUMNS = {"host ms", "host ms / us"}


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def is_rule(line):
    return set(line.replace("|", "").strip()) <= set("-: ") and "-" in line


def key_width(header):
    return 2 if len(header) > 1 and header[1] in ("shape", "row") else 1


class PageTable:
    """A marked table of the page: its benchmark command, header and rows."""

    def __init__(self, marker_line, command, header_line, header):
        self.marker_line = marker_line  # 1-based line number of the marker
        self.command = command  # [benchmark, args...]
        self.header_line = header_line
        self.header = header
        self.rows = []  # (line number, cells)


def parse_page(lines):
    tables = []
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if not line.startswith(MARKER):
            i += 1
            continue
        if not line.endswith("-->"):
            sys.exit(f"page line {i + 1}: a figures marker ends with -->")
        command = shlex.split(line[len(MARKER):-3])
        if not command:
            sys.exit(f"page line {i + 1}: the figures marker names no benchmark")
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        if j + 1 >= len(lines) or not lines[j].startswith("|") or not is_rule(lines[j + 1]):
            sys.exit(f"page line {i + 1}: a figures marker is followed by a table")
        table = PageTable(i + 1, command, j + 1, cells(lines[j]))
        j += 2
        while j < len(lines) and lines[j].startswith("|"):
            table.rows.append((j + 1, cells(lines[j])))
            j += 1
        tables.append(table)
        i = j
    return tables


def output_tables(text):
    """The markdown tables a benchmark printed: header tuple -> {key: cells}."""
    found = {}
    lines = text.splitlines()
    i = 0
    while i + 1 < len(lines):
        if lines[i].startswith("|") and is_rule(lines[i + 1]):
            header = tuple(cells(lines[i]))
            rows = found.setdefault(header, {})
            width = key_width(header)
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                rows.setdefault(tuple(row[:width]), row)
                i += 1
        else:
            i += 1
    return found


def binary_of(build, name):
    folder = name[:-len("_bench")] if name.endswith("_bench") else name
    return os.path.join(build, "bench", folder, name)


def rows_of(tables, command):
    """The keys of the rows the page lists under `command`'s tables, one a
    line as ZV_BENCH_ROWS takes them ("first | second", or the first cell)."""
    keys = []
    for t in tables:
        if tuple(t.command) == command:
            width = key_width(t.header)
            keys += [" | ".join(row[:width]) for _, row in t.rows]
    return "\n".join(dict.fromkeys(keys))


def run_benchmarks(build, tables, keep=None, jobs=1):
    """Runs each distinct command of the tables once, `jobs` at a time:
    command tuple -> its output tables. A benchmark on the layer rig runs
    only the rows the page lists (ZV_BENCH_ROWS). With `keep` (a folder),
    each command's output is kept there and a kept output is read instead of
    running the command again."""
    commands = list(dict.fromkeys(tuple(t.command) for t in tables))
    outputs, pending = {}, []
    for command in commands:
        if keep:
            os.makedirs(keep, exist_ok=True)
            kept = os.path.join(keep, "".join(c if c.isalnum() else "_" for c in shlex.join(command)) + ".txt")
            if os.path.exists(kept):
                with open(kept) as f:
                    outputs[command] = output_tables(f.read())
                continue
        binary = binary_of(build, command[0])
        if not os.access(binary, os.X_OK):
            missing = sorted({c[0] for c in commands if not os.access(binary_of(build, c[0]), os.X_OK)})
            sys.exit(f"{binary} is not built: scripts/build.sh host {' '.join(missing)}")
        pending.append(command)

    def run(command):
        env = dict(os.environ, ZV_BENCH_ROWS=rows_of(tables, command))
        started = time.monotonic()
        done = subprocess.run([binary_of(build, command[0]), *command[1:]], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
        return done, time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for command, (done, took) in zip(pending, pool.map(run, pending)):
            print(f"ran {shlex.join(command)}: {took:.1f} s", file=sys.stderr)
            if done.returncode != 0:
                sys.stderr.write(done.stdout + done.stderr)
                sys.exit(f"{shlex.join(command)} failed (exit status {done.returncode})")
            if keep:
                kept = os.path.join(keep, "".join(c if c.isalnum() else "_" for c in shlex.join(command)) + ".txt")
                with open(kept, "w") as f:
                    f.write(done.stdout)
            outputs[command] = output_tables(done.stdout)
    return outputs


def unmarked_tables(lines):
    """Tables of figures outside the marked scheme with no date before them
    (since the heading or table before) nor in them: one line each. Such a
    table is a dated record of a run (historical) or belongs under a marker."""
    problems = []
    since = 0  # first line of the text that leads to the next table
    i = 0
    while i + 1 < len(lines):
        line = lines[i]
        if line.startswith("#"):
            since = i
        if not (line.startswith("|") and is_rule(lines[i + 1])):
            i += 1
            continue
        j = i + 2
        while j < len(lines) and lines[j].startswith("|"):
            j += 1
        lead = [l.strip() for l in lines[since:i] if l.strip()]
        marked = bool(lead) and lead[-1].startswith(MARKER)
        body = "".join(lines[i:j])
        if not marked and any(ch.isdigit() for ch in "".join(lines[i + 2:j])) and \
                not DATE.search("".join(lines[since:i]) + body):
            problems.append(f"line {i + 1}: a table of figures with neither a figures marker nor a date "
                            f"(a dated record of a run, or a table under a marker)")
        since = j
        i = j
    return problems


def compare(page_name, tables, outputs):
    """The differences of the page's figures from the run, one line each, and
    the number of figures compared."""
    problems, compared = [], 0
    for t in tables:
        command = tuple(t.command)
        measured = outputs[command].get(tuple(t.header))
        if measured is None:
            problems.append(f"{page_name}:{t.header_line}: {shlex.join(command)} prints no table "
                            f"with the header | {' | '.join(t.header)} |")
            continue
        width = key_width(t.header)
        for line, row in t.rows:
            key = tuple(row[:width])
            got = measured.get(key)
            name = " ".join(key)
            if got is None:
                problems.append(f"{page_name}:{line}: {command[0]}: the row '{name}' is not in the benchmark's output")
                continue
            if len(row) != len(t.header):
                problems.append(f"{page_name}:{line}: the row '{name}' has {len(row)} cells for "
                                f"{len(t.header)} columns")
                continue
            for column, page_value, run_value in zip(t.header[width:], row[width:], got[width:]):
                if column in HOST_COLUMNS:
                    continue
                compared += 1
                if page_value != run_value:
                    problems.append(f"{page_name}:{line}: {command[0]}, {name}, {column}: "
                                    f"the page says {page_value}, the run gives {run_value}")
    return problems, compared


def measured_rows(t, outputs):
    """The page table's rows with the run's figures (host columns kept)."""
    measured = outputs[tuple(t.command)].get(tuple(t.header), {})
    width = key_width(t.header)
    rows = []
    for line, row in t.rows:
        got = measured.get(tuple(row[:width]))
        if got is None or len(got) != len(row):
            rows.append((line, row))
            continue
        rows.append((line, [r if col in HOST_COLUMNS and i >= width else g
                            for i, (col, r, g) in enumerate(zip(t.header, row, got))]))
    return rows


def row_text(row):
    return "| " + " | ".join(row) + " |"


def page_problems(page_name, lines):
    """The page as a whole: its length, and every table of figures either
    marked or dated."""
    problems = [f"{page_name}: {len(lines)} lines, more than {MAX_LINES}"] if len(lines) > MAX_LINES else []
    return problems + [f"{page_name}:{p}" for p in unmarked_tables(lines)]


def self_test(page_name, lines, tables, outputs):
    """Changes one figure of each table in a copy of the page: each must be
    reported, naming the figure and both values."""
    failures = 0
    for t in tables:
        width = key_width(t.header)
        target = None
        for line, row in t.rows:
            for c in range(width, len(row)):
                if t.header[c] not in HOST_COLUMNS and any(ch.isdigit() for ch in row[c]):
                    target = (line, row, c)
                    break
            if target:
                break
        if not target:
            continue
        line, row, c = target
        old = row[c]
        digits = [i for i, ch in enumerate(old) if ch.isdigit()]
        last = digits[-1]
        new = old[:last] + str((int(old[last]) + 1) % 10) + old[last + 1:]
        changed = list(lines)
        changed[line - 1] = row_text(row[:c] + [new] + row[c + 1:]) + "\n"
        kept = {k.marker_line for k in tables}
        problems, _ = compare(page_name, [k for k in parse_page(changed) if k.marker_line in kept], outputs)
        expected = (f"{page_name}:{line}: {t.command[0]}, {' '.join(row[:width])}, {t.header[c]}: "
                    f"the page says {new}, the run gives {old}")
        if problems != [expected]:
            failures += 1
            print(f"self-test: changing {t.header[c]} of line {line} from {old} to {new} was reported as "
                  f"{problems}, not as [{expected}]")
    # A table of figures added with neither marker nor date is reported, and
    # so is a page past its length.
    added = list(lines) + ["\n", "## added\n", "\n", "| case | figure |\n", "|---|---:|\n", "| one | 1 |\n"]
    found = unmarked_tables(added)
    if [p.split(":")[0] for p in found] != [f"line {len(lines) + 4}"]:
        failures += 1
        print(f"self-test: an undated table added at line {len(lines) + 4} was reported as {found}")
    long_page = ["text\n"] * (MAX_LINES + 1)
    if page_problems(page_name, long_page) != [f"{page_name}: {MAX_LINES + 1} lines, more than {MAX_LINES}"]:
        failures += 1
        print(f"self-test: a page of {MAX_LINES + 1} lines was reported as {page_problems(page_name, long_page)}")
    return failures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", nargs="?", default="check", choices=["check", "print", "update"])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build", "host"),
                        help="the host build folder (build/host)")
    parser.add_argument("--page", default=os.path.join(here, "README.md"))
    parser.add_argument("--only", default="", help="benchmarks (or markers' whole commands) to run, comma-separated "
                        "(all by default)")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--keep", help="a folder keeping each benchmark's output, read again instead of a new run")
    parser.add_argument("--jobs", type=int, default=1, help="benchmarks run at once (1)")
    args = parser.parse_args()

    with open(args.page) as f:
        lines = f.readlines()
    tables = parse_page(lines)
    if args.only:
        # A benchmark's name keeps all its markers; a marker's whole command
        # (its benchmark and arguments as written) keeps that marker's.
        only = set(args.only.split(","))
        unknown = only - {t.command[0] for t in tables} - {shlex.join(t.command) for t in tables}
        if unknown:
            sys.exit(f"no table of {args.page} is marked with {', '.join(sorted(unknown))}")
        tables = [t for t in tables if t.command[0] in only or shlex.join(t.command) in only]
    if not tables:
        sys.exit(f"{args.page} has no marked table")
    outputs = run_benchmarks(args.build, tables, args.keep, args.jobs)
    page_name = os.path.relpath(args.page, os.path.dirname(here))

    if args.mode == "print":
        for t in tables:
            print(f"{page_name}:{t.marker_line}: {MARKER} {shlex.join(t.command)} -->")
            print(row_text(t.header))
            print(lines[t.header_line].rstrip("\n"))
            for _, row in measured_rows(t, outputs):
                print(row_text(row))
            print()
        return 0
    if args.mode == "update":
        changed = 0
        for t in tables:
            for line, row in measured_rows(t, outputs):
                text = row_text(row) + "\n"
                if cells(lines[line - 1]) != row:
                    lines[line - 1] = text
                    changed += 1
        with open(args.page, "w") as f:
            f.writelines(lines)
        kept = {t.marker_line for t in tables}
        problems, _ = compare(page_name, [t for t in parse_page(lines) if t.marker_line in kept], outputs)
        print(f"{changed} rows of {page_name} rewritten")
        for p in problems:
            print(p)
        return 1 if problems else 0

    problems, compared = compare(page_name, tables, outputs)
    page = page_problems(page_name, lines)
    for p in problems + page:
        print(p)
    if problems:
        print(f"{len(problems)} of {compared} figures of {page_name} differ from the run: "
              f"bench/page_figures.py update writes the run's figures into the page")
    if problems or page:
        return 1
    print(f"{compared} figures in {len(tables)} tables of {page_name} match the run")
    if args.self_test:
        failures = self_test(page_name, lines, tables, outputs)
        if failures:
            return 1
        print(f"self-test: a changed figure in each of the {len(tables)} tables is reported, and so are an undated "
              f"table and a page past {MAX_LINES} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
