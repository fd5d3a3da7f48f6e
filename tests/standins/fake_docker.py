#!/usr/bin/python3
"""A stand-in for the `docker` command line, for the faults a real container runtime cannot show on
demand (a stopped daemon, a hung one, a refused pull, an image held by a container). Installed as
`docker` in a directory put first on PATH (`install`, or `setup` for a whole test), it keeps its
containers and images in a JSON state file and changes nothing else on the computer.

Environment, read at every call:
- FAKE_DOCKER_STATE: the state file, {"containers": [{"name", "image", "labels"}], "images": [ref]},
  read and rewritten under an flock of "<state>.lock" so concurrent calls never lose each other's
  changes. Missing: no containers, no images.
- FAKE_DOCKER_LOG: a journal, one JSON line per call: {"argv", "DOCKER_HOST", "pid"} (DOCKER_HOST
  null when unset), appended before the call acts, so a hung call is journalled too.
- FAKE_DOCKER_CONFIG: a JSON object of switches, each true to turn it on:
  `daemon-down` every call fails as a stopped daemon does (exit 1);
  `hang` every call sleeps until killed (the caller's deadline must end it);
  `pull-fail` a pull is refused ("pull access denied for <img>", exit 1);
  `in-use` `image rm` is refused because a stopped container uses the image.
  `podman-words` `image rm` of an absent image answers as podman does ("Error: <img>: image not known").

Verbs (the forms tarn runs; anything else exits 2 saying so):
  version --format {{.Server.Version}}     prints 24.0.7
  image inspect <img>...                   a JSON array, or "Error: No such image: <img>" (exit 1)
  pull <img>                               adds the image
  image rm <img>...                        removes it (or the errors above)
  rm -f <name>...                          prints each removed name; an absent one prints nothing
  ps -a [--filter label=k[=v]]... --format {{.Names}}   the matching names, one a line
Later users add verbs here (run, network, inspect) in the same shape: one function a verb.
"""

import fcntl
import json
import os
import sys
import time

DAEMON_DOWN = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"


def _config():
    path = os.environ.get("FAKE_DOCKER_CONFIG")
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


class State:
    """The state file, held under its lock for one call."""

    def __init__(self):
        self.path = os.environ.get("FAKE_DOCKER_STATE")
        self.data = {"containers": [], "images": []}
        self.lock = None
        if not self.path:
            return
        self.lock = open(self.path + ".lock", "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if os.path.exists(self.path):
            with open(self.path) as f:
                self.data.update(json.load(f))

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, indent=2)
        os.replace(tmp, self.path)


def _fail(text, code=1):
    sys.stderr.write(text + "\n")
    return code


def version(state, args):
    if args != ["--format", "{{.Server.Version}}"]:
        return _fail(f"fake docker: unsupported version arguments {args}", 2)
    print("24.0.7")
    return 0


def image(state, args, config):
    if args[:1] == ["inspect"]:
        found = []
        for ref in args[1:]:
            if ref not in state.data["images"]:
                print("[]")
                return _fail(f"Error: No such image: {ref}")
            found.append({"Id": "sha256:" + format(abs(hash(ref)), "x").rjust(64, "0"), "RepoTags": [ref]})
        print(json.dumps(found, indent=4))
        return 0
    if args[:1] == ["rm"]:
        for ref in args[1:]:
            if ref not in state.data["images"]:
                if config.get("podman-words"):
                    return _fail(f"Error: {ref}: image not known")
                return _fail(f"Error: No such image: {ref}")
            if config.get("in-use"):
                return _fail(f"Error response from daemon: conflict: unable to remove repository reference \"{ref}\" "
                             "(must force) - container 0123456789ab is being used by stopped container 0123456789ab")
            state.data["images"].remove(ref)
            print(f"Untagged: {ref}")
        state.save()
        return 0
    return _fail(f"fake docker: unsupported image arguments {args}", 2)


def pull(state, args, config):
    ref = args[-1]
    if config.get("pull-fail"):
        return _fail(f"Error response from daemon: pull access denied for {ref}, repository does not exist or may "
                     "require 'docker login'")
    print(f"Pulling from {ref}\nStatus: Downloaded newer image for {ref}")
    if ref not in state.data["images"]:
        state.data["images"].append(ref)
        state.save()
    return 0


def rm(state, args):
    names = [a for a in args if not a.startswith("-")]
    for name in names:
        kept = [c for c in state.data["containers"] if c["name"] != name]
        if len(kept) != len(state.data["containers"]):
            state.data["containers"] = kept
            print(name)
    state.save()
    return 0


def ps(state, args):
    filters = [args[i + 1] for i, a in enumerate(args) if a == "--filter" and i + 1 < len(args)]
    if "--format" not in args or args[args.index("--format") + 1:args.index("--format") + 2] != ["{{.Names}}"]:
        return _fail(f"fake docker: unsupported ps arguments {args}", 2)

    def matches(c):
        for f in filters:
            if not f.startswith("label="):
                return False
            key, _, value = f[len("label="):].partition("=")
            labels = c.get("labels", {})
            if key not in labels or ("=" in f[len("label="):] and labels[key] != value):
                return False
        return True

    for c in state.data["containers"]:
        if matches(c):
            print(c["name"])
    return 0


def main():
    argv = sys.argv[1:]
    log = os.environ.get("FAKE_DOCKER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"argv": argv, "DOCKER_HOST": os.environ.get("DOCKER_HOST"), "pid": os.getpid()}) + "\n")
    config = _config()
    if config.get("hang"):
        while True:
            time.sleep(3600)
    if config.get("daemon-down"):
        return _fail(DAEMON_DOWN)
    verb, rest = (argv[0], argv[1:]) if argv else ("", [])
    state = State()
    if verb == "version":
        return version(state, rest)
    if verb == "image":
        return image(state, rest, config)
    if verb == "pull":
        return pull(state, rest, config)
    if verb == "rm":
        return rm(state, rest)
    if verb == "ps":
        return ps(state, rest)
    return _fail(f"fake docker: unsupported verb {argv}", 2)


def install(bin_dir):
    """Makes `docker` in `bin_dir` run this stand-in; put `bin_dir` first on PATH."""
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "docker")
    if not os.path.lexists(link):
        os.symlink(os.path.abspath(__file__), link)
    return str(bin_dir)


def setup(folder, containers=(), images=(), config=None):
    """A fake runtime for one test in `folder`: containers (names, or dicts with "labels") and images
    to start with. Returns the environment to give tarn (PATH first, the three files) and the paths."""
    folder = str(folder)
    bin_dir = install(os.path.join(folder, "fake-docker-bin"))
    state = os.path.join(folder, "fake-docker-state.json")
    rows = [c if isinstance(c, dict) else {"name": c, "image": "i", "labels": {}} for c in containers]
    with open(state, "w") as f:
        json.dump({"containers": rows, "images": list(images)}, f)
    conf = os.path.join(folder, "fake-docker-config.json")
    with open(conf, "w") as f:
        json.dump(config or {}, f)
    env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "FAKE_DOCKER_STATE": state,
           "FAKE_DOCKER_LOG": os.path.join(folder, "fake-docker-log.jsonl"), "FAKE_DOCKER_CONFIG": conf}
    return env


def add_container(env, name, image="i", labels=None):
    """Puts a container in the fake's state, as if something had started it."""
    state = os.environ.get("FAKE_DOCKER_STATE")
    os.environ["FAKE_DOCKER_STATE"] = env["FAKE_DOCKER_STATE"]
    try:
        s = State()
        s.data["containers"].append({"name": name, "image": image, "labels": labels or {}})
        s.save()
        s.lock.close()
    finally:
        if state is None:
            del os.environ["FAKE_DOCKER_STATE"]
        else:
            os.environ["FAKE_DOCKER_STATE"] = state


def switch(env, **switches):
    """Turns switches on or off (names with "_" for "-") for the calls that follow."""
    with open(env["FAKE_DOCKER_CONFIG"]) as f:
        conf = json.load(f)
    conf.update({k.replace("_", "-"): v for k, v in switches.items()})
    with open(env["FAKE_DOCKER_CONFIG"], "w") as f:
        json.dump(conf, f)


def journal(env):
    """The journalled calls, oldest first."""
    path = env["FAKE_DOCKER_LOG"]
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


if __name__ == "__main__":
    sys.exit(main())
