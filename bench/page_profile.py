#!/usr/bin/env python3
# page_profile.py [--full] <ombrel-terminal>: runs the page benchmark (bench/page_bench.js under
# tests/with_xvfb) with `perf` sampling the web process's main thread, then prints that thread's
# milliseconds per MiB by where they went (the engine's code, JIT code, kernel, libraries), on the
# app path and on the direct write, per volume. Run it under the benchmark lock like the benchmark.
import collections
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def descendants(pid):
    found = []
    try:
        children = subprocess.run(['pgrep', '-P', str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        return found
    for child in children:
        found.append(int(child))
        found.extend(descendants(int(child)))
    return found


def web_process(root, limit_s=60):
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        for pid in descendants(root):
            try:
                with open(f'/proc/{pid}/comm') as f:
                    if f.read().startswith('WebKitWebProces'):
                        return pid
            except OSError:
                pass
        time.sleep(0.1)
    return None


def category(dso):
    name = dso.rsplit('/', 1)[-1]
    if 'kernel' in name:
        return 'kernel'
    if name.startswith('libwebkit2gtk'):
        return "the engine's code"
    if name.startswith('libjavascriptcoregtk'):
        return 'JavaScriptCore runtime'
    if name.startswith('perf-') or name in ('[unknown]', ''):
        return 'JIT code'
    if name.startswith('libc.so'):
        return 'libc'
    if name.startswith('libharfbuzz'):
        return 'text shaping'
    return 'other libraries'


def samples_of(data):
    # With -k realtime the sample times are seconds since the epoch, as the runs' marks are.
    out = subprocess.run(['perf', 'script', '-i', data, '-F', 'time,ip,dso', '-G'],
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        head, _, rest = line.strip().partition(':')
        try:
            at = float(head)
        except ValueError:
            continue
        rest = rest.strip()
        dso = rest[rest.rfind('(') + 1:-1] if rest.endswith(')') else ''
        found.append((at, category(dso)))
    return found


def main():
    args = sys.argv[1:]
    full = args[:1] == ['--full']
    if full:
        args = args[1:]
    if len(args) != 1:
        print('usage: page_profile.py [--full] <ombrel-terminal>', file=sys.stderr)
        return 2
    program = os.path.abspath(args[0])
    with tempfile.TemporaryDirectory(prefix='ot-page-profile-') as work:
        data = os.path.join(work, 'perf.data')
        command = [os.path.join(ROOT, 'tests', 'with_xvfb'), '2400', 'node',
                   os.path.join(HERE, 'page_bench.js')] + (['--full'] if full else []) + [program]
        bench = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        pid = web_process(bench.pid)
        perf = None
        if pid:
            perf = subprocess.Popen(['perf', 'record', '-F', '999', '-k', 'realtime', '-t', str(pid),
                                     '-o', data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report, _ = bench.communicate()
        if perf:
            perf.send_signal(2)
            perf.wait(timeout=60)
        print(report)
        if not perf or not os.path.exists(data):
            print('page_profile: no web process to sample', file=sys.stderr)
            return 1
        start = report.find('{')
        try:
            runs = json.JSONDecoder().raw_decode(report[start:])[0]['runs'] if start >= 0 else None
        except ValueError:
            runs = None
        if runs is None:
            print('page_profile: the benchmark gave no report', file=sys.stderr)
            return 1
        samples = samples_of(data)
    hz = 999
    for volume in sorted({r['MiB'] for r in runs}):
        chosen = [r for r in runs if r['MiB'] == volume]
        mib = volume * len(chosen)
        table = {}
        for side in ('app', 'direct'):
            counts = collections.Counter()
            for r in chosen:
                a, b = (m / 1000 for m in r['marks'][side])
                counts.update(c for at, c in samples if a <= at <= b)
            table[side] = {c: n * 1000 / hz / mib for c, n in counts.items()}
        names = sorted(set(table['app']) | set(table['direct']), key=lambda c: -table['app'].get(c, 0))
        print(f'\n{volume} MiB, {len(chosen)} run(s) per side: main thread ms per MiB, app path / direct write')
        print(f"  {'all':26s} {sum(table['app'].values()):6.1f} / {sum(table['direct'].values()):6.1f}")
        for name in names:
            print(f"  {name:26s} {table['app'].get(name, 0):6.1f} / {table['direct'].get(name, 0):6.1f}")
    return 0


if __name__ == '__main__':
    sys.exit(main())
