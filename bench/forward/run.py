#!/usr/bin/env python3
"""Forwarding throughput, CPU and memory of `corvane forward`, beside its peers in the same run.

Every forwarder carries the same traffic to the same sandbox service:

  corvane   `corvane forward` through the testbed broker (TLS, yamux)
  go-yamux  bench/forward/goclient: the same path on the reference yamux library
  ssh -L    OpenSSH port forwarding through a local sshd (only when sshd is installed)
  loopback TCP   the floor: `load relay`, a forwarder that only moves bytes between two
                 loopback connections (no encryption, no framing)

Besides, the floors a forwarder's CPU per GiB is measured against: memcpy of a large buffer
and AES-128-GCM on one core (`openssl speed`); a forwarder that encrypts or decrypts every
byte once cannot cost less than the loopback relay plus AES-GCM.

Scenarios (sizes in all, split evenly over the connections):

  down-1   one connection, sandbox to laptop, 1 GiB
  up-1     one connection, laptop to sandbox, 1 GiB
  down-8   eight connections at once, 1 GiB
  up-8     eight connections at once, laptop to sandbox, 1 GiB
  rtt      1-byte round trips on one connection while a bulk download runs on another:
           one bulk transfer must not starve an interactive connection

Rounds are interleaved (each round runs every forwarder once) and medians are reported,
because the machine is shared and noisy. CPU is the forwarder process's user+system time per
GiB moved, and beside it the broker's (for the two forwarders that go through it) and the
machine's busy cores over the transfer: every process of the path shares this machine, so when
the busy cores reach its count, the path's CPU, not the forwarder's, bounds the throughput.
Idle RSS is the forwarder's VmRSS once started, before any traffic, and peak RSS its VmHWM at
the end.

    bench/forward/run.py [--build build/forward-rel] [--rounds 3] [--bytes 1073741824]
                         [--testbed path/to/corvane-testbed] [--json]

With --json it prints one JSON line per measurement instead of the table (bench/run takes
those). GOCACHE, when set, keeps the Go builds between runs.

The build directory needs the targets corvane and corvane_testbed (or give --testbed). Go tools are built in
GOPATH mode from the packaged yamux source (nothing is downloaded).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from processes import go_build, read_line, admin, add_device, status_kib, stop  # noqa: E402
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def peak_rss_mib(pid):
    return status_kib(pid, "VmHWM") / 1024


def busy_jiffies():
    """Non-idle time of the whole machine so far (all CPUs), from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v[:8]) - v[3] - v[4]  # everything up to steal, less idle and iowait


class Forwarder:
    def __init__(self, name, proc, port, far=None):
        # far: the process at the other end of the tunnel (the broker), when it is one of ours
        self.name, self.proc, self.port, self.far = name, proc, port, far


def start_corvane(binary, cfg_path, sandbox_port, broker):
    env = dict(os.environ, CORVANE_CONFIG=cfg_path)
    p = subprocess.Popen([binary, "forward", f"sb:{sandbox_port}", "--local", "0"], env=env,
                         stdout=subprocess.PIPE, text=True)
    banner = read_line(p)
    port = int(banner.split("tcp://localhost:")[1].split()[0])
    read_line(p)  # press Ctrl+C to stop
    return Forwarder("corvane", p, port, broker)


def start_goclient(binary, info, dev, sandbox_port, broker):
    p = subprocess.Popen([binary, "-broker", info["broker_url"], "-cert", dev["cert"], "-key",
                          dev["key"], "-ca", dev["ca"], "-device", dev["id"], "-target",
                          f"sb:{sandbox_port}"], stdout=subprocess.PIPE, text=True)
    port = int(read_line(p).split()[1])
    return Forwarder("go-yamux", p, port, broker)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_ssh(tmp, service_port):
    """ssh -L through an sshd of our own on a free loopback port; None when not installed."""
    sshd = shutil.which("sshd") or ("/usr/sbin/sshd" if os.path.exists("/usr/sbin/sshd") else None)
    if not sshd or not shutil.which("ssh"):
        return None, None
    d = os.path.join(tmp, "ssh")
    os.makedirs(d, mode=0o700)
    hostkey, userkey = os.path.join(d, "host"), os.path.join(d, "user")
    for k in (hostkey, userkey):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
    auth = os.path.join(d, "authorized_keys")
    shutil.copy(userkey + ".pub", auth)
    os.chmod(auth, 0o600)
    sport = free_port()
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write(f"ListenAddress 127.0.0.1\nPort {sport}\nHostKey {hostkey}\n"
                f"AuthorizedKeysFile {auth}\nPasswordAuthentication no\nUsePAM no\n"
                f"StrictModes no\nAllowTcpForwarding yes\nPidFile {d}/sshd.pid\n")
    os.makedirs("/run/sshd", exist_ok=True)
    daemon = subprocess.Popen([sshd, "-D", "-e", "-f", conf], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    lport = free_port()
    p = subprocess.Popen(["ssh", "-N", "-i", userkey, "-p", str(sport), "-o",
                          "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={d}/known",
                          "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-L",
                          f"127.0.0.1:{lport}:127.0.0.1:{service_port}",
                          f"{os.environ.get('USER', 'root')}@127.0.0.1"])
    for _ in range(50):
        try:
            import socket
            socket.create_connection(("127.0.0.1", lport), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    return Forwarder("ssh -L", p, lport), daemon


def start_relay(load, service_port):
    p = subprocess.Popen([load, "relay", "-port", str(service_port)], stdout=subprocess.PIPE,
                         text=True)
    port = int(read_line(p).split()[1])
    return Forwarder("loopback TCP", p, port)


def memcpy_s_per_gib(mib=64, passes=16):
    """CPU seconds to copy a GiB between two buffers far larger than the caches."""
    import ctypes
    n = mib << 20
    a, b = ctypes.create_string_buffer(n), ctypes.create_string_buffer(n)
    ctypes.memmove(a, b, n)  # touch every page first
    t = time.process_time()
    for _ in range(passes):
        ctypes.memmove(a, b, n)
    return (time.process_time() - t) / (passes * n / GIB)


def aes_gcm_s_per_gib():
    """CPU seconds per GiB of AES-128-GCM on one core in 16 KiB pieces (a TLS record)."""
    out = subprocess.run(["openssl", "speed", "-mr", "-seconds", "1", "-bytes", "16384", "-evp",
                          "aes-128-gcm"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("+F:"):  # +F:<n>:<cipher>:<bytes per CPU second>
            return GIB / float(line.split(":")[3])
    raise RuntimeError("openssl speed printed no result")


def run_load(load, fwd, mode, total, conns):
    """MiB/s, the forwarder's CPU s/GiB, the broker's CPU s/GiB (None without one) and how
    many of the machine's cores were busy on average: with every process of the path on this
    machine, a forwarder's throughput is bounded by the cores the whole path leaves it."""
    before, t0, j0 = cpu_seconds(fwd.proc.pid), time.monotonic(), busy_jiffies()
    far0 = cpu_seconds(fwd.far.pid) if fwd.far else 0.0
    out = subprocess.run([load, "run", "-port", str(fwd.port), "-mode", mode, "-bytes",
                          str(total), "-conns", str(conns)], capture_output=True, text=True,
                         check=True).stdout
    cpu = cpu_seconds(fwd.proc.pid) - before
    far = cpu_seconds(fwd.far.pid) - far0 if fwd.far else None
    busy = (busy_jiffies() - j0) / CLK_TCK / (time.monotonic() - t0)
    r = json.loads(out)
    if r["errors"]:
        raise RuntimeError(f"{fwd.name} {mode}x{conns}: {r['errors']} failed connections")
    gib = r["bytes"] / GIB
    return r["mib_per_s"], cpu / gib, None if far is None else far / gib, busy


def run_rtt(load, fwd):
    out = subprocess.run([load, "rtt", "-port", str(fwd.port), "-count", "300", "-bulk"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "forward-rel"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bytes", type=int, default=GIB)
    ap.add_argument("--testbed", help="corvane-testbed binary (default: the build's own)")
    ap.add_argument("--json", action="store_true", help="one JSON line per measurement")
    args = ap.parse_args()

    corvane = os.path.join(args.build, "src", "cli", "corvane")
    testbed = args.testbed or os.path.join(args.build, "testbed", "corvane-testbed")
    tmp = tempfile.mkdtemp(prefix="forward-bench-")
    procs = []
    try:
        load, goclient = os.path.join(tmp, "load"), os.path.join(tmp, "goclient")
        go_build(os.path.join(HERE, "load"), load, tmp)
        go_build(os.path.join(HERE, "goclient"), goclient, tmp)

        tb = subprocess.Popen([testbed, "-state-dir", os.path.join(tmp, "tb")],
                              stdout=subprocess.PIPE, text=True)
        procs.append(tb)
        info = json.loads(read_line(tb))
        dev = add_device(info["admin_url"], tmp)
        cfg = os.path.join(tmp, "corvane.json")
        with open(cfg, "w") as f:
            json.dump({"app_url": "", "broker_url": info["broker_url"], "device_id": dev["id"],
                       "cluster": "dev", "device_cert_path": dev["cert"],
                       "device_key_path": dev["key"], "ca_cert_path": dev["ca"]}, f)

        svc = subprocess.Popen([load, "serve"], stdout=subprocess.PIPE, text=True)
        procs.append(svc)
        svc_port = int(read_line(svc).split()[1])
        admin(info["admin_url"], "PUT", "/admin/ports",
              {"sandbox": "sb", "port": 5000, "target": f"127.0.0.1:{svc_port}"})

        fwds = [start_corvane(corvane, cfg, 5000, tb),
                start_goclient(goclient, info, dev, 5000, tb)]
        procs += [f.proc for f in fwds]
        relay = start_relay(load, svc_port)
        fwds.append(relay)
        procs.append(relay.proc)
        ssh, sshd = start_ssh(tmp, svc_port)
        if ssh:
            fwds.append(ssh)
            procs += [ssh.proc, sshd]
        else:
            print("(no sshd installed: ssh -L left out)", file=sys.stderr)

        time.sleep(0.3)
        idle = {f.name: status_kib(f.proc.pid, "VmRSS") for f in fwds}

        def emit(**record):
            if args.json:
                print(json.dumps(record), flush=True)

        scenarios = [("down-1", "down", 1), ("up-1", "up", 1), ("down-8", "down", 8),
                     ("up-8", "up", 8)]
        res = {(f.name, s[0]): [] for f in fwds for s in scenarios}
        rtts = {f.name: [] for f in fwds}
        floors = {"memcpy": [], "aes_gcm": []}
        for rnd in range(args.rounds):
            floors["memcpy"].append(memcpy_s_per_gib())
            floors["aes_gcm"].append(aes_gcm_s_per_gib())
            emit(kind="floor", round=rnd + 1, memcpy_s_per_gib=floors["memcpy"][-1],
                 aes_gcm_s_per_gib=floors["aes_gcm"][-1])
            for name, mode, conns in scenarios:
                for f in fwds:
                    r = run_load(load, f, mode, args.bytes, conns)
                    res[(f.name, name)].append(r)
                    emit(kind="load", scenario=name, round=rnd + 1, forwarder=f.name,
                         bytes=args.bytes, mib_per_s=r[0], cpu_s_per_gib=r[1],
                         broker_cpu_s_per_gib=r[2], busy_cores=r[3])
            for f in fwds:
                rtt = run_rtt(load, f)
                rtts[f.name].append(rtt)
                emit(kind="rtt", round=rnd + 1, forwarder=f.name, p50_ms=rtt["p50_ms"],
                     p99_ms=rtt["p99_ms"])
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)

        if args.json:
            for f in fwds:
                emit(kind="rss", forwarder=f.name, idle_rss_kb=idle[f.name],
                     peak_rss_kb=status_kib(f.proc.pid, "VmHWM"))
            return

        print(f"forwarding {args.bytes / GIB:g} GiB per scenario, median of {args.rounds} "
              f"interleaved rounds ({os.cpu_count()} CPUs, broker and service on this machine)")
        print(f"{'scenario':10} {'forwarder':12} {'MiB/s':>8} {'CPU s/GiB':>10} "
              f"{'broker s/GiB':>12} {'busy cores':>10}")
        for name, _, _ in scenarios:
            for f in fwds:
                rs = res[(f.name, name)]
                broker = [r[2] for r in rs if r[2] is not None]
                broker = f"{statistics.median(broker):12.2f}" if broker else f"{'—':>12}"
                print(f"{name:10} {f.name:12} {statistics.median(r[0] for r in rs):8.0f} "
                      f"{statistics.median(r[1] for r in rs):10.2f} {broker} "
                      f"{statistics.median(r[3] for r in rs):10.2f}")
        print(f"\nfloors, CPU s/GiB: memcpy {statistics.median(floors['memcpy']):.3f}, "
              f"AES-128-GCM one core {statistics.median(floors['aes_gcm']):.3f}")
        print(f"\n{'rtt under bulk':14} {'forwarder':10} {'p50 ms':>7} {'p99 ms':>7}")
        for f in fwds:
            p50 = statistics.median(r["p50_ms"] for r in rtts[f.name])
            p99 = statistics.median(r["p99_ms"] for r in rtts[f.name])
            print(f"{'':14} {f.name:10} {p50:7.2f} {p99:7.2f}")
        print(f"\n{'idle RSS':14} " + "  ".join(
            f"{f.name} {idle[f.name] / 1024:.1f} MiB" for f in fwds))
        print(f"{'peak RSS':14} " + "  ".join(
            f"{f.name} {peak_rss_mib(f.proc.pid):.1f} MiB" for f in fwds))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
