# The Python kernel of a code context. Requests arrive on stdin, one JSON object per line:
# {"code": "...", "timeout": seconds}. Events go out on the original stdout, one JSON object
# per line: {"event": name, "data": payload}; the runtime turns them into an event stream.
# The user's prints, and output of subprocesses, travel as stream events as they happen.
import ast
import base64
import builtins
import io
import json
import os
import signal
import sys
import threading
import traceback

_events = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8", errors="replace")
_requests = os.fdopen(os.dup(0), "r", encoding="utf-8")
_lock = threading.Lock()
_MAX_STREAM = 4 << 20
_state = {"streamed": 0, "dropped": 0}


def _emit(name, data):
    with _lock:
        _events.write(json.dumps({"event": name, "data": data}) + "\n")
        _events.flush()


def _stream(name, text):
    if not text:
        return
    if _state["streamed"] + len(text) > _MAX_STREAM:
        _state["dropped"] += 1
        return
    _state["streamed"] += len(text)
    _emit("stream", {"name": name, "text": text})


class _Writer(io.TextIOBase):
    def __init__(self, name):
        self.name = name

    def writable(self):
        return True

    def write(self, s):
        _stream(self.name, str(s))
        return len(s)

    def flush(self):
        pass


# Output written to the file descriptors themselves (subprocesses, C code) is read from
# pipes and streamed too.
_SYNC = b"\x1e__corvane_sync__\x1e"
_synced = {1: threading.Event(), 2: threading.Event()}


def _pump(fd, name, synced):
    with os.fdopen(fd, "rb", buffering=0) as f:
        pending = b""
        while True:
            chunk = f.read(65536)
            if not chunk:
                return
            pending += chunk
            while _SYNC in pending:
                before, pending = pending.split(_SYNC, 1)
                _stream(name, before.decode("utf-8", "replace"))
                synced.set()
            # Keep a possible start of the marker back; stream the rest now.
            keep = 0
            for k in range(min(len(_SYNC) - 1, len(pending)), 0, -1):
                if _SYNC.startswith(pending[-k:]):
                    keep = k
                    break
            out, pending = pending[:len(pending) - keep], pending[len(pending) - keep:]
            _stream(name, out.decode("utf-8", "replace"))


def _sync_fds():
    """Wait until what was written to fd 1 and 2 so far has been streamed."""
    for fd, ev in _synced.items():
        ev.clear()
        try:
            os.write(fd, _SYNC)
        except OSError:
            continue
        ev.wait(1.0)


for _fd, _name in ((1, "stdout"), (2, "stderr")):
    _r, _w = os.pipe()
    os.dup2(_w, _fd)
    os.close(_w)
    threading.Thread(target=_pump, args=(_r, _name, _synced[_fd]), daemon=True).start()
_devnull = os.open(os.devnull, os.O_RDONLY)
os.dup2(_devnull, 0)
sys.stdout = _Writer("stdout")
sys.stderr = _Writer("stderr")


def _bundle(obj):
    """The MIME bundle of a value, the way a notebook shows it."""
    data = {}
    try:
        import matplotlib.figure

        if isinstance(obj, matplotlib.figure.Figure):
            buf = io.BytesIO()
            obj.savefig(buf, format="png", bbox_inches="tight")
            data["image/png"] = base64.b64encode(buf.getvalue()).decode("ascii")
    except Exception:
        pass
    for method, mime in (("_repr_png_", "image/png"), ("_repr_jpeg_", "image/jpeg"),
                         ("_repr_html_", "text/html"), ("_repr_markdown_", "text/markdown"),
                         ("_repr_svg_", "image/svg+xml"), ("_repr_json_", "application/json")):
        fn = getattr(obj, method, None)
        if fn is None or mime in data:
            continue
        try:
            value = fn()
        except Exception:
            continue
        if value is None:
            continue
        if isinstance(value, bytes):
            value = base64.b64encode(value).decode("ascii")
        data[mime] = value
    try:
        data["text/plain"] = repr(obj)
    except Exception as e:
        data["text/plain"] = "<unrepresentable: %s>" % e
    return data


def display(*objs):
    for obj in objs:
        _emit("display", {"data": _bundle(obj), "metadata": {}})


builtins.display = display


def _show_figures():
    try:
        import matplotlib.pyplot as plt
    except Exception:
        return
    for num in plt.get_fignums():
        fig = plt.figure(num)
        display(fig)
    plt.close("all")


def _patch_matplotlib():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        plt.show = lambda *a, **k: _show_figures()
    except Exception:
        pass


class _Timeout(BaseException):
    pass


def _on_alarm(signum, frame):
    raise _Timeout()


signal.signal(signal.SIGALRM, _on_alarm)
_busy = [False]


def _on_interrupt(signum, frame):
    # The runtime interrupts an execution its caller gave up on; between executions there is
    # nothing to stop, and the kernel's state must survive.
    if _busy[0]:
        raise KeyboardInterrupt()


signal.signal(signal.SIGINT, _on_interrupt)
_globals = {"__name__": "__main__", "display": display}
_count = 0


def _run(code, timeout):
    global _count
    _count += 1
    n = _count
    _state["streamed"] = 0
    _state["dropped"] = 0
    status = "ok"
    if "matplotlib" in sys.modules or "matplotlib" in code:
        _patch_matplotlib()
    try:
        tree = ast.parse(code, "<cell-%d>" % n)
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        if timeout > 0:
            signal.setitimer(signal.ITIMER_REAL, timeout)
        _busy[0] = True
        try:
            exec(compile(tree, "<cell-%d>" % n, "exec"), _globals)
            if "matplotlib" in sys.modules:
                _patch_matplotlib()
            value = None
            if last is not None:
                value = eval(compile(last, "<cell-%d>" % n, "eval"), _globals)
        finally:
            _busy[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        _show_figures() if "matplotlib.pyplot" in sys.modules else None
        if value is not None:
            _globals["_"] = value
            _emit("result", {"data": _bundle(value), "execution_count": n})
    except _Timeout:
        status = "error"
        _emit("error", {"ename": "TimeoutError", "evalue": "execution exceeded %gs" % timeout,
                        "traceback": ["TimeoutError: execution exceeded %gs" % timeout]})
    except BaseException as e:  # noqa: B902 - the user's code may raise anything
        status = "error"
        tb = traceback.format_exception(type(e), e, e.__traceback__)
        # Drop the kernel's own frames: the user's cell is what matters.
        lines = [l for l in "".join(tb).splitlines() if "local_kernel" not in l and "<string>" not in l]
        _emit("error", {"ename": type(e).__name__, "evalue": str(e), "traceback": lines})
    _sync_fds()
    _emit("reply", {"status": status, "execution_count": n})
    _emit("done", {"dropped": _state["dropped"]})


for _line in _requests:
    try:
        _req = json.loads(_line)
    except ValueError:
        continue
    _run(_req.get("code", ""), float(_req.get("timeout") or 0))
