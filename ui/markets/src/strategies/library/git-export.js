// The git export: a Python script that writes every version as a commit in a git folder.

const PY = String.raw`import json
import os
import shutil
import subprocess
import sys

EMAIL = "library@tovik.invalid"
FOLDER = "tovik-library"


def git(root, args, env=None):
    subprocess.run(["git", "-c", "commit.gpgsign=false", "-c", "core.hooksPath=" + os.devnull] + args,
                   cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    if shutil.which("git") is None:
        print("git is not installed")
        return 1
    root = os.path.realpath(os.path.join(os.getcwd(), FOLDER))
    os.makedirs(root, exist_ok=True)
    git(root, ["-c", "init.defaultBranch=main", "init", "-q"])
    count = 0
    for v in DATA:
        target = os.path.realpath(os.path.join(root, v["path"]))
        if os.path.commonpath([root, target]) != root or target == root:
            print("skipped a path outside " + FOLDER + ": " + v["path"], file=sys.stderr)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", newline="\n") as f:
            f.write(v["text"])
        git(root, ["add", "--", os.path.relpath(target, root)])
        who = "You" if v["by"] == "you" else ("".join(c for c in v["by"] if c not in "<>\r\n").strip() or "Tovik")
        when = "@%d +0000" % (int(v["at"]) // 1000)
        env = dict(os.environ, GIT_AUTHOR_NAME=who, GIT_AUTHOR_EMAIL=EMAIL, GIT_AUTHOR_DATE=when,
                   GIT_COMMITTER_NAME=who, GIT_COMMITTER_EMAIL=EMAIL, GIT_COMMITTER_DATE=when)
        git(root, ["commit", "-q", "--allow-empty", "-m", v["msg"] or "Changed"], env)
        count += 1
    print("%d commits in %s" % (count, root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
`;

// A Python script (standard library only) that builds the git folder from `versions`. The data
// goes in as one JSON text in an ASCII string literal, read with json.loads.
export function exportScript(versions) {
  const data = (versions || []).map((v) => ({ path: String(v.path), text: String(v.text).replace(/\r\n?/g, "\n"), by: String(v.by), msg: String(v.msg), at: Number(v.at) || 0 }));
  const inner = JSON.stringify(data).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  return PY.replace("\n\nEMAIL", `\n\nDATA = json.loads(${JSON.stringify(inner)})\nEMAIL`);
}
