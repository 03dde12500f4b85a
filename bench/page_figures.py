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

    page_figures.py [--build DIR] [--page FILE] [--only B1,B2] [--self-test] [check]
        compares and names every figure that differs (exit status 1);
        --self-test then changes one figure of each table it compared in a copy
        of the page and fails unless the comparison reports each of them.
    page_figures.py [--only ...] print
        prints the page's marked tables with the figures of the run.
    page_figures.py [--only ...] update
        writes the figures of the run into the page's tables.

--only keeps the markers of the benchmarks named (the suite's check runs the
cheap ones); the benchmarks must be built (scripts/build.sh host NAME...).
--keep DIR keeps each benchmark's output in DIR and reads it from there on
the next call (print, then update, without running the benchmarks twice).
"""

import argparse
import os
import shlex
import subprocess
import sys
import time

MARKER = "<!-- figures:"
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


def run_benchmarks(build, commands, keep=None):
    """Runs each distinct command once: command tuple -> its output tables.
    With `keep` (a folder), each command's output is kept there and a kept
    output is read instead of running the command again."""
    outputs = {}
    for command in commands:
        if command in outputs:
            continue
        kept = None
        if keep:
            os.makedirs(keep, exist_ok=True)
            kept = os.path.join(keep, "".join(c if c.isalnum() else "_" for c in shlex.join(command)) + ".txt")
            if os.path.exists(kept):
                with open(kept) as f:
                    outputs[command] = output_tables(f.read())
                continue
        binary = binary_of(build, command[0])
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary} is not built: scripts/build.sh host {command[0]}")
        started = time.monotonic()
        run = subprocess.run([binary, *command[1:]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        took = time.monotonic() - started
        print(f"ran {shlex.join(command)}: {took:.1f} s", file=sys.stderr)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            sys.exit(f"{shlex.join(command)} failed (exit status {run.returncode})")
        if kept:
            with open(kept, "w") as f:
                f.write(run.stdout)
        outputs[command] = output_tables(run.stdout)
    return outputs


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
    return failures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", nargs="?", default="check", choices=["check", "print", "update"])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build", "host"),
                        help="the host build folder (build/host)")
    parser.add_argument("--page", default=os.path.join(here, "README.md"))
    parser.add_argument("--only", default="", help="benchmarks to run, comma-separated (all by default)")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--keep", help="a folder keeping each benchmark's output, read again instead of a new run")
    args = parser.parse_args()

    with open(args.page) as f:
        lines = f.readlines()
    tables = parse_page(lines)
    if args.only:
        only = set(args.only.split(","))
        unknown = only - {t.command[0] for t in tables}
        if unknown:
            sys.exit(f"no table of {args.page} is marked with {', '.join(sorted(unknown))}")
        tables = [t for t in tables if t.command[0] in only]
    if not tables:
        sys.exit(f"{args.page} has no marked table")
    outputs = run_benchmarks(args.build, [tuple(t.command) for t in tables], args.keep)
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
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} of {compared} figures of {page_name} differ from the run: "
              f"bench/page_figures.py update writes the run's figures into the page")
        return 1
    print(f"{compared} figures in {len(tables)} tables of {page_name} match the run")
    if args.self_test:
        failures = self_test(page_name, lines, tables, outputs)
        if failures:
            return 1
        print(f"self-test: a changed figure in each of the {len(tables)} tables is reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
