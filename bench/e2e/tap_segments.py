#!/usr/bin/env python3
"""Splits each tap of a bench_e2e run into the hops it went through, from a system trace.

usage: tap_segments.py RAW TRACE

RAW is the file bench_e2e writes when ZOLT_E2E_RAW names it (every stamp of every tap, on
CLOCK_MONOTONIC); TRACE is `perf script --ns -F comm,pid,tid,cpu,time,event,trace` of a
`perf record -k CLOCK_MONOTONIC` taken over that run (bench/e2e/trace_taps shows the events).

For every tap the hops are found by what each process does with the bytes of the command:
the renderer's IPC writes to the network service (sendto on its Unix socket), the network
service's receive of them and its 26-byte write of the masked frame to the agent, the
agent's read of the frame and its first write to the X server, the X server's read of that
request and its first write after it, and the observer's stamp. The agent's reads of
26 bytes are the taps, in the order bench_e2e makes them: warm-up and native taps, then the
browser's taps (page, early, demo panel, then page and early again from a Chromium with no
DevTools client).
"""

import bisect
import math
import re
import sys
from collections import Counter, defaultdict

LINE = re.compile(r'^\s*(.+?)\s+(-?\d+)/(-?\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$')
FRAME = 26  # 0x81, 0x80|20, 4 mask bytes, "fileid:bench_macro:1"
WARMUP = 20


def arg(text, name):
    m = re.search(name + r': (0x[0-9a-f]+)', text)
    return int(m.group(1), 16) if m else None


def load_trace(path):
    ev = []  # (t_ns, comm, pid, tid, event, args)
    with open(path, errors='replace') as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            comm, pid, tid, _cpu, t, event, rest = m.groups()
            sec, _, frac = t.partition('.')
            ns = int(sec) * 1_000_000_000 + int(frac.ljust(9, '0')[:9])
            ev.append((ns, comm, int(pid), int(tid), event, rest, int(_cpu)))
    ev.sort(key=lambda e: e[0])
    return ev


def load_raw(path):
    raw = defaultdict(list)
    with open(path) as f:
        for line in f:
            kind, *vals = line.split()
            raw[kind].append([int(v) for v in vals])
    return raw


def pct(values, q):
    v = sorted(values)
    if not v:
        return float('nan')
    r = max(1, min(len(v), math.ceil(q * len(v))))
    return v[r - 1]


def main():
    raw = load_raw(sys.argv[1])
    ev = load_trace(sys.argv[2])

    # Other programs may run on the same CPUs (tests of other builds, with their own agent,
    # X server or browser): each role goes to the process of that name that did most here.
    def busiest(pred):
        counts = Counter(e[2] for e in ev if pred(e))
        return counts.most_common(1)[0][0] if counts else None

    agent_pid = busiest(lambda e: e[1].startswith('quenmora-zolt') and e[4] == 'syscalls:sys_exit_recvfrom' and
                        e[5] == hex(FRAME))
    bench_pids = {e[2] for e in ev if e[1] == 'bench_e2e'}
    browser_pid = busiest(lambda e: e[1] == 'DevToolsPipeHan')
    xvfb_pid = busiest(lambda e: e[1] == 'Xvfb' and e[4] == 'syscalls:sys_exit_recvmsg')

    reads = [e for e in ev if e[2] == agent_pid and e[4] == 'syscalls:sys_exit_recvfrom' and
             arg('ret: ' + e[5], 'ret') == FRAME]
    taps = [(kind, r) for kind in ('native', 'browser', 'early', 'panel', 'free', 'free-early')
            for r in raw[kind]]
    if len(reads) != WARMUP + len(taps):
        sys.exit(f'{len(reads)} frame reads in the agent, expected {WARMUP + len(taps)}')
    reads = reads[WARMUP:]

    times = [e[0] for e in ev]

    def last_before(t, pred, window=20_000_000):
        i = bisect.bisect_left(times, t) - 1
        while i >= 0 and t - ev[i][0] <= window:
            if pred(ev[i]):
                return ev[i]
            i -= 1
        return None

    def first_after(t, pred, window=20_000_000):
        i = bisect.bisect_right(times, t)
        while i < len(ev) and ev[i][0] - t <= window:
            if pred(ev[i]):
                return ev[i]
            i += 1
        return None

    # Each hop's wait for a CPU: from the wake-up of the thread that does it to the moment it
    # runs, when that wake-up came shortly before.
    def runqueue(tid, t):
        sw = last_before(t, lambda e: e[4] == 'sched:sched_switch' and f'next_pid={tid} ' in e[5])
        if not sw:
            return 0
        wk = last_before(sw[0] + 1, lambda e: e[4] == 'sched:sched_wakeup' and f'pid={tid} ' in e[5])
        return sw[0] - wk[0] if wk and sw[0] - wk[0] < 20_000_000 else 0

    # Who had the traced CPUs: per CPU, the (start, end, pid, comm) of every stretch a thread ran.
    runs = defaultdict(list)
    current = {}
    cpu_of = {}
    for e in ev:
        if e[4] != 'sched:sched_switch':
            continue
        m = re.search(r'next_comm=(.+?) next_pid=(\d+)', e[5])
        cpu = e[6]
        if cpu in current:
            start, pid, comm = current[cpu]
            runs[cpu].append((start, e[0], pid, comm))
        current[cpu] = (e[0], int(m.group(2)), m.group(1))
    starts = {cpu: [r[0] for r in rs] for cpu, rs in runs.items()}
    tgid = {}
    for e in ev:
        tgid[e[3]] = e[2]

    def who(pid, comm):
        g = tgid.get(pid, pid)
        if pid == 0:
            return 'idle'
        if g == agent_pid:
            return 'agent'
        if g == xvfb_pid:
            return 'Xvfb'
        if g in bench_pids:
            return 'bench_e2e (observer, log reader)'
        if g == browser_pid:
            return 'chromium browser process'
        if g in net_pids:
            return 'chromium network service'
        if comm in ('chromium', 'Chrome_ChildIOT', 'Compositor', 'CompositorTileW', 'ThreadPoolForeg',
                    'ThreadPoolSingl', 'VizCompositorTh', 'DedicatedWorker') or g in renderer_pids:
            return f'chromium {g} {comm}'
        if comm == 'node':
            return 'node (playwright)'
        if comm.startswith('perf'):
            return 'perf'
        return 'other: ' + comm

    def occupancy(t0, t1):
        use = defaultdict(int)
        for cpu, rs in runs.items():
            i = max(0, bisect.bisect_right(starts[cpu], t0) - 1)
            while i < len(rs) and rs[i][0] < t1:
                a, b = max(rs[i][0], t0), min(rs[i][1], t1)
                if b > a:
                    use[who(rs[i][2], rs[i][3])] += b - a
                i += 1
        return use

    deferred = defaultdict(list)
    net_pids = set()
    renderer_pids = set()
    tails = defaultdict(list)
    segs = defaultdict(lambda: defaultdict(list))
    order = []

    rows = defaultdict(list)  # per tap, its hops in order, for TAP_SEGMENTS_ROWS=1

    def add(kind, name, value_ns):
        if name not in order:
            order.append(name)
        segs[kind][name].append(value_ns / 1e6)
        if not name.startswith(' '):
            if not rows[kind] or rows[kind][-1][0] is not current_tap:
                rows[kind].append((current_tap, []))
            rows[kind][-1][1].append(value_ns / 1e6)

    for (kind, r), rd in zip(taps, reads):
        current_tap = rd
        t_read = rd[0]
        seen = r[-1]
        if kind == 'native':
            w = last_before(t_read, lambda e: e[2] in bench_pids and e[4] == 'syscalls:sys_enter_sendto' and
                            arg(e[5], 'len') == FRAME)
        else:
            w = last_before(t_read, lambda e: e[2] not in bench_pids and e[2] != agent_pid and
                            e[4] == 'syscalls:sys_enter_sendto' and arg(e[5], 'len') == FRAME)
        x = first_after(t_read, lambda e: e[2] == agent_pid and e[4] == 'syscalls:sys_enter_writev')
        xr = x and first_after(x[0], lambda e: e[2] == xvfb_pid and e[4] == 'syscalls:sys_exit_recvmsg' and
                               not e[5].startswith('0xf'))
        xw = xr and first_after(xr[0], lambda e: e[2] == xvfb_pid and e[4] == 'syscalls:sys_enter_writev')
        if not (w and x and xr and xw):
            continue
        if kind != 'native':
            net_pid, net_tid = w[2], w[3]
            nr = last_before(w[0], lambda e: e[3] == net_tid and e[4] == 'syscalls:sys_exit_recvmsg' and
                             not e[5].startswith('0xf'), window=5_000_000)
            if not nr:  # a network service inside the browser process gets its IPC from another thread
                nr = last_before(w[0], lambda e: e[2] == net_pid and e[4] == 'syscalls:sys_exit_recvmsg' and
                                 not e[5].startswith('0xf'))
            # The renderer's burst of IPC writes that ended before the network service read it.
            def renderer_send(e):
                return (e[1] == 'chromium' and e[2] == e[3] and e[2] not in (browser_pid, net_pid) and
                        e[4] == 'syscalls:sys_enter_sendto' and e[2] != agent_pid)
            rs = nr and last_before(nr[0], renderer_send)
            if not rs:
                continue
            net_pids.add(net_pid)
            renderer_pids.add(rs[2])
            while True:
                prev = last_before(rs[0], renderer_send, window=150_000)
                if not prev:
                    break
                rs = prev
            page_send = r[1] if kind in ('browser', 'free') else (r[0] if kind in ('early', 'free-early') else r[2])
            add(kind, 'page send -> renderer IPC write (JS, and the page clock mapping)', rs[0] - page_send)
            add(kind, 'renderer IPC write -> network service reads it', nr[0] - rs[0])
            add(kind, '  of which the network thread waited for a CPU', runqueue(net_tid, nr[0]))
            add(kind, 'network service read -> frame written to the socket', w[0] - nr[0])
        add(kind, 'frame written -> agent reads it', t_read - w[0])
        # Loopback delivers the segment in the sender's softirq; when that is left to
        # ksoftirqd (a nice-0 thread), the frame waits for ksoftirqd to get a CPU.
        softirq = first_after(w[0], lambda e: e[4] == 'sched:sched_switch' and 'next_comm=ksoftirqd' in e[5] and
                              e[6] == w[6], window=max(0, t_read - w[0]))
        deferred[kind].append(bool(softirq))
        add(kind, '  of which the agent thread waited for a CPU', runqueue(rd[3], t_read))
        add(kind, 'agent read -> first X request written', x[0] - t_read)
        add(kind, 'X request written -> X server reads it', xr[0] - x[0])
        add(kind, 'X server read -> X server writes the event', xw[0] - xr[0])
        add(kind, 'X server write -> observer stamp', seen - xw[0])
        add(kind, 'frame written -> first X event (the PC: kernel, agent, X server, observer)', seen - w[0])
        if kind != 'native':
            add(kind, 'renderer IPC write -> frame written (the browser)', w[0] - rs[0])
            add(kind, 'renderer IPC write -> first X event (one clock, no mapping)', seen - rs[0])
            add(kind, 'page send -> first X event (as bench_e2e reports it)', seen - page_send)
            tails[kind].append((seen - rs[0], rs[0], seen))


    import os
    if os.environ.get('TAP_SEGMENTS_ROWS'):
        for kind, rs in rows.items():
            for _, vals in rs:
                print(kind, ' '.join(f'{v:.3f}' for v in vals))
    for kind in ('native', 'browser', 'early', 'panel', 'free', 'free-early'):
        if kind not in segs:
            continue
        n = len(next(iter(segs[kind].values())))
        print(f'{kind} taps ({n}): p50 / p99 ms')
        for name in order:
            if name in segs[kind]:
                v = segs[kind][name]
                print(f'  {name}: {pct(v, 0.5):.3f} / {pct(v, 0.99):.3f}')
        if deferred[kind]:
            slow = [d for d, v in zip(deferred[kind], segs[kind]['frame written -> agent reads it']) if v > 1]
            print(f'  frame delivered through ksoftirqd: {sum(deferred[kind])} of {len(deferred[kind])} taps, '
                  f'{sum(slow)} of the {len(slow)} whose frame took over 1 ms to reach the agent')
        if tails[kind]:
            # Who held the CPUs while the slowest 5% of these taps waited, against the median tap.
            t = sorted(tails[kind])
            for label, part in (('slowest 5%', t[-max(1, len(t) // 20):]),
                                ('middle 10%', t[len(t) * 45 // 100:len(t) * 55 // 100 + 1])):
                use = defaultdict(int)
                for _, a, b in part:
                    for k, v in occupancy(a, b).items():
                        use[k] += v
                total = sum(use.values()) or 1
                span = sum(b - a for _, a, b in part) / len(part) / 1e6
                shares = ', '.join(f'{k} {100 * v / total:.0f}%' for k, v in
                                   sorted(use.items(), key=lambda kv: -kv[1]) if v * 100 >= total)
                print(f'  CPU time during the {label} (mean {span:.2f} ms, both CPUs): {shares}')


if __name__ == '__main__':
    main()
