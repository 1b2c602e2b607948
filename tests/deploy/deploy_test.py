#!/usr/bin/env python3
"""Checks the deployment files against what the service needs.

No cluster and no init system run here, so the Kubernetes manifests and the
systemd unit are read and held against the facts that matter: where the
service listens, where it finds its model and libraries, who it runs as, how
long it takes to drain. Each check is also run on broken copies of the files,
to show that it catches the fault it is there for.

  python3 tests/deploy/deploy_test.py [--tindrel path/to/tindrel]
"""

import argparse
import copy
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
KUBE_DIR = os.path.join(ROOT, "deploy", "kubernetes")
UNIT = os.path.join(ROOT, "deploy", "systemd", "tindrel.service")
CONTAINERFILE = os.path.join(ROOT, "Containerfile")
HEALTH_PATH = "/api/health"
METRICS_PATH = "/metrics"
DRAIN_SECONDS = 5  # the service's graceful-shutdown deadline
TINDREL = None  # set from the command line


# --- Containerfile ------------------------------------------------------------

def image_facts(text):
    """The user, port and asset directories the runtime stage declares."""
    lines = re.sub(r"\\\n", " ", text).splitlines()
    final = [l.strip() for l in lines]
    # Only the last stage is the image.
    starts = [i for i, l in enumerate(final) if l.upper().startswith("FROM ")]
    final = final[starts[-1]:]
    facts = {"env": {}}
    for line in final:
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        word = word.upper()
        if word == "USER":
            facts["user"] = rest.split(":")[0]
        elif word == "EXPOSE":
            facts["port"] = int(rest.split()[0].split("/")[0])
        elif word == "ENV":
            for item in shlex.split(rest):
                key, _, value = item.partition("=")
                facts["env"][key] = value
    return facts


# --- Kubernetes ---------------------------------------------------------------

def load_kubernetes(directory):
    with open(os.path.join(directory, "kustomization.yaml")) as f:
        kustomization = yaml.safe_load(f)
    docs = []
    for name in kustomization["resources"]:
        with open(os.path.join(directory, name)) as f:
            docs.extend(d for d in yaml.safe_load_all(f) if d)
    return docs


def one(docs, kind):
    found = [d for d in docs if d.get("kind") == kind]
    return found[0] if len(found) == 1 else None


def flag_value(args, name):
    """The value of --name or -name in an argument list (either spelling)."""
    for i, a in enumerate(args):
        for prefix in ("--", "-"):
            if a == prefix + name and i + 1 < len(args):
                return args[i + 1]
            if a.startswith(prefix + name + "="):
                return a.split("=", 1)[1]
    return None


def resolve_port(port, container):
    if isinstance(port, int):
        return port
    for p in container.get("ports", []):
        if p.get("name") == port:
            return p.get("containerPort")
    return None


def whole_cores(quantity):
    """A CPU quantity as a whole number of cores, or None ("500m", "1.5")."""
    text = str(quantity)
    if text.endswith("m"):
        millis = int(text[:-1])
        return millis // 1000 if millis % 1000 == 0 else None
    try:
        value = float(text)
    except ValueError:
        return None
    return int(value) if value.is_integer() else None


# Kubernetes keeps an object's desired state under one key of its own.
DESIRED = "spec"


def desired(obj):
    return obj[DESIRED]


def check_kubernetes(docs, image):
    problems = []
    deployment = one(docs, "Deployment")
    service = one(docs, "Service")
    hpa = one(docs, "HorizontalPodAutoscaler")
    if not deployment or not service or not hpa:
        return ["need exactly one Deployment, Service and HorizontalPodAutoscaler"]

    template = desired(deployment)["template"]
    pod = desired(template)
    labels = template["metadata"].get("labels", {})
    containers = pod.get("containers", [])
    if len(containers) != 1:
        return ["the pod should run one container"]
    c = containers[0]
    args = c.get("args", [])
    env = {e["name"]: e for e in c.get("env", [])}

    # Where it listens.
    listen = flag_value(args, "listen")
    listen_port = int(listen.rsplit(":", 1)[1]) if listen and ":" in listen else None
    if args[:1] != ["serve"] or listen_port is None:
        problems.append("the container should run serve --listen host:port")
    if listen_port != image["port"]:
        problems.append(f"listens on {listen_port}, the image exposes {image['port']}")
    declared = [p.get("containerPort") for p in c.get("ports", [])]
    if listen_port not in declared:
        problems.append(f"port {listen_port} is not a declared container port")

    # Probes: the health route on the listening port; a startup probe for
    # model loading.
    for kind in ("startupProbe", "readinessProbe", "livenessProbe"):
        probe = c.get(kind)
        if not probe or "httpGet" not in probe:
            problems.append(f"{kind} missing or not an HTTP probe")
            continue
        get = probe["httpGet"]
        if get.get("path") != HEALTH_PATH:
            problems.append(f"{kind} probes {get.get('path')}, not {HEALTH_PATH}")
        if resolve_port(get.get("port"), c) != listen_port:
            problems.append(f"{kind} probes port {get.get('port')}, the service listens on {listen_port}")

    # Scrape annotations: the metrics route on the listening port.
    notes = template["metadata"].get("annotations", {})
    if notes.get("prometheus.io/scrape") != "true":
        problems.append("the pod is not annotated for scraping")
    if notes.get("prometheus.io/path") != METRICS_PATH:
        problems.append(f"scrape path {notes.get('prometheus.io/path')}, not {METRICS_PATH}")
    if str(notes.get("prometheus.io/port")) != str(listen_port):
        problems.append(f"scrape port {notes.get('prometheus.io/port')}, the service listens on {listen_port}")

    # Threads equal the CPU request, in whole cores.
    requests = c.get("resources", {}).get("requests", {})
    limits = c.get("resources", {}).get("limits", {})
    cores = whole_cores(requests.get("cpu", "")) if "cpu" in requests else None
    threads = flag_value(args, "threads")
    if cores is None or cores < 1:
        problems.append(f"CPU request {requests.get('cpu')!r} is not a whole number of cores")
    elif threads is None or not threads.isdigit() or int(threads) != cores:
        problems.append(f"--threads {threads} differs from the CPU request of {cores} cores")
    if "cpu" in limits and cores is not None:
        limit = whole_cores(limits["cpu"])
        if limit is None or limit < cores:
            problems.append(f"CPU limit {limits['cpu']!r} below the request")

    # Shutdown: the grace period covers the pre-stop pause and the drain.
    pause = 0
    pre_stop = c.get("lifecycle", {}).get("preStop", {}).get("exec", {}).get("command", [])
    if pre_stop[:1] == ["sleep"] and len(pre_stop) == 2:
        pause = float(pre_stop[1])
    grace = pod.get("terminationGracePeriodSeconds", 30)
    if grace <= pause + DRAIN_SECONDS:
        problems.append(f"grace period {grace} s does not cover {pause:g} s pause + {DRAIN_SECONDS} s drain")

    # Non-root, read-only root, no privilege gain.
    pod_sc = pod.get("securityContext", {})
    sc = c.get("securityContext", {})
    merged = {**pod_sc, **sc}
    if merged.get("runAsNonRoot") is not True:
        problems.append("runAsNonRoot is not set")
    if str(merged.get("runAsUser", image["user"])) in ("0", "root"):
        problems.append("runs as root")
    if sc.get("readOnlyRootFilesystem") is not True:
        problems.append("root filesystem is not read-only")
    if sc.get("allowPrivilegeEscalation") is not False:
        problems.append("privilege escalation is allowed")

    # Keys from a Secret, never written into the manifest.
    keys = env.get("SPEAKER_API_KEYS", {})
    if "secretKeyRef" not in keys.get("valueFrom", {}) or "value" in keys:
        problems.append("SPEAKER_API_KEYS should come from a Secret")

    # Model and runtime from read-only volumes at the directories the service reads.
    mounts = {m["mountPath"]: m for m in c.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    for var in ("SPEAKER_MODEL_DIR", "SPEAKER_RUNTIME_DIR"):
        path = env.get(var, {}).get("value", image["env"].get(var))
        m = mounts.get(path)
        if not m:
            problems.append(f"nothing mounted at {var}={path}")
            continue
        claim = volumes.get(m["name"], {}).get("persistentVolumeClaim", {})
        if m.get("readOnly") is not True and claim.get("readOnly") is not True:
            problems.append(f"{var} mount is writable")

    # The Service reaches the pods on the listening port.
    selector = desired(service).get("selector")
    if not selector or selector != {k: labels.get(k) for k in selector}:
        problems.append("the Service selector does not match the pod labels")
    for p in desired(service).get("ports", []):
        if resolve_port(p.get("targetPort", p.get("port")), c) != listen_port:
            problems.append(f"the Service targets port {p.get('targetPort')}, not {listen_port}")

    # The autoscaler scales this Deployment on CPU.
    scaling = desired(hpa)
    target = scaling.get("scaleTargetRef", {})
    if target.get("kind") != "Deployment" or target.get("name") != deployment["metadata"]["name"]:
        problems.append("the autoscaler does not target the Deployment")
    if not any(m.get("resource", {}).get("name") == "cpu" for m in scaling.get("metrics", [])):
        problems.append("the autoscaler does not scale on CPU")
    if not 1 <= scaling.get("minReplicas", 1) <= scaling.get("maxReplicas", 0):
        problems.append("replica bounds are inconsistent")
    return problems


# --- systemd ------------------------------------------------------------------

def parse_unit(text):
    sections, current = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def check_unit(text):
    problems = []
    service = parse_unit(text).get("Service", {})

    def last(key):
        values = service.get(key)
        return values[-1] if values else None

    exec_start = shlex.split(last("ExecStart") or "")
    if exec_start[1:2] != ["serve"] or flag_value(exec_start, "listen") is None:
        problems.append("ExecStart should run serve --listen (hosted mode)")
    if flag_value(exec_start, "local") is not None or "--local" in exec_start:
        problems.append("ExecStart runs local mode")
    if not last("EnvironmentFile"):
        problems.append("keys should come from an EnvironmentFile")
    if any("SPEAKER_API_KEYS" in v for v in service.get("Environment", [])):
        problems.append("keys written into the unit")
    for key, want in (("DynamicUser", "yes"), ("ProtectSystem", "strict"),
                      ("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"),
                      ("Restart", "on-failure"), ("KillSignal", "SIGTERM")):
        if last(key) != want:
            problems.append(f"{key}={last(key)}, want {want}")
    families = (last("RestrictAddressFamilies") or "").split()
    if not families or families[0].startswith("~") or not {"AF_INET", "AF_INET6"} <= set(families):
        problems.append("RestrictAddressFamilies should allow only what serving needs")
    stop = last("TimeoutStopSec") or "90"
    if not stop.isdigit() or int(stop) <= DRAIN_SECONDS:
        problems.append(f"TimeoutStopSec={stop} does not cover the {DRAIN_SECONDS} s drain")
    return problems


def verify_unit(text, binary):
    """systemd-analyze verify on the unit, with ExecStart pointing at binary."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tindrel.service")
        with open(path, "w") as f:
            f.write(text.replace("/usr/local/bin/tindrel", binary))
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", path],
                           capture_output=True, text=True)
        out = (r.stdout + r.stderr).replace(path, "tindrel.service").strip()
        return r.returncode, out


# --- tests --------------------------------------------------------------------

def deployment_of(docs):
    return desired(desired(one(docs, "Deployment"))["template"])


def container_of(docs):
    return deployment_of(docs)["containers"][0]


def set_arg(docs, name, value):
    args = container_of(docs)["args"]
    args[args.index("--" + name) + 1] = value


def annotations(docs):
    return desired(one(docs, "Deployment"))["template"]["metadata"]["annotations"]


def probe(kind):
    return lambda d: container_of(d)[kind]["httpGet"]


KUBE_FAULTS = [
    # (what, change, text the report must contain)
    ("threads differ from cores", lambda d: set_arg(d, "threads", "4"), "--threads 4"),
    ("fractional CPU request",
     lambda d: container_of(d)["resources"]["requests"].update(cpu="1500m"), "whole number of cores"),
    ("readiness probe path", lambda d: probe("readinessProbe")(d).update(path="/healthz"), "readinessProbe probes /healthz"),
    ("liveness probe port", lambda d: probe("livenessProbe")(d).update(port=9090), "livenessProbe probes port 9090"),
    ("no startup probe", lambda d: container_of(d).pop("startupProbe"), "startupProbe missing"),
    ("listen port", lambda d: set_arg(d, "listen", ":9000"), "listens on 9000"),
    ("grace period at the drain", lambda d: deployment_of(d).update(terminationGracePeriodSeconds=5), "grace period 5 s"),
    ("root user", lambda d: deployment_of(d)["securityContext"].update(runAsNonRoot=False, runAsUser=0), "runAsNonRoot"),
    ("writable root", lambda d: container_of(d)["securityContext"].pop("readOnlyRootFilesystem"), "not read-only"),
    ("keys in the manifest",
     lambda d: container_of(d)["env"].__setitem__(0, {"name": "SPEAKER_API_KEYS", "value": "k"}), "from a Secret"),
    ("writable model volume",
     lambda d: [m.pop("readOnly") for m in container_of(d)["volumeMounts"]]
     + [v["persistentVolumeClaim"].pop("readOnly") for v in deployment_of(d)["volumes"]], "mount is writable"),
    ("scrape path", lambda d: annotations(d).update({"prometheus.io/path": "/stats"}), "scrape path /stats"),
    ("scrape port", lambda d: annotations(d).update({"prometheus.io/port": "9090"}), "scrape port 9090"),
    ("no scrape", lambda d: annotations(d).pop("prometheus.io/scrape"), "not annotated for scraping"),
    ("service target port", lambda d: desired(one(d, "Service"))["ports"][0].update(targetPort=8081), "targets port 8081"),
    ("service selector", lambda d: desired(one(d, "Service")).update(selector={"app": "other"}), "selector"),
    ("autoscaler target",
     lambda d: desired(one(d, "HorizontalPodAutoscaler"))["scaleTargetRef"].update(name="x"), "does not target"),
]

UNIT_FAULTS = [
    ("local mode", ("--listen :8080", "--local"), "hosted mode"),
    ("static user", ("DynamicUser=yes", "DynamicUser=no"), "DynamicUser=no"),
    ("writable system", ("ProtectSystem=strict", "ProtectSystem=full"), "ProtectSystem=full"),
    ("no restart", ("Restart=on-failure", "Restart=no"), "Restart=no"),
    ("stop time under the drain", ("TimeoutStopSec=15", "TimeoutStopSec=3"), "TimeoutStopSec=3"),
    ("any address family", ("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                            "RestrictAddressFamilies=~AF_PACKET"), "RestrictAddressFamilies"),
    ("keys in the unit", ("Environment=SPEAKER_MODEL_DIR",
                          "Environment=SPEAKER_API_KEYS=k\nEnvironment=SPEAKER_MODEL_DIR"), "keys written"),
]


class KubernetesTest(unittest.TestCase):
    def setUp(self):
        with open(CONTAINERFILE) as f:
            self.image = image_facts(f.read())
        self.docs = load_kubernetes(KUBE_DIR)

    def test_image_facts(self):
        self.assertEqual(self.image["port"], 8080)
        self.assertNotIn(self.image["user"], ("", "0", "root"))
        self.assertIn("SPEAKER_MODEL_DIR", self.image["env"])

    def test_manifests_hold(self):
        self.assertEqual(check_kubernetes(self.docs, self.image), [])

    def test_each_fault_is_caught(self):
        for what, change, expected in KUBE_FAULTS:
            with self.subTest(what):
                docs = copy.deepcopy(self.docs)
                change(docs)
                problems = check_kubernetes(docs, self.image)
                self.assertTrue(any(expected in p for p in problems), problems)


class SystemdTest(unittest.TestCase):
    def setUp(self):
        with open(UNIT) as f:
            self.text = f.read()

    def test_unit_holds(self):
        self.assertEqual(check_unit(self.text), [])

    def test_each_fault_is_caught(self):
        for what, (old, new), expected in UNIT_FAULTS:
            with self.subTest(what):
                self.assertIn(old, self.text)
                problems = check_unit(self.text.replace(old, new))
                self.assertTrue(any(expected in p for p in problems), problems)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd is not installed")
    def test_systemd_accepts_unit(self):
        binary = TINDREL or shutil.which("true")
        status, out = verify_unit(self.text, binary)
        self.assertEqual((status, out), (0, ""))
        # A directive systemd does not know is reported, not ignored here.
        status, out = verify_unit(self.text.replace("PrivateTmp=yes", "PrivateTmp=yes\nPrivateTemp=yes"), binary)
        self.assertIn("PrivateTemp", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tindrel", help="the built program, for systemd-analyze verify")
    options, rest = parser.parse_known_args()
    TINDREL = options.tindrel and os.path.abspath(options.tindrel)
    unittest.main(argv=[sys.argv[0]] + rest)
