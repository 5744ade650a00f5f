"""What the benchmark drivers share: building a Go peer, waiting for a process's ready line,
stopping it, reading its memory, and the testbed's admin API and devices."""

import json
import os
import signal
import subprocess
import urllib.request


def go_build(src, out, tmp):
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOFLAGS="",
               GOCACHE=os.environ.get("GOCACHE") or os.path.join(tmp, "gocache"))
    subprocess.run(["go", "build", "-o", out, "."], cwd=src, env=env, check=True)


def read_line(proc):
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError(f"{proc.args[0]} ended before it was ready")
    return line


def stop(proc):
    """Interrupts `proc` and waits for it; one that does not end within 5 s is killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def status_kib(pid, field):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM, RssAnon...), or NaN."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return float("nan")


def admin(url, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url + path, data=data, method=method)
    with urllib.request.urlopen(req) as r:
        return json.load(r)


def add_device(admin_url, tmp):
    """Enrolls a device with the testbed and writes its certificate, key and CA into `tmp`;
    returns {"id", "cert", "key", "ca"} (the paths)."""
    d = admin(admin_url, "POST", "/admin/devices", {"name": "bench"})
    dev = {"id": d["device_id"], "cert": os.path.join(tmp, "device.crt"),
           "key": os.path.join(tmp, "device.key"), "ca": os.path.join(tmp, "ca.crt")}
    for k, field in (("cert", "cert_pem"), ("key", "key_pem"), ("ca", "ca_pem")):
        with open(dev[k], "w") as f:
            f.write(d[field])
    os.chmod(dev["key"], 0o600)  # corvane warns about a key others can read
    return dev
