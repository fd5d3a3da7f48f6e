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
  `info-down` `info` alone fails as a stopped daemon does (exit 1), every other call answers;
  `pull-fail` a pull is refused ("pull access denied for <img>", exit 1);
  `in-use` `image rm` is refused because a stopped container uses the image.
  `podman-words` `image rm` of an absent image answers as podman does ("Error: <img>: image not known").
  `run-exit`: a number; a `run` whose arguments parse ends with that status, running nothing.
  `leaky-dns`: a name lookup run by `exec` is answered, as a namespace with a resolver would;
  `route-down`: a request run by `exec` to the relay's port is refused.
  `hold`: a text; the first call whose arguments, joined by blanks, begin with it waits before it
  acts (holding no lock) until the test releases it (`held`, `release`; at most 60 s), so a test
  can act while a caller stands at that step.
  `attest-mutate`: a text naming one field the runtime reports other than it was asked for, so
  attestation has something to catch: `CapDrop` (["CHOWN"]), `Tmpfs` (/tmp/), `Mounts` (an extra
  /var/run/docker.sock), `RW` (every read-only mount writable), `Running` (the container never
  runs), `Internal` (every network reports Internal false).

Verbs (the forms tarn runs; anything else exits 2 saying so):
  version --format {{.Server.Version}}     prints 24.0.7
  info --format {{json .}}                 {"DockerRootDir": the state's "root" or /var/lib/fake-docker, ...}
  image inspect <img>...                   a JSON array, or "Error: No such image: <img>" (exit 1)
  pull <img>                               adds the image
  image rm <img>...                        removes it (or the errors above)
  rm -f <name>...                          prints each removed name; an absent one prints nothing; one
                                           whose namespace another container joined is refused (exit 1)
  ps -a [--filter label=k[=v]]... --format {{.Names}}   the matching names, one a line
  run [flags] <img> [cmd...]               the flags of a sandbox, a tenant home and the proxy sidecar;
                                           -d keeps it running (`sleep N`: N seconds, as a real sleep;
                                           another command or none: until removed);
                                           without -d the command runs here, its working directory and
                                           HOME the host sources of the -w and /app/home mounts, its
                                           environment PATH and the -e names, streams passed, --rm
                                           honoured; exit 125 on a name in use, an absent image or network,
                                           or `--network container:<c>` with <c> absent or not running;
                                           a detached proxy sidecar binds its socket in the folder mounted
                                           at /run/tarn-proxy, as its nginx does
  exec <name> <cmd...>                     on a running container: `nslookup`, the host-port probe
                                           (`sh -c … probe <port> <addr>...`) and `wget` answer as a
                                           namespace with nothing but loopback and a relay does (see the
                                           switches); another program is not found (exit 127)
  inspect <name>                           an array of one object with what attestation reads, or "[]",
                                           "Error: No such object: <name>" (exit 1)
  network inspect <n>                      [{"Name", "Internal"}] for a network of the state, else as absent
  network create|connect|disconnect|ls|rm, inspect -f <template> <name>, logs --tail 5 <name>: see the
  egress block
  stop --time N <name>, inspect --format with the tenant templates, network inspect --format
  {{.Name}} | {{json .Options}} <n>: see the tenant block
The state's containers may carry "pid", "rm", "started", "plan" (the parsed run), "forever" (runs
until removed) and "created" (the RFC 3339 time `inspect -f {{.Created}}` gives); "networks" maps
a name to {"internal": bool}. A `run` journal line adds "env", each -e name with the value it passed.
Later users add verbs here in the same shape: one function a verb.
"""

import fcntl
import hashlib
import json
import os
import subprocess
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


def _hold():
    """The `hold` switch: only the first matching call of a test waits."""
    mark = os.environ["FAKE_DOCKER_STATE"] + ".held"
    try:
        os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return
    deadline = time.monotonic() + 60
    while not os.path.exists(mark + ".release") and time.monotonic() < deadline:
        time.sleep(0.02)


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


def _joined_by(state, c):
    """The containers that joined the network namespace of `c` (by name or id)."""
    wanted = {f"container:{c['name']}", f"container:{c.get('id')}"}
    return [x for x in state.data["containers"] if (x.get("plan") or {}).get("network") in wanted]


def rm(state, args):
    names = [a for a in args if not a.startswith("-")]
    code = 0
    for name in names:
        held = next((c for c in state.data["containers"] if c["name"] == name), None)
        dependents = _joined_by(state, held) if held else []
        if dependents:
            # As podman says it: the engine never takes a namespace from a container that joined it.
            sys.stderr.write(f"Error response from daemon: container {held['id']} has dependent containers which must "
                             f"be removed before it: {dependents[0].get('id')}: container already exists\n")
            code = 1
            continue
        for c in state.data["containers"]:
            if c["name"] == name:
                _run_stop(c)
        kept = [c for c in state.data["containers"] if c["name"] != name]
        if len(kept) != len(state.data["containers"]):
            state.data["containers"] = kept
            print(name)
    state.save()
    return code


def ps(state, args):
    filters = [args[i + 1] for i, a in enumerate(args) if a == "--filter" and i + 1 < len(args)]
    if "--format" not in args or args[args.index("--format") + 1:args.index("--format") + 2] != ["{{.Names}}"]:
        return _fail(f"fake docker: unsupported ps arguments {args}", 2)

    for c in state.data["containers"]:
        if _labels_match(c.get("labels", {}), filters):
            print(c["name"])
    return 0


def _labels_match(labels, filters):
    for f in filters:
        if not f.startswith("label="):
            return False
        key, _, value = f[len("label="):].partition("=")
        if key not in labels or ("=" in f[len("label="):] and labels[key] != value):
            return False
    return True


# --- run, inspect, network inspect: a sandboxed container as attestation reads it back ---

RUN_VALUE_FLAGS = {"--name", "--network", "--tmpfs", "--cap-drop", "--security-opt", "--label", "--user", "--cpus",
                   "--memory", "--pids-limit", "-v", "-e", "-w", "--restart", "--userns"}
RUN_BOOL_FLAGS = {"-d", "--rm", "--init", "-i", "--read-only"}


def _run_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def _run_alive(c):
    """Whether the container's process still runs (its pid still the command it was started with)."""
    if c.get("forever"):
        return True
    pid = c.get("pid")
    now = _run_cmdline(pid) if pid else []
    # Read right after the start, a command line may still be empty: the planned command stands in
    # for it, and a script shows its interpreter first once it runs.
    cmd = [a for a in c.get("cmd") or [] if a]
    return bool(now) and bool(cmd) and (now == cmd or now[-len(cmd):] == cmd)


def _run_stop(c):
    if _run_alive(c) and c.get("pid"):
        try:
            os.kill(c["pid"], 9)
        except ProcessLookupError:
            pass


def _run_reap(state):
    """Drops the --rm containers whose process has ended, as the runtime does."""
    kept = [c for c in state.data["containers"] if not (c.get("rm") and c.get("started") and not _run_alive(c))]
    if len(kept) != len(state.data["containers"]):
        state.data["containers"] = kept
        state.save()


def _run_parse(args):
    plan = {"detach": False, "rm": False, "init": False, "interactive": False, "read_only": False, "labels": {},
            "volumes": [], "env": [], "tmpfs": [], "cap_drop": [], "security_opt": [], "name": None, "network": None,
            "user": None, "cpus": None, "memory": None, "pids_limit": None, "workdir": None, "restart": None}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        flag = args[i]
        if "=" in flag and flag.partition("=")[0] in RUN_VALUE_FLAGS:
            # "--userns=keep-id": the value in the same word.
            flag, _, joined = flag.partition("=")
            args = args[:i] + [flag, joined] + args[i + 1:]
        if flag in RUN_BOOL_FLAGS:
            plan[{"-d": "detach", "--rm": "rm", "--init": "init", "-i": "interactive",
                  "--read-only": "read_only"}[flag]] = True
            i += 1
            continue
        if flag not in RUN_VALUE_FLAGS or i + 1 >= len(args):
            return None, f"fake docker: unsupported run flag {flag}"
        value = args[i + 1]
        i += 2
        if flag == "--label":
            key, _, v = value.partition("=")
            plan["labels"][key] = v
        elif flag in ("-v", "-e", "--tmpfs", "--cap-drop", "--security-opt"):
            plan[{"-v": "volumes", "-e": "env", "--tmpfs": "tmpfs", "--cap-drop": "cap_drop",
                  "--security-opt": "security_opt"}[flag]].append(value)
        else:
            plan["workdir" if flag == "-w" else flag.lstrip("-").replace("-", "_")] = value
    if i >= len(args):
        return None, "fake docker: run needs an image"
    plan["image"] = args[i]
    plan["command"] = args[i + 1:]
    return plan, None


def _run_bytes(text):
    t = (text or "").strip().lower()
    units = {"b": 1, "k": 1024, "kb": 1024, "m": 1 << 20, "mb": 1 << 20, "g": 1 << 30, "gb": 1 << 30}
    for suffix in ("kb", "mb", "gb", "b", "k", "m", "g"):
        if t.endswith(suffix):
            try:
                return int(float(t[:-len(suffix)]) * units[suffix])
            except ValueError:
                return 0
    try:
        return int(float(t)) if t else 0
    except ValueError:
        return 0


def _run_mounts(plan):
    mounts = []
    for v in plan["volumes"]:
        parts = v.split(":")
        mode = parts[2] if len(parts) > 2 else "rw"
        mounts.append({"Type": "bind", "Source": parts[0], "Destination": parts[1] if len(parts) > 1 else parts[0],
                       "Mode": mode if len(parts) > 2 else "", "RW": "ro" not in mode.split(","),
                       "Propagation": "rprivate"})
    return mounts


def _run_env(plan):
    """Each -e name with the value the container gets: a bare name takes this process's value."""
    env = {}
    for e in plan["env"]:
        name, eq, value = e.partition("=")
        env[name] = value if eq else os.environ.get(name)
    return env


def run(state, args, config):
    plan, err = _run_parse(args)
    if err:
        return _fail(err, 2)
    if config.get("run-exit") is not None:
        return int(config["run-exit"])
    _run_reap(state)
    name = plan["name"] or "fake_" + format(abs(hash(tuple(args))) % (1 << 32), "x")
    if any(c["name"] == name for c in state.data["containers"]):
        return _fail(f'docker: Error response from daemon: Conflict. The container name "/{name}" is already in use.',
                     125)
    if plan["image"] not in state.data["images"]:
        return _fail(f"docker: Error response from daemon: No such image: {plan['image']}.", 125)
    network = plan["network"] or "bridge"
    if network.startswith("container:"):
        other = _egress_container(state, network.partition(":")[2])
        if other is None or not _egress_running(other, config):
            return _fail(f"docker: Error response from daemon: cannot get namespace path unless container "
                         f"{network.partition(':')[2]} is running: container is stopped", 125)
    elif network not in ("none", "bridge", "host") and network not in state.data.get("networks", {}):
        return _fail(f"docker: Error response from daemon: network {network} not found.", 125)
    env = _run_env(plan)
    cid = hashlib.sha256(f"{name}-{time.time_ns()}".encode()).hexdigest()
    c = {"name": name, "image": plan["image"], "labels": plan["labels"], "id": cid, "rm": plan["rm"],
         "plan": plan, "started": False, "pid": None, "cmd": None}
    never_runs = config.get("attest-mutate") == "Running"
    if plan["detach"]:
        if never_runs:
            pass
        elif plan["command"][:1] == ["sleep"] and len(plan["command"]) == 2:
            proc = subprocess.Popen(["sleep", plan["command"][1]], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            c.update(started=True, pid=proc.pid, cmd=["sleep", plan["command"][1]])
        else:
            # A service (the image's own command, or any other): running until removed, no process
            # of its own here, but a pid to report as a runtime does.
            c.update(started=True, forever=True, shown_pid=100000 + int(cid[:4], 16))
        state.data["containers"].append(c)
        state.save()
        if _egress_is_sidecar(c) and not never_runs and not config.get("sidecar-exit"):
            _egress_listen(plan)
        print(cid)
        return 0
    mounts = {m["Destination"]: m["Source"] for m in _run_mounts(plan)}
    child_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    child_env.update({k: v for k, v in env.items() if v is not None})
    if "/app/home" in mounts:
        child_env["HOME"] = mounts["/app/home"]
    cwd = mounts.get(plan["workdir"]) if plan["workdir"] else None
    try:
        proc = subprocess.Popen(plan["command"], cwd=cwd, env=child_env)
    except OSError as e:
        return _fail(f"docker: Error response from daemon: failed to create task: exec: {e}", 127)
    c.update(started=True, pid=proc.pid, cmd=_run_cmdline(proc.pid) or plan["command"])
    state.data["containers"].append(c)
    state.save()
    state.lock.close()  # others may inspect it while it runs
    code = proc.wait()
    later = State()
    if plan["rm"]:
        later.data["containers"] = [x for x in later.data["containers"] if x.get("id") != cid]
    later.save()
    return code


def _inspect_object(c, config):
    plan = c.get("plan") or {}
    mutate = config.get("attest-mutate")
    running = _run_alive(c)
    mounts = _run_mounts(plan) if plan else []
    tmpfs = {}
    for t in plan.get("tmpfs", []):
        path, _, opts = t.partition(":")
        tmpfs[path] = opts
    host = {"ReadonlyRootfs": plan.get("read_only", False), "CapDrop": plan.get("cap_drop") or None,
            "SecurityOpt": plan.get("security_opt") or None, "Tmpfs": tmpfs or None,
            "PidsLimit": int(plan["pids_limit"]) if plan.get("pids_limit") else None,
            "Memory": _run_bytes(plan.get("memory")), "NanoCpus": int(float(plan["cpus"]) * 1e9) if plan.get("cpus") else 0,
            "NetworkMode": plan.get("network") or "bridge",
            "RestartPolicy": {"Name": plan.get("restart") or "no"}}
    if mutate == "CapDrop":
        host["CapDrop"] = ["CHOWN"]
    if mutate == "Tmpfs":
        host["Tmpfs"] = {"/tmp/": ""}
    if mutate == "Mounts":
        mounts.append({"Type": "bind", "Source": "/var/run/docker.sock", "Destination": "/var/run/docker.sock",
                       "Mode": "", "RW": True, "Propagation": "rprivate"})
    if mutate == "RW":
        for m in mounts:
            m["RW"] = True
    env = [f"{k}={v}" for k, v in _run_env(plan).items() if v is not None] if plan else []
    return {"Id": c.get("id", ""), "Name": "/" + c["name"],
            "Image": "sha256:" + hashlib.sha256(c.get("image", "").encode()).hexdigest(),
            "State": {"Status": "running" if running else ("exited" if c.get("started") else "created"),
                      "Running": running, "Pid": (c.get("pid") or c.get("shown_pid") or 0) if running else 0},
            "Config": {"Image": c.get("image", ""), "User": plan.get("user") or "", "Labels": c.get("labels", {}),
                       "Env": env, "Cmd": plan.get("command", [])},
            "HostConfig": host, "Mounts": mounts,
            "NetworkSettings": {"Networks": {n: {} for n in [host["NetworkMode"]] + c.get("networks", [])}}}


def inspect(state, args, config):
    if not args or args[0].startswith("-"):
        return _fail(f"fake docker: unsupported inspect arguments {args}", 2)
    _run_reap(state)
    found = []
    for name in args:
        c = next((x for x in state.data["containers"] if x["name"] == name or x.get("id") == name), None)
        if c is None:
            print(json.dumps(found, indent=4) if found else "[]")
            return _fail(f"Error: No such object: {name}")
        seen = _inspect_object(c, config)
        mode = seen["HostConfig"]["NetworkMode"]
        if mode.startswith("container:"):
            # The engines name the joined namespace by the other container's id.
            other = _egress_container(state, mode.partition(":")[2])
            seen["HostConfig"]["NetworkMode"] = f"container:{other.get('id') if other else '?'}"
            seen["NetworkSettings"] = {"Networks": {}}
        found.append(seen)
    print(json.dumps(found, indent=4))
    return 0


def network(state, args, config):
    if args[:2] in (["inspect", "--format"], ["inspect", "-f"]):
        return tenant_network_inspect_format(state, args[2:])
    if args[:1] != ["inspect"] or len(args) < 2:
        return _fail(f"fake docker: unsupported network arguments {args}", 2)
    found = []
    for name in args[1:]:
        net = state.data.get("networks", {}).get(name)
        if net is None:
            print(json.dumps(found, indent=4) if found else "[]")
            return _fail(f"Error response from daemon: network {name} not found")
        found.append({"Name": name, "Internal": bool(net.get("internal")) and config.get("attest-mutate") != "Internal",
                      "Containers": {hashlib.sha256(c["name"].encode()).hexdigest(): {"Name": c["name"]}
                                     for c in _egress_members(state, name)}})
    print(json.dumps(found, indent=4))
    return 0

# --- end of run, inspect, network inspect ---


# --- egress: network create/connect/rm, inspect -f, logs (the model-proxy sidecar's set-up) ---
# Switches: `sidecar-exit` a container labelled io.vexil.tarn.sandbox=proxy never runs and its
# logs end with an nginx refusal; `net-create-race` `network create` fails as if another process
# made the network first (and the network appears); `connect-fail` `network connect` is refused.

EGRESS_NGINX_EMERG = "nginx: [emerg] unknown directive \"access_log\" in /etc/nginx/nginx.conf:12"
EGRESS_RUNNING = "{{.State.Running}}"
EGRESS_RUNNING_LABEL = '{{.State.Running}} {{index .Config.Labels "tarnkit.upstream"}}'
EGRESS_NETWORKS = "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"
EGRESS_MEMBERS = "{{range $k, $v := .Containers}}{{$v.Name}} {{end}}"


EGRESS_RELAY_SIDECAR = '{{index .Config.Labels "tarnkit.sidecar"}}'


def _egress_listen(plan):
    """The sidecar's nginx binds its socket in the folder mounted at /run/tarn-proxy (the file stays,
    as a killed nginx leaves it)."""
    import socket
    for v in plan["volumes"]:
        parts = v.split(":")
        if len(parts) > 1 and parts[1] == "/run/tarn-proxy":
            path = os.path.join(parts[0], "proxy.sock")
            if os.path.lexists(path):
                os.unlink(path)
            # Bound by a relative name: inside the container the path is short, the host's may not be.
            here = os.getcwd()
            os.chdir(parts[0])
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.bind("proxy.sock")
                s.close()
            finally:
                os.chdir(here)


def _egress_is_sidecar(c):
    return (c.get("labels") or {}).get("io.vexil.tarn.sandbox") == "proxy"


def _egress_running(c, config):
    if config.get("sidecar-exit") and _egress_is_sidecar(c):
        return False
    return _run_alive(c)


def _egress_container(state, name):
    return next((x for x in state.data["containers"] if x["name"] == name or x.get("id") == name), None)


def _egress_networks_of(c):
    first = (c.get("plan") or {}).get("network") or "bridge"
    return [n for n in [first] + [n for n in c.get("networks", []) if n != first] if n not in c.get("left", [])]


def _egress_members(state, net):
    _run_reap(state)
    return [c for c in state.data["containers"] if net in _egress_networks_of(c)]


def egress_network(state, args, config):
    nets = state.data.setdefault("networks", {})
    if args[:1] == ["create"]:
        internal, labels, options, names, subnet, i = False, {}, {}, [], None, 1
        # Flags may follow the name, as the docker command line allows.
        while i < len(args):
            if args[i] == "--internal":
                internal, i = True, i + 1
            elif args[i] == "--subnet" and i + 1 < len(args):
                subnet, i = args[i + 1], i + 2
            elif args[i] in ("--label", "-o") and i + 1 < len(args):
                key, _, v = args[i + 1].partition("=")
                (labels if args[i] == "--label" else options)[key] = v
                i += 2
            elif args[i].startswith("-"):
                return _fail(f"fake docker: unsupported network create flag {args[i]}", 2)
            else:
                names.append(args[i])
                i += 1
        if len(names) != 1:
            return _fail(f"fake docker: network create needs one name {args}", 2)
        name = names[0]
        if config.get("icc-ignored"):
            options = {}  # as podman: the option is accepted and not kept
        if name in nets or config.get("net-create-race"):
            nets.setdefault(name, {"internal": internal, "labels": labels, "options": options})
            state.save()
            return _fail(f"Error response from daemon: network with name {name} already exists")
        # As podman words it; the subnet is only compared as given.
        if subnet and any(n.get("subnet") == subnet for n in nets.values()):
            return _fail(f"Error response from daemon: subnet {subnet} is already used on the host or by another config")
        nets[name] = {"internal": internal, "labels": labels, "options": options, "subnet": subnet}
        state.save()
        print(hashlib.sha256(name.encode()).hexdigest())
        return 0
    if args[:1] == ["connect"] and len(args) == 3:
        net, name = args[1], args[2]
        if config.get("connect-fail"):
            return _fail(f"Error response from daemon: failed to add interface to network {net}: operation not permitted")
        if net not in nets:
            return _fail(f"Error response from daemon: network {net} not found")
        c = _egress_container(state, name)
        if c is None:
            return _fail(f"Error response from daemon: No such container: {name}")
        if net in _egress_networks_of(c):
            return _fail(f"Error response from daemon: endpoint with name {name} already exists in network {net}")
        c.setdefault("networks", []).append(net)
        if net in c.get("left", []):
            c["left"].remove(net)
        state.save()
        return 0
    if args[:1] == ["disconnect"] and len(args) in (3, 4):
        net, name = args[-2], args[-1]
        c = _egress_container(state, name)
        if net not in nets or c is None or net not in _egress_networks_of(c):
            return _fail(f"Error response from daemon: container {name} is not connected to network {net}")
        c.setdefault("left", []).append(net)
        state.save()
        return 0
    if args[:1] == ["ls"]:
        filters = [args[i + 1] for i, a in enumerate(args) if a == "--filter" and i + 1 < len(args)]
        for name, net in nets.items():
            if _labels_match(net.get("labels") or {}, filters):
                print(name)
        return 0
    if args[:1] == ["rm"] and len(args) >= 2:
        for name in args[1:]:
            if name not in nets:
                return _fail(f"Error response from daemon: network {name} not found")
            if _egress_members(state, name):
                return _fail(f"Error response from daemon: error while removing network: network {name} has active "
                             "endpoints")
            del nets[name]
            state.save()
            print(name)
        return 0
    return None


def egress_inspect_format(state, args, config):
    if len(args) != 3:
        return _fail(f"fake docker: unsupported inspect arguments {args}", 2)
    template, name = args[1], args[2]
    _run_reap(state)
    c = _egress_container(state, name)
    if c is None:
        print()
        return _fail(f"Error: No such object: {name}")
    running = "true" if _egress_running(c, config) else "false"
    if template == EGRESS_RUNNING:
        print(running)
    elif template == EGRESS_RUNNING_LABEL:
        print(f"{running} {(c.get('labels') or {}).get('tarnkit.upstream', '<no value>')}")
    elif template == EGRESS_RELAY_SIDECAR:
        print((c.get("labels") or {}).get("tarnkit.sidecar", "<no value>"))
    elif template == EGRESS_NETWORKS:
        print("".join(n + " " for n in sorted(_egress_networks_of(c))))
    elif template == TENANT_STATE:
        print(tenant_state_words(c, running == "true"))
    elif template == "{{.Created}}":
        # A row may say when it was made; one that does not was made just now.
        print(c.get("created") or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    else:
        return _fail(f"fake docker: unsupported inspect template {template}", 2)
    return 0


def egress_logs(state, args, config):
    if len(args) != 3 or args[:2] != ["--tail", "5"]:
        return _fail(f"fake docker: unsupported logs arguments {args}", 2)
    c = _egress_container(state, args[2])
    if c is None:
        return _fail(f"Error: No such container: {args[2]}")
    if config.get("sidecar-exit") and _egress_is_sidecar(c):
        print(EGRESS_NGINX_EMERG)
    return 0

def egress_exec(state, args, config):
    if len(args) < 2:
        return _fail(f"fake docker: unsupported exec arguments {args}", 2)
    c = _egress_container(state, args[0])
    if c is None:
        return _fail(f"Error response from daemon: no container with name or ID \"{args[0]}\" found: no such container")
    if not _egress_running(c, config):
        return _fail("Error response from daemon: can only create exec sessions on running containers: container "
                     "state improper")
    cmd = args[1:]
    if cmd[0] == "nslookup":
        if config.get("leaky-dns"):
            print(f"Server:\t\t10.89.0.1\nAddress:\t10.89.0.1:53\n\n** server can't find {cmd[-1]}: NXDOMAIN")
            return 1
        print(";; connection timed out; no servers could be reached")
        sys.stderr.write("nslookup: write to '127.0.0.1': Connection refused\n")
        return 1
    if cmd[:2] == ["sh", "-c"] and len(cmd) > 4 and cmd[3] == "probe":
        for _ in cmd[5:]:
            print(1)  # nc: Network is unreachable
        return 0
    if cmd[0] == "wget":
        if config.get("route-down"):
            sys.stderr.write("wget: can't connect to remote host (127.0.0.1): Connection refused\n")
            return 1
        sys.stderr.write("Connecting to 127.0.0.1:8080 (127.0.0.1:8080)\n  HTTP/1.1 200 OK\n")
        return 0
    return _fail(f"OCI runtime exec failed: exec: \"{cmd[0]}\": executable file not found in $PATH", 127)

# --- end of egress ---


# --- tenant homes: stop, the tenant inspect templates, network inspect --format ---
# Switches: `icc-ignored` `network create -o` keeps no option (as podman, which accepts
# enable_icc=false and ignores it); `podman-words` also words a missing container as podman does.

TENANT_STATE = "{{.State.Running}} {{.State.Pid}} {{.State.Status}}"


def tenant_state_words(c, running):
    pid = (c.get("pid") or c.get("shown_pid") or 0) if running else 0
    status = "running" if running else ("exited" if c.get("started") else "created")
    return f"{'true' if running else 'false'} {pid} {status}"


def tenant_stop(state, args, config):
    if len(args) != 3 or args[0] != "--time" or not args[1].isdigit():
        return _fail(f"fake docker: unsupported stop arguments {args}", 2)
    name = args[2]
    c = _egress_container(state, name)
    if c is None:
        if config.get("podman-words"):
            return _fail(f'Error response from daemon: no container with name or ID "{name}" found: no such container')
        return _fail(f"Error response from daemon: No such container: {name}")
    _run_stop(c)
    c["forever"] = False
    c["pid"] = None
    state.save()
    print(name)
    return 0


def tenant_network_inspect_format(state, args):
    if len(args) != 2:
        return _fail(f"fake docker: unsupported network inspect arguments {args}", 2)
    template, name = args
    net = state.data.get("networks", {}).get(name)
    if net is None:
        print()
        return _fail(f"Error response from daemon: network {name} not found")
    if template == "{{.Name}}":
        print(name)
    elif template == EGRESS_MEMBERS:
        print("".join(c["name"] + " " for c in _egress_members(state, name)))
    elif template == "{{json .Options}}":
        print(json.dumps(net.get("options") or {}))
    else:
        return _fail(f"fake docker: unsupported network inspect template {template}", 2)
    return 0

# --- end of tenant homes ---


def main():
    argv = sys.argv[1:]
    log = os.environ.get("FAKE_DOCKER_LOG")
    if log:
        with open(log, "a") as f:
            entry = {"argv": argv, "DOCKER_HOST": os.environ.get("DOCKER_HOST"), "pid": os.getpid()}
            if argv[:1] == ["run"] and _run_parse(argv[1:])[0]:
                entry["env"] = _run_env(_run_parse(argv[1:])[0])
            f.write(json.dumps(entry) + "\n")
    config = _config()
    if config.get("hang"):
        while True:
            time.sleep(3600)
    if config.get("daemon-down"):
        return _fail(DAEMON_DOWN)
    if isinstance(config.get("hold"), str) and " ".join(argv).startswith(config["hold"]):
        _hold()
    verb, rest = (argv[0], argv[1:]) if argv else ("", [])
    state = State()
    if verb == "version":
        return version(state, rest)
    if verb == "info" and config.get("info-down"):
        return _fail(DAEMON_DOWN)
    if verb == "info" and rest == ["--format", "{{json .}}"]:
        print(json.dumps({"DockerRootDir": state.data.get("root", "/var/lib/fake-docker"), "Driver": "overlay"}))
        return 0
    if verb == "image":
        return image(state, rest, config)
    if verb == "pull":
        return pull(state, rest, config)
    if verb == "rm":
        return rm(state, rest)
    if verb == "ps":
        return ps(state, rest)
    if verb == "run":
        return run(state, rest, config)
    if verb == "inspect" and rest[:1] in (["-f"], ["--format"]):
        return egress_inspect_format(state, rest, config)
    if verb == "inspect":
        return inspect(state, rest, config)
    if verb == "network" and rest[:1] != ["inspect"]:
        code = egress_network(state, rest, config)
        if code is not None:
            return code
    if verb == "network":
        return network(state, rest, config)
    if verb == "logs":
        return egress_logs(state, rest, config)
    if verb == "exec":
        return egress_exec(state, rest, config)
    if verb == "stop":
        return tenant_stop(state, rest, config)
    return _fail(f"fake docker: unsupported verb {argv}", 2)


def install(bin_dir):
    """Makes `docker` in `bin_dir` run this stand-in; put `bin_dir` first on PATH."""
    os.makedirs(bin_dir, exist_ok=True)
    link = os.path.join(bin_dir, "docker")
    if not os.path.lexists(link):
        os.symlink(os.path.abspath(__file__), link)
    return str(bin_dir)


def setup(folder, containers=(), images=(), config=None, networks=None):
    """A fake runtime for one test in `folder`: containers (names, or dicts with "labels"), images and
    networks ({name: {"internal": bool}}) to start with. Returns the environment to give tarn (PATH
    first, the three files) and the paths."""
    folder = str(folder)
    bin_dir = install(os.path.join(folder, "fake-docker-bin"))
    state = os.path.join(folder, "fake-docker-state.json")
    rows = [c if isinstance(c, dict) else {"name": c, "image": "i", "labels": {}} for c in containers]
    with open(state, "w") as f:
        json.dump({"containers": rows, "images": list(images), "networks": dict(networks or {})}, f)
    conf = os.path.join(folder, "fake-docker-config.json")
    with open(conf, "w") as f:
        json.dump(config or {}, f)
    env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "FAKE_DOCKER_STATE": state,
           "FAKE_DOCKER_LOG": os.path.join(folder, "fake-docker-log.jsonl"), "FAKE_DOCKER_CONFIG": conf}
    return env


def _edit(env, edit):
    """Runs `edit` on the state of the fake runtime `env` under its lock, then saves it."""
    state = os.environ.get("FAKE_DOCKER_STATE")
    os.environ["FAKE_DOCKER_STATE"] = env["FAKE_DOCKER_STATE"]
    try:
        s = State()
        edit(s.data)
        s.save()
        s.lock.close()
    finally:
        if state is None:
            del os.environ["FAKE_DOCKER_STATE"]
        else:
            os.environ["FAKE_DOCKER_STATE"] = state


def add_container(env, name, image="i", labels=None, networks=None):
    """Puts a container in the fake's state, as if something had started it (on `networks` too)."""
    _edit(env, lambda data: data["containers"].append({"name": name, "image": image, "labels": labels or {},
                                                        "networks": list(networks or [])}))


def change(env, name, **fields):
    """Sets fields of the container `name` in the fake's state (`created=` ages it)."""
    _edit(env, lambda data: [c.update(fields) for c in data["containers"] if c["name"] == name])


def switch(env, **switches):
    """Turns switches on or off (names with "_" for "-") for the calls that follow."""
    with open(env["FAKE_DOCKER_CONFIG"]) as f:
        conf = json.load(f)
    conf.update({k.replace("_", "-"): v for k, v in switches.items()})
    with open(env["FAKE_DOCKER_CONFIG"], "w") as f:
        json.dump(conf, f)


def held(env):
    """Whether a call stands at the `hold` switch's step (or stood there and was released)."""
    return os.path.exists(env["FAKE_DOCKER_STATE"] + ".held")


def release(env):
    """Lets the call held by the `hold` switch go on."""
    open(env["FAKE_DOCKER_STATE"] + ".held.release", "w").close()


def journal(env):
    """The journalled calls, oldest first."""
    path = env["FAKE_DOCKER_LOG"]
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


if __name__ == "__main__":
    sys.exit(main())
