#!/usr/bin/python3
"""Runs every code snippet of README.md against a build tree, as a reader
would from the repository root: C, Python, JavaScript and shell.

    readme_snippets.py --source DIR --build DIR [--node-modules DIR] [--list]

Each snippet runs in a scratch tree that looks like a checkout after the
build (bindings/, include/ and build/ where the README expects them), with
no KAVRIX_LIBRARY or LD_LIBRARY_PATH, so that the snippets have to find the
library the way they say, and with DISPLAY naming a private 1920x1080 Xvfb,
as on a desktop. Shell commands that install packages,
need root or run this suite are not run; each says why (SKIPS below).
Prints one line per snippet and exits 1 when one fails."""

import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# Shell commands that are not run, by a pattern of the command, and why.
SKIPS = [
    (r"scripts/test\.sh", "runs the whole test suite, this test among it"),
    (r"scripts/demo\.sh", "installs Debian packages with apt-get and builds a tree of its own"),
    (r"(^|\s)bench/run\b", "benchmarks: install packages, build their own tree and take minutes"),
    (r"bench/report\.py", "needs the results of a benchmark run"),
    (r"scripts/package\.sh", "builds the Debian packages, which the deb_packages test installs"),
    (r"apt-get|sudo |npm (ci|install)|pip3? install", "installs packages (root and network)"),
    (r"\b(slop|xrectsel)\b", "interactive: waits for a rectangle drawn with the mouse"),
    (r"\b(xclip|xsel|xdotool|xwininfo)\b", "needs a desktop session"),
    (r"^kavrix record\b(?!.*(--duration|\s-t\s))", "records until Ctrl-C"),
]

# Programs that a shell command may use only where they are installed.
def missing_program(command):
    for segment in re.split(r"\||&&|;|\$\(", command):
        words = [w for w in segment.split() if "=" not in w or w.startswith("-")]
        if words and not words[0].startswith(("./", "/", "(")) and shutil.which(words[0]) is None \
                and words[0] not in ("cd", "export", "kavrix"):
            return words[0]
    return None

TIMEOUT = 300


class Snippet:
    def __init__(self, line, kind, text):
        self.line = line      # line number of the first line of code in README.md
        self.kind = kind      # "c", "python", "js", "shell"
        self.text = text

    def __str__(self):
        first = self.text.strip().splitlines()[0] if self.text.strip() else ""
        return "README.md:%d %s: %s" % (self.line, self.kind, first[:60])


KINDS = {"c": "c", "python": "python", "py": "python", "js": "js", "javascript": "js",
         "sh": "shell", "bash": "shell", "shell": "shell", "console": "shell", "": "shell"}


def extract(readme):
    """Fenced blocks (``` with an info word) and indented blocks (four
    spaces, after a blank line, outside lists' paragraphs)."""
    lines = readme.splitlines()
    snippets = []
    i = 0
    while i < len(lines):
        fence = re.match(r"^(```+|~~~+)\s*([\w+-]*)", lines[i])
        if fence:
            marker, info = fence.group(1), fence.group(2).lower()
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith(marker):
                i += 1
            if info not in KINDS:
                raise SystemExit("README.md:%d: a code block of unknown kind %r" % (start, info))
            snippets.append(Snippet(start + 1, KINDS[info], "\n".join(lines[start:i]) + "\n"))
            i += 1
            continue
        if lines[i].startswith("    ") and lines[i].strip() and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            block = [l[4:] for l in lines[start:i]]
            while block and not block[-1].strip():
                block.pop()
            snippets.append(Snippet(start + 1, "shell", "\n".join(block) + "\n"))
            continue
        i += 1
    return snippets


class Runner:
    def __init__(self, source, build, node_modules):
        self.source = source
        self.build = build
        self.node_modules = node_modules
        self.tree = tempfile.mkdtemp(prefix="kavrix-readme-")
        self.readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
        self._make_tree()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "KAVRIX_LIBRARY", "LD_LIBRARY_PATH", "NODE_PATH")}
        self.env["PATH"] = os.path.join(self.tree, "build", "cli") + os.pathsep + self.env.get("PATH", "")
        self.env.update(MANPAGER="cat", PAGER="cat")

    def _make_tree(self):
        """Copies of the bindings (so that each finds build/ beside itself
        here), links to the headers, the man page and the build tree."""
        for rel in ("bindings/python", "bindings/node"):
            shutil.copytree(os.path.join(self.source, rel), os.path.join(self.tree, rel),
                            ignore=shutil.ignore_patterns("test", "tests", "node_modules",
                                                          "__pycache__", "*.pyc"))
        if self.node_modules and os.path.isdir(self.node_modules):
            os.symlink(self.node_modules, os.path.join(self.tree, "bindings", "node", "node_modules"))
        for rel in ("include", "cli", "examples", "scripts", "bench", "packaging"):
            if os.path.exists(os.path.join(self.source, rel)):
                os.makedirs(os.path.join(self.tree, os.path.dirname(rel)), exist_ok=True)
                target = os.path.join(self.tree, rel)
                if rel == "cli":  # build/cli/kavrix comes from the build tree; the man page from here
                    os.makedirs(target)
                    for name in os.listdir(os.path.join(self.source, rel)):
                        os.symlink(os.path.join(self.source, rel, name), os.path.join(target, name))
                else:
                    os.symlink(os.path.join(self.source, rel), target)
        os.symlink(self.build, os.path.join(self.tree, "build"))

    def run(self, args, label, input_text=None, env=None):
        out = subprocess.run(args, cwd=self.tree, env=env or self.env, input=input_text,
                             capture_output=True, text=True, timeout=TIMEOUT)
        if out.returncode != 0:
            raise RuntimeError("%s exited with %d\n--- stdout\n%s--- stderr\n%s"
                               % (label, out.returncode, out.stdout, out.stderr))
        return out

    def inline_command(self, pattern, fallback):
        found = re.search(r"`(%s[^`]*)`" % pattern, self.readme)
        return found.group(1) if found else fallback

    # ------------------------------------------------------------ by kind

    def c(self, snippet):
        code = snippet.text
        if not re.search(r"\bmain\s*\(", code):  # a fragment: the body of a main
            code = ("#include <stdint.h>\n#include <stdio.h>\n#include \"kavrix.h\"\n\n"
                    "int main(void) {\n%s  return 0;\n}\n" % code)
        with open(os.path.join(self.tree, "example.c"), "w") as f:
            f.write(code)
        build = self.inline_command(r"cc example\.c", "cc example.c -Iinclude -Lbuild -lkavrix")
        run = self.inline_command(r"LD_LIBRARY_PATH=build \./a\.out", "LD_LIBRARY_PATH=build ./a.out")
        self.run(["bash", "-c", build + " -Wall -Werror"], build)
        return self.run(["bash", "-c", run], run).stdout

    def python(self, snippet):
        with open(os.path.join(self.tree, "snippet.py"), "w") as f:
            f.write(snippet.text)
        return self.run(["/usr/bin/python3", "snippet.py"], "python3 snippet.py").stdout

    def js(self, snippet):
        if shutil.which("node") is None:
            return None, "node is not installed"
        if re.search(r"require\(['\"]electron['\"]\)|from ['\"]electron['\"]", snippet.text):
            return None, "needs Electron"
        if not os.path.isdir(os.path.join(self.tree, "bindings", "node", "node_modules")):
            return None, "koffi is not installed (npm ci in bindings/node)"
        with open(os.path.join(self.tree, "snippet.js"), "w") as f:
            f.write(snippet.text)
        return self.run(["node", "snippet.js"], "node snippet.js").stdout

    def shell(self, snippet):
        # A line that ends in a backslash goes on in the next one.
        text = re.sub(r"\\\n\s*", " ", snippet.text)
        commands = [re.sub(r"^\$\s+", "", l.strip()) for l in text.splitlines()
                    if l.strip() and not l.lstrip().startswith("#")]
        # A synopsis: "kavrix COMMAND [...]" lines, and lines that go on with
        # options shared by several commands ("SOURCE: [...]", "  [...]").
        if commands and re.match(r"kavrix \w+", commands[0]) and all(
                re.match(r"kavrix \w+ .*\[", l) or re.match(r"kavrix \w+$", l)
                or re.match(r"([A-Z]+:\s*)?\[", l) for l in commands):
            return self.synopsis(commands)
        done, skipped = [], []
        staged = False
        for command in commands:
            reason = next((why for pattern, why in SKIPS if re.search(pattern, command)), None)
            if reason is None and missing_program(command):
                reason = "needs '%s', which is not installed" % missing_program(command)
            if reason:
                if reason not in skipped:
                    skipped.append(reason)
            elif command.startswith("cmake --install "):
                self.staged_install(command)
                staged = True
                done.append(command)
            elif command.startswith("cc app.c ") and not staged:
                why = "builds against the packages installed above (the deb_packages test does)"
                if why not in skipped:
                    skipped.append(why)
            elif command.startswith("cc app.c "):
                self.consume(command)
                done.append(command)
            else:
                self.run(["bash", "-euo", "pipefail", "-c", command], command)
                done.append(command)
        if not done:
            return None, "; ".join(skipped)
        return "ran %d command(s)%s" % (len(done), "; skipped " + "; ".join(skipped) if skipped else "")

    # ------------------------------------------------------------ shell helpers

    def synopsis(self, lines):
        """A usage synopsis: every option it shows must be one that the
        program's own --help of that command knows."""
        program = os.path.join(self.tree, "build", "cli", "kavrix")
        helps = {}
        for line in lines:
            if not line.startswith("kavrix "):
                continue
            command = line.split()[1]
            out = subprocess.run([program, command, "--help"], cwd=self.tree, env=self.env,
                                 capture_output=True, text=True, timeout=60)
            text = out.stdout + out.stderr
            if out.returncode != 0:
                raise RuntimeError("kavrix %s --help exited with %d:\n%s" % (command, out.returncode, text))
            helps[command] = text
        for line in lines:
            # A shared line's options must be known to a command that names
            # it (or to any, where none does).
            known = {line.split()[1]: helps[line.split()[1]]} if line.startswith("kavrix ") else helps
            for option in re.findall(r"(--[\w-]+)", line):
                if not any(re.search(re.escape(option) + r"\b", text) for text in known.values()):
                    raise RuntimeError("the synopsis shows %s, which no 'kavrix %s --help' knows"
                                       % (option, "/".join(known)))
        return "synopsis of %d command(s) agrees with --help" % len(helps)

    def staged_install(self, command):
        """The install as written, into a staging directory (DESTDIR) instead
        of the system."""
        words = shlex.split(command)
        words[2] = self.build  # "build"
        env = dict(self.env, DESTDIR=os.path.join(self.tree, "stage"))
        self.run(words, "DESTDIR=stage " + command, env=env)

    def consume(self, command):
        """cc app.c $(pkg-config ...) against the staged install, app.c being
        the README's C example."""
        example = next((s for s in extract(self.readme) if s.kind == "c" and "main(" in s.text), None)
        if example is None:
            raise RuntimeError("no complete C example in the README to build as app.c")
        with open(os.path.join(self.tree, "app.c"), "w") as f:
            f.write(example.text)
        pcs = glob.glob(os.path.join(self.tree, "stage", "**", "kavrix.pc"), recursive=True)
        if not pcs:
            raise RuntimeError("the staged install holds no kavrix.pc (run the cmake --install line first)")
        env = dict(self.env, PKG_CONFIG_PATH=os.path.dirname(pcs[0]))
        self.run(["bash", "-c", command + " -o app"], command, env=env)
        libdir = self.run(["pkg-config", "--variable=libdir", "kavrix"], "pkg-config", env=env).stdout.strip()
        self.run(["./app"], "./app", env=dict(self.env, LD_LIBRARY_PATH=libdir))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--node-modules")
    parser.add_argument("--list", action="store_true", help="only list the snippets")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    runner = Runner(source, os.path.abspath(args.build),
                    args.node_modules and os.path.abspath(args.node_modules))
    snippets = extract(runner.readme)
    failures = 0
    sys.path.insert(0, os.path.join(source, "bindings", "python", "tests"))
    from x_servers import Xvfb  # the Python binding's test helper: a private server
    server = None
    try:
        if not args.list:
            server = Xvfb(screens=[(1920, 1080)])
            runner.env["DISPLAY"] = server.name
        for snippet in snippets:
            if args.list:
                print(snippet)
                continue
            try:
                result = getattr(runner, snippet.kind)(snippet)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                failures += 1
                print("FAIL %s\n%s" % (snippet, e))
                continue
            if isinstance(result, tuple):
                print("skip %s (%s)" % (snippet, result[1]))
            else:
                print("ok   %s" % snippet)
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(runner.tree, ignore_errors=True)
    if not snippets:
        print("FAIL no code snippets found in README.md")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
