"""One site of WAN teleoperation in a process of its own, for the two-site
tests: it builds a TransparentCartesianTeleopWAN for one pair, says "READY"
and then runs one command per line from standard input, answering lines up
to "END". A call that raises answers "RAISED <type>: <text>"."""

import argparse
import os
import sys

import tavrelqov as qov
from conftest import construct


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--leader", required=True)
    parser.add_argument("--follower", required=True)
    parser.add_argument("--role", choices=("leader", "follower"), required=True)
    parser.add_argument("--server", type=int, choices=(0, 1), required=True)
    parser.add_argument("--port", type=int, required=True)
    return parser.parse_args()


def status_lines(site):
    status = site.GetTeleopStatus(0)
    connected, latency_ms = site.CheckTeleopConnectionLatency(0)
    yield "STATUS initialized=%d started=%d engaged=%d connected=%d latency_ms=%r" % (
        status.initialized, status.started, status.engaged, connected, latency_ms)
    for issue in status.issues:
        yield "ISSUE %s %s" % (issue.code.name, issue.side.name)


def main():
    args = parse_args()
    # The library logs to standard output: the answers get a descriptor of
    # their own and the logs go to standard error.
    channel = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    cfg = qov.NetworkCfgStd()
    cfg.is_tcp_server = bool(args.server)
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = args.port
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    role = qov.Role.WAN_TELEOP_LEADER if args.role == "leader" else qov.Role.WAN_TELEOP_FOLLOWER
    site = construct(lambda: qov.TransparentCartesianTeleopWAN([(args.leader, args.follower)], role, cfg, False))
    commands = {
        "init": lambda: site.Init(zero_ft_sensor=qov.ZeroFTSensor.Disable),
        "start": site.Start,
        "stop": site.Stop,
        "engage": lambda: site.Engage(0, True),
        "lock_axes": lambda: site.SetAxisLockCmd(0, qov.AxisLock()),
        "role": lambda: ["ROLE " + site.role().name],
        "status": lambda: list(status_lines(site)),
    }
    print("READY", file=channel, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        try:
            if line not in commands:
                raise KeyError("unknown command %r" % line)
            for answer in commands[line]() or []:
                print(answer, file=channel)
        except Exception as e:  # the test reads what was raised
            print("RAISED %s: %s" % (type(e).__name__, e), file=channel)
        print("END", file=channel, flush=True)
    # The site stops its tasks and closes its session before the interpreter ends.
    commands.clear()
    del site


if __name__ == "__main__":
    main()
