# SPDX-License-Identifier: Apache-2.0
"""A private single-node Slurm cluster for tests.

munged runs with its own key, socket, pid and log files; slurmctld and slurmd listen only on the
loopback address the machine's own name resolves to (127.0.0.1 on some systems, 127.0.1.1 in the
/etc/hosts that Debian's installer writes), on ports of their own, and keep every file in one temporary folder. Nothing in /etc/munge,
/etc/slurm or /run is used or changed. Stopping the cluster waits on each daemon by the pid it
started, whatever state the test left it in.

Containment plug-ins (cgroups) are not used: machines without a cgroup hierarchy would fail every
batch step yet record it as completed, which is why callers check outputs, not job states.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

# Ports well away from Slurm's defaults (6817/6818), so that a real cluster on the same machine is
# not disturbed; overridable for machines where they are taken.
CTLD_PORT = int(os.environ.get("LENTORA_TEST_SLURMCTLD_PORT", "46817"))
SLURMD_PORT = int(os.environ.get("LENTORA_TEST_SLURMD_PORT", "46818"))
# Ports named in the environment are used as they are; the default pair moves up to the next
# free pair when another cluster (another checkout's test run) holds it.
PORTS_CHOSEN = ("LENTORA_TEST_SLURMCTLD_PORT" in os.environ or
                "LENTORA_TEST_SLURMD_PORT" in os.environ)

DAEMONS = ("munged", "slurmctld", "slurmd")


class ClusterError(RuntimeError):
    pass


def can_start():
    """None when this machine can start the cluster, otherwise why not."""
    if os.geteuid() != 0:
        return "a private Slurm cluster needs root (slurmd runs jobs as their owner)"
    # slurmd sets up its cgroup plugin at start whatever the process tracking, and stops when no
    # cgroup file system is mounted (a chroot that binds /sys without its submounts).
    if not os.path.ismount("/sys/fs/cgroup"):
        return "no cgroup file system is mounted on /sys/fs/cgroup, which slurmd needs to start"
    return None


def _own_address(host):
    """The address the daemons listen on and talk to each other on.

    With NoCtldInAddrAny and NoInAddrAny each daemon binds the address its host name resolves to,
    whatever address slurm.conf names, so the configuration must name that same address: naming
    127.0.0.1 on a machine whose name resolves to 127.0.1.1 leaves slurmctld unreachable."""
    try:
        return socket.gethostbyname(host)
    except OSError as e:
        raise ClusterError("the machine's own name %r does not resolve (%s); add it to /etc/hosts"
                           % (host, e))


def _port_free(address, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
        except OSError:
            return False
    return True


def _node_line(host, address):
    """The node's hardware as slurmd measures it, named as slurmd will look for itself."""
    out = subprocess.run(["slurmd", "-C"], check=True, capture_output=True, text=True).stdout
    first = out.splitlines()[0].split()
    words = [w for w in first if not w.startswith("NodeName=") and not w.startswith("UpTime=")]
    return " ".join(["NodeName=" + host, "NodeAddr=" + address] + words + ["State=UNKNOWN"])


class SlurmCluster:
    """Use as a context manager: the cluster is up inside the block and down after it."""

    def __init__(self, keep_state=False):
        self.root = tempfile.mkdtemp(prefix="lentora-slurm-")
        self.keep_state = keep_state
        self.host = socket.gethostname().split(".")[0]
        self.conf = os.path.join(self.root, "slurm.conf")
        self.munge_socket = os.path.join(self.root, "munge", "munge.socket")
        self.pids = {}

    # The environment every Slurm client of this cluster needs.
    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        return env

    def run(self, *args, check=True):
        """Runs a Slurm client against this cluster; returns its standard output."""
        done = subprocess.run(list(args), env=self.env(), capture_output=True, text=True)
        if check and done.returncode != 0:
            raise ClusterError("%s failed (%d): %s" % (" ".join(args), done.returncode,
                                                       done.stderr.strip()))
        return done.stdout

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.address = _own_address(self.host)
        if not self.address.startswith("127."):
            raise ClusterError("the machine's own name %r resolves to %s, not to a loopback address; "
                               "the test cluster listens on loopback only" % (self.host, self.address))
        self.ctld_port, self.slurmd_port = self._free_ports()
        self._start_munge()
        self._write_conf()
        for daemon, args in (("slurmctld", ["slurmctld", "-i", "-f", self.conf]),
                             ("slurmd", ["slurmd", "-f", self.conf])):
            subprocess.run(args, check=True, env=self.env(), capture_output=True)
            self.pids[daemon] = self._read_pid(daemon)
        self._wait_idle()

    def _free_ports(self):
        """The two ports of this cluster: the configured pair, or the next free pair above it."""
        for step in range(1 if PORTS_CHOSEN else 200):
            pair = (CTLD_PORT + 2 * step, SLURMD_PORT + 2 * step)
            if all(_port_free(self.address, port) for port in pair):
                return pair
        raise ClusterError("ports %d and %d on %s (and the pairs above them) are taken; "
                           "set LENTORA_TEST_SLURMCTLD_PORT/LENTORA_TEST_SLURMD_PORT"
                           % (CTLD_PORT, SLURMD_PORT, self.address))

    def _start_munge(self):
        folder = os.path.join(self.root, "munge")
        os.makedirs(folder, mode=0o700)
        key = os.path.join(folder, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o600)
        subprocess.run(["munged", "--force", "--key-file", key, "--socket", self.munge_socket,
                        "--pid-file", os.path.join(folder, "munged.pid"),
                        "--log-file", os.path.join(folder, "munged.log"),
                        "--seed-file", os.path.join(folder, "munged.seed")],
                       check=True, capture_output=True)
        self.pids["munged"] = self._read_pid("munged")
        cred = subprocess.run(["munge", "-n", "--socket", self.munge_socket], check=True,
                              capture_output=True).stdout
        subprocess.run(["unmunge", "--socket", self.munge_socket], input=cred, check=True,
                       capture_output=True)

    def _pid_file(self, daemon):
        if daemon == "munged":
            return os.path.join(self.root, "munge", "munged.pid")
        return os.path.join(self.root, daemon + ".pid")

    def _read_pid(self, daemon):
        deadline = time.monotonic() + 10
        path = self._pid_file(daemon)
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise ClusterError("%s wrote no pid file; see %s" % (daemon, self.root))

    def _write_conf(self):
        state = os.path.join(self.root, "state")
        spool = os.path.join(self.root, "spool")
        os.makedirs(state)
        os.makedirs(spool)
        lines = [
            "ClusterName=lentora-test",
            "SlurmctldHost=%s(%s)" % (self.host, self.address),
            "SlurmctldPort=%d" % self.ctld_port,
            "SlurmdPort=%d" % self.slurmd_port,
            "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % self.munge_socket,
            "StateSaveLocation=%s" % state,
            "SlurmdSpoolDir=%s" % spool,
            "SlurmctldPidFile=%s" % self._pid_file("slurmctld"),
            "SlurmdPidFile=%s" % self._pid_file("slurmd"),
            "SlurmctldLogFile=%s" % os.path.join(self.root, "slurmctld.log"),
            "SlurmdLogFile=%s" % os.path.join(self.root, "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "SwitchType=switch/none",
            "MpiDefault=none",
            "MailProg=/bin/true",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "ReturnToService=2",
            "SchedulerType=sched/backfill",
            _node_line(self.host, self.address),
            "PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP" % self.host,
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _wait_idle(self, timeout=30):
        deadline = time.monotonic() + timeout
        state = ""
        while time.monotonic() < deadline:
            done = subprocess.run(["sinfo", "-h", "-n", self.host, "-o", "%T"], env=self.env(),
                                  capture_output=True, text=True)
            state = done.stdout.strip()
            if done.returncode == 0 and state == "idle":
                return
            time.sleep(0.2)
        raise ClusterError("the node did not become idle (last state %r); logs in %s"
                           % (state, self.root))

    def _alive(self, pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        # A zombie of ours is dead too.
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(")")[-1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def _wait_gone(self, pid, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self._alive(pid):
                return True
            time.sleep(0.05)
        return not self._alive(pid)

    def stop(self):
        """Stops every daemon started here, by pid: an orderly shutdown first, then TERM, then
        KILL. Never raises, so that it can run after any failure."""
        if "slurmctld" in self.pids:
            subprocess.run(["scontrol", "shutdown"], env=self.env(), capture_output=True,
                           timeout=30)
        for daemon in ("slurmd", "slurmctld", "munged"):
            pid = self.pids.pop(daemon, None)
            if pid is None:
                continue
            if daemon == "munged" or not self._wait_gone(pid, 10):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    continue
            if not self._wait_gone(pid, 10):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self._wait_gone(pid, 5)
        if not self.keep_state:
            shutil.rmtree(self.root, ignore_errors=True)
