#!/usr/bin/env python3
"""Runs the console recipes of README.md and docs/*.md that are marked runnable.

    check-doc-recipes.py ROOT BUILD       run every marked recipe against the build BUILD
    check-doc-recipes.py ROOT --list      list the marked recipes, and check their marks
    check-doc-recipes.py --self-test      check this checker against pages made for the purpose

A recipe is a fenced block whose info string is `console`, on the line right after a mark:

    <!-- recipe: NAME needs: PROGRAM ... -->

NAME is unique in the tree; `needs:` names programs looked for on PATH (and in /usr/sbin), and
a recipe whose program is missing is skipped, naming it (under CI, CI=true, it fails instead).
In the block, a line that starts with "$ " is a command; a command line that ends with "\\"
goes on to the next line, and a here-document (<<'EOF') to its end marker. Every other line is
output, shown to the reader and not compared.

Each recipe runs as one bash script (errexit on, so the first command that fails ends it) in a
fresh temporary folder that has build/demo leading to BUILD, so the docs' build/demo/bin/...
paths are the ones run. It runs in a process group of its own, limited to 300 s; whatever it
left running (a serve or panelsim put in the background) is stopped with the group when it
ends. A mark not followed by a console block, or a name used twice, is a fault too.

Exit status: 0 every recipe ran, 1 one failed or a mark is wrong, 2 a wrong command line, 77
every recipe skipped. Python's standard library only.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!--\s*recipe:\s*([A-Za-z0-9_.-]+)((?:\s+needs:(?:\s+[A-Za-z0-9_.+-]+)+)?)\s*-->\s*$")
ANY_MARK = re.compile(r"^<!--\s*recipe\b")
FENCE = re.compile(r"^(`{3,})\s*([A-Za-z0-9_-]*)\s*$")
ANY_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1")
TIME_LIMIT = 300


class Recipe:
    def __init__(self, name, page, line, needs, commands):
        self.name = name
        self.page = page
        self.line = line
        self.needs = needs
        self.commands = commands  # each a command as bash reads it, continuations included


def commands_of(block_lines):
    """The commands of a console block: "$ " lines with their continuations and here-documents."""
    commands = []
    index = 0
    while index < len(block_lines):
        line = block_lines[index]
        index += 1
        if not line.startswith("$ "):
            continue
        command = [line[2:]]
        while command[-1].endswith("\\") and index < len(block_lines):
            command.append(block_lines[index])
            index += 1
        for match in HEREDOC.finditer("\n".join(command)):
            end = match.group(2)
            while index < len(block_lines):
                command.append(block_lines[index])
                index += 1
                if command[-1] == end:
                    break
        commands.append("\n".join(command))
    return commands


def recipes_of(page, text, faults):
    """The marked recipes of one page; marks that lead nowhere go to `faults`."""
    lines = text.split("\n")
    recipes = []
    fence = None  # the fence of the code block a line is in, if any: a mark shown there is text
    for number, line in enumerate(lines):
        opening = ANY_FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            continue
        if fence is not None:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence) \
                    and not opening.group(2).strip():
                fence = None
            continue
        if not ANY_MARK.match(line):
            continue
        match = MARK.match(line)
        where = f"{page}:{number + 1}"
        if not match:
            faults.append(f"{where}: a recipe mark that does not read <!-- recipe: NAME [needs: PROGRAM ...] -->")
            continue
        block = FENCE.match(lines[number + 1]) if number + 1 < len(lines) else None
        if not block or block.group(2) != "console":
            faults.append(f"{where}: recipe {match.group(1)} is not followed by a ```console block")
            continue
        end = number + 2
        while end < len(lines) and not (lines[end].startswith(block.group(1)) and not lines[end].strip("`")):
            end += 1
        commands = commands_of(lines[number + 2:end])
        if not commands:
            faults.append(f"{where}: recipe {match.group(1)} has no command (a line starting with \"$ \")")
            continue
        needs = match.group(2).split()[1:]
        recipes.append(Recipe(match.group(1), page, number + 1, needs, commands))
    return recipes


def pages_of(root):
    pages = [os.path.join(root, "README.md")] if os.path.isfile(os.path.join(root, "README.md")) else []
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        for folder, _, files in sorted(os.walk(docs)):
            pages += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".md")]
    return pages


def all_recipes(root):
    faults = []
    recipes = []
    for page in pages_of(root):
        with open(page, encoding="utf-8") as handle:
            recipes += recipes_of(os.path.relpath(page, root), handle.read(), faults)
    seen = {}
    for recipe in recipes:
        if recipe.name in seen:
            faults.append(f"{recipe.page}:{recipe.line}: recipe {recipe.name} is named at {seen[recipe.name]} too")
        seen[recipe.name] = f"{recipe.page}:{recipe.line}"
    return recipes, faults


def missing_programs(recipe):
    path = os.environ.get("PATH", "") + os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    return [program for program in recipe.needs if shutil.which(program, path=path) is None]


def script_of(recipe):
    """The recipe as one bash script: each command said on stderr before it runs."""
    parts = ["set -e"]
    for command in recipe.commands:
        parts.append("printf '%s\\n' " + shlex.quote("$ " + command.split("\n")[0]) + " >&2")
        parts.append(command)
    return "\n".join(parts) + "\n"


def stop_group(group):
    """Stops every process left in the group: SIGTERM, then SIGKILL after 5 s."""
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            return True
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                return True
            time.sleep(0.05)
    return False


def run_recipe(recipe, build, limit=TIME_LIMIT):
    """Runs one recipe; returns (passed, transcript)."""
    folder = tempfile.mkdtemp(prefix="doc-recipe-")
    try:
        os.makedirs(os.path.join(folder, "build"))
        os.symlink(os.path.abspath(build), os.path.join(folder, "build", "demo"))
        with open(os.path.join(folder, ".recipe.sh"), "w", encoding="utf-8") as handle:
            handle.write(script_of(recipe))
        with open(os.path.join(folder, ".recipe.out"), "w+b") as out:
            child = subprocess.Popen(["bash", ".recipe.sh"], cwd=folder, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = child.wait(timeout=limit)
                why = f"exit status {status}" if status != 0 else ""
            except subprocess.TimeoutExpired:
                why = f"still running after {limit} s"
            stopped = stop_group(child.pid)
            child.wait()
            if not stopped:
                why = (why + "; " if why else "") + "processes it started would not stop"
            out.seek(0)
            transcript = out.read().decode("utf-8", "replace")
        return (not why), (transcript + ("\n" + why if why else ""))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check(root, build):
    recipes, faults = all_recipes(root)
    for fault in faults:
        print(fault)
    ran = skipped = failed = 0
    strict = os.environ.get("CI") == "true"
    for recipe in recipes:
        where = f"{recipe.page}:{recipe.line}: recipe {recipe.name}"
        missing = missing_programs(recipe)
        if missing:
            if strict:
                print(f"{where}: FAILED: it needs {' '.join(missing)}, not installed (tools/run-tests.sh installs it)")
                failed += 1
            else:
                print(f"{where}: SKIPPED: it needs {' '.join(missing)}, not installed")
                skipped += 1
            continue
        started = time.monotonic()
        passed, transcript = run_recipe(recipe, build)
        seconds = time.monotonic() - started
        if passed:
            print(f"{where}: ran, {len(recipe.commands)} commands in {seconds:.1f} s")
            ran += 1
        else:
            print(f"{where}: FAILED after {seconds:.1f} s; what it printed:")
            print("    " + transcript.rstrip("\n").replace("\n", "\n    "))
            failed += 1
    print(f"{ran} recipes ran, {failed} failed, {skipped} skipped, {len(faults)} marks wrong")
    if failed or faults:
        return 1
    return 77 if skipped and not ran else 0


def self_test():
    """The checker against pages made for the purpose: a recipe that works, one that fails
    half way, marks that lead nowhere, and a recipe that leaves a process running."""
    failures = []
    folder = tempfile.mkdtemp(prefix="check-doc-recipes-")
    try:
        build = os.path.join(folder, "build-tree")
        os.makedirs(os.path.join(build, "bin"))
        os.makedirs(os.path.join(folder, "tree", "docs"))
        marker = os.path.join(folder, "left-running")
        page = "\n".join([
            "# Page",
            "<!-- recipe: works needs: bash -->",
            "```console",
            "$ cat > note.txt <<'EOF'",
            "$ not a command: inside the here-document",
            "EOF",
            "$ grep -c 'not a command' note.txt",
            "1",
            "$ test -d build/demo/bin && \\",
            "    echo continued",
            "continued",
            "```",
            "<!-- recipe: fails -->",
            "```console",
            "$ true",
            "$ false",
            "$ touch " + shlex.quote(os.path.join(folder, "after-the-failure")),
            "```",
            "<!-- recipe: leaves-one-running -->",
            "```console",
            "$ sh -c 'trap \"touch " + marker + "; exit\" TERM; while :; do sleep 0.1; done' &",
            "$ sleep 0.5",
            "```",
            "<!-- recipe: nowhere -->",
            "Some text.",
            "<!-- recipe: works -->",
            "```console",
            "$ true",
            "```",
            "<!-- recipe: wants needs: no-such-program-anywhere -->",
            "```console",
            "$ true",
            "```",
            "<!-- recipe works -->",
            "````text",
            "<!-- recipe: shown-in-a-block -->",
            "```console",
            "$ false",
            "```",
            "````",
            "",
        ])
        with open(os.path.join(folder, "tree", "docs", "page.md"), "w", encoding="utf-8") as handle:
            handle.write(page)
        recipes, faults = all_recipes(os.path.join(folder, "tree"))
        names = [recipe.name for recipe in recipes]
        if names != ["works", "fails", "leaves-one-running", "works", "wants"]:
            failures.append(f"recipes found: {names}")
        expected_faults = ["recipe nowhere is not followed", "recipe works is named at", "does not read"]
        for expected in expected_faults:
            if not any(expected in fault for fault in faults):
                failures.append(f"no fault \"{expected}\" among {faults}")
        by_name = {recipe.name: recipe for recipe in recipes}
        if len(by_name.get("works", Recipe("", "", 0, [], [])).commands) != 1 or \
                len(recipes[0].commands) != 3 or "echo continued" not in recipes[0].commands[2]:
            failures.append(f"commands of the first recipe: {recipes[0].commands}")
        passed, transcript = run_recipe(recipes[0], build, limit=60)
        if not passed:
            failures.append(f"a working recipe failed: {transcript}")
        passed, transcript = run_recipe(by_name["fails"], build, limit=60)
        if passed or "$ false" not in transcript:
            failures.append(f"a failing recipe passed, or its transcript does not name the command: {transcript}")
        if os.path.exists(os.path.join(folder, "after-the-failure")):
            failures.append("a command after the failing one ran")
        passed, transcript = run_recipe(by_name["leaves-one-running"], build, limit=60)
        if not passed:
            failures.append(f"a recipe that leaves a process running failed: {transcript}")
        if not os.path.exists(marker):
            failures.append("the process a recipe left running was not stopped")
        if missing_programs(by_name["wants"]) != ["no-such-program-anywhere"] or missing_programs(recipes[0]):
            failures.append("programs a recipe needs are not found missing, or found missing wrongly")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    if failures:
        return 1
    print("the recipe checker runs recipes, stops what they leave running and finds wrong marks")
    return 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if len(arguments) == 2 and arguments[1] == "--list":
        recipes, faults = all_recipes(arguments[0])
        for recipe in recipes:
            print(f"{recipe.page}:{recipe.line}: {recipe.name} ({len(recipe.commands)} commands)")
        for fault in faults:
            print(fault)
        return 1 if faults else 0
    if len(arguments) == 2 and os.path.isdir(arguments[0]) and os.path.isdir(arguments[1]):
        return check(arguments[0], arguments[1])
    print(__doc__.strip().split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
