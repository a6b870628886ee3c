#!/usr/bin/env python3
"""A fleet as an operator watches it: three test hosts (network namespaces),
each with a real headless service writing into a real node exporter's
textfile folder, a sender namespace sending to the groups and asking as the
segment's querier, and one real Prometheus in a hub namespace scraping the
exporters with the shipped rules loaded. Checked through Prometheus' HTTP API:
every dashboard query returns series; two hosts that lose the interface of
their groups raise the missing and the fleet-wide alerts; a service killed
with SIGKILL raises the stale alert, and the others stay quiet.

Usage: fleet_test.py VELMORA_HEADLESS. Root only; exits 77 (skipped) with the
reason otherwise."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

# No byte code beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring  # noqa: E402

SKIP = 77
PROMETHEUS = '/usr/bin/prometheus'
NODE_EXPORTER = '/usr/bin/prometheus-node-exporter'
# Documentation ranges, inside the test's own namespaces only: the hosts'
# management network (exporters, Prometheus) and the network of the groups.
MGMT = '198.51.100.'
DATA = '203.0.113.'
HOSTS = (1, 2, 3)
SENDER = 100
GROUPS = ('239.77.0.1', '239.77.0.2', '239.77.0.3')
SENT = GROUPS[:2]  # the third stays quiet
# Short enough for the test, long enough that a scrape or two passes first;
# the shipped durations are tested by promtool test rules.
FOR = '4s'
SCRAPE = '2s'


def Slowdown():
    """VELMORA_TEST_SLOWDOWN, a number of at least 1, as the other tests read it."""
    try:
        value = float(os.environ.get('VELMORA_TEST_SLOWDOWN', '1'))
    except ValueError:
        return 1
    return value if value >= 1 else 1


LIMIT = 150 * Slowdown()  # seconds any one wait may take
# The whole test's budget, so that it ends (and cleans up) well before the
# runner's own limit would kill it and leave its processes behind.
BUDGET = 200 * Slowdown()
DEADLINE = time.monotonic() + BUDGET


class Fleet:
    def __init__(self, headless):
        self.headless = headless
        self.tag = str(os.getpid())
        self.hub = 'vmf-hub-' + self.tag
        self.sender = 'vmf-snd-' + self.tag
        self.hosts = {n: 'vmf-h%d-%s' % (n, self.tag) for n in HOSTS}
        self.dir = tempfile.mkdtemp(prefix='velmora-fleet-')
        self.namespaces = []
        self.processes = {}  # name -> Popen
        self.services = {}  # host -> Popen of velmora-headless
        self.helpers = set()  # the services' observing helpers, by id

    # ---- set-up ----
    def run(self, *command):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError('%s: %s' % (' '.join(command), done.stderr.strip()))
        return done.stdout

    def netns(self, name):
        self.run('ip', 'netns', 'add', name)
        self.namespaces.append(name)
        self.run('ip', '-n', name, 'link', 'set', 'lo', 'up')

    def cable(self, ns, device, port, bridge, address):
        """A veth pair from `device` in `ns` to `port` on `bridge` of the hub."""
        self.run('ip', 'link', 'add', device + self.tag, 'type', 'veth', 'peer', 'name', port + self.tag)
        self.run('ip', 'link', 'set', device + self.tag, 'netns', ns)
        self.run('ip', '-n', ns, 'link', 'set', device + self.tag, 'name', device)
        self.run('ip', 'link', 'set', port + self.tag, 'netns', self.hub)
        self.run('ip', '-n', self.hub, 'link', 'set', port + self.tag, 'name', port)
        self.run('ip', '-n', self.hub, 'link', 'set', port, 'master', bridge, 'up')
        self.run('ip', '-n', ns, 'addr', 'add', address + '/24', 'dev', device)
        self.run('ip', '-n', ns, 'link', 'set', device, 'up')

    def start(self, name, ns, command, **kwargs):
        log = open(os.path.join(self.dir, name + '.log'), 'w')
        process = subprocess.Popen(['ip', 'netns', 'exec', ns] + command, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **kwargs)
        self.processes[name] = process
        return process

    def build(self):
        self.netns(self.hub)
        # No snooping on the groups' network: what the sender sends reaches
        # every host, whatever they reported.
        self.run('ip', '-n', self.hub, 'link', 'add', 'bmgmt', 'type', 'bridge')
        self.run('ip', '-n', self.hub, 'link', 'add', 'bdata', 'type', 'bridge', 'mcast_snooping', '0')
        for bridge in ('bmgmt', 'bdata'):
            self.run('ip', '-n', self.hub, 'link', 'set', bridge, 'up')
        self.run('ip', '-n', self.hub, 'addr', 'add', MGMT + '254/24', 'dev', 'bmgmt')
        for n, ns in self.hosts.items():
            self.netns(ns)
            self.cable(ns, 'm0', 'm%d' % n, 'bmgmt', MGMT + str(n))
            self.cable(ns, 'd0', 'd%d' % n, 'bdata', DATA + str(n))
            self.run('ip', '-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', 'd0')
        self.netns(self.sender)
        self.cable(self.sender, 'd0', 'ds', 'bdata', DATA + str(SENDER))
        self.run('ip', '-n', self.sender, 'route', 'add', '224.0.0.0/4', 'dev', 'd0')

    def start_all(self):
        sender = os.path.join(self.dir, 'sender.py')
        with open(sender, 'w') as f:
            f.write(SENDER_SCRIPT)
        self.start('sender', self.sender, [sys.executable, sender, DATA + str(SENDER)] + list(SENT))
        for n, ns in self.hosts.items():
            folder = os.path.join(self.dir, 'h%d' % n)
            os.makedirs(os.path.join(folder, 'textfile'))
            settings = os.path.join(folder, 'velmora.json')
            with open(settings, 'w') as f:
                json.dump({'multicast': {'bindAddress': DATA + str(n),
                                         'groups': ['%s feed %d' % (g, i) for i, g in enumerate(GROUPS)]}}, f)
            self.services[n] = self.start('velmora-h%d' % n, ns, [
                self.headless, '--settings', settings, '--metrics-file',
                os.path.join(folder, 'textfile', 'velmora.prom'), '--metrics-per-group'])
            self.start('exporter-h%d' % n, ns, [
                NODE_EXPORTER, '--web.listen-address=%s%d:9100' % (MGMT, n),
                '--collector.disable-defaults', '--collector.textfile',
                '--collector.textfile.directory=' + os.path.join(folder, 'textfile')])
        # The shipped rules with shorter `for:` times, and nothing else changed.
        with open(monitoring.RULES) as f:
            rules = f.read()
        shortened, count = re.subn(r'(\n\s+for: )\S+', r'\g<1>' + FOR, rules)
        assert count >= 6, 'no for: found in the rules'
        with open(os.path.join(self.dir, 'rules.yml'), 'w') as f:
            f.write(shortened)
        with open(os.path.join(self.dir, 'prometheus.yml'), 'w') as f:
            f.write('global:\n  scrape_interval: %s\n  evaluation_interval: %s\n'
                    'rule_files:\n  - %s\n'
                    'scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: [%s]\n'
                    % (SCRAPE, SCRAPE, os.path.join(self.dir, 'rules.yml'),
                       ', '.join("'%s%d:9100'" % (MGMT, n) for n in HOSTS)))
        self.start('prometheus', self.hub, [
            PROMETHEUS, '--config.file=' + os.path.join(self.dir, 'prometheus.yml'),
            '--storage.tsdb.path=' + os.path.join(self.dir, 'tsdb'), '--web.listen-address=127.0.0.1:9090'])

    # ---- Prometheus' HTTP API, from inside the hub ----
    def api(self, path, **query):
        url = 'http://127.0.0.1:9090/api/v1/' + path + ('?' + urllib.parse.urlencode(query) if query else '')
        done = subprocess.run(['ip', 'netns', 'exec', self.hub, sys.executable, '-c', GET_SCRIPT, url],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            return None
        answer = json.loads(done.stdout)
        return answer.get('data') if answer.get('status') == 'success' else None

    def query(self, expr):
        data = self.api('query', query=expr)
        return None if data is None else data['result']

    def firing(self):
        """(alert name, its labels) of every firing alert."""
        data = self.api('alerts')
        if data is None:
            return []
        return [(a['labels']['alertname'], a['labels']) for a in data['alerts'] if a['state'] == 'firing']

    def host_of(self, labels):
        for n in HOSTS:
            if labels.get('instance') == '%s%d:9100' % (MGMT, n):
                return n
        return None

    # ---- the end ----
    def note_helpers(self):
        for process in self.services.values():
            self.helpers.update(Children(process.pid))

    def close(self):
        self.note_helpers()
        for name, process in self.processes.items():
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        # The observing helper of a service ends with it; one that did not
        # (its service killed) is ended here, by its own id.
        for helper in self.helpers:
            try:
                with open('/proc/%d/comm' % helper) as f:
                    if f.read().strip() == 'velmora-observe':
                        os.kill(helper, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
        for ns in reversed(self.namespaces):
            subprocess.run(['ip', 'netns', 'del', ns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        # What is still alive of everything started here.
        alive = [p.pid for p in self.processes.values() if p.poll() is None]
        for helper in self.helpers:
            try:
                with open('/proc/%d/comm' % helper) as f:
                    if f.read().strip() == 'velmora-observe':
                        alive.append(helper)
            except OSError:
                pass
        return alive

    def logs(self):
        text = ''
        for name in self.processes:
            with open(os.path.join(self.dir, name + '.log'), errors='replace') as f:
                text += '---- %s ----\n%s\n' % (name, f.read()[-3000:])
        for n in HOSTS:
            path = os.path.join(self.dir, 'h%d' % n, 'textfile', 'velmora.prom')
            if os.path.exists(path):
                with open(path, errors='replace') as f:
                    text += '---- h%d velmora.prom ----\n%s\n' % (n, f.read()[:3000])
        return text


def Children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


SENDER_SCRIPT = r'''
import socket, struct, sys, time
source, groups = sys.argv[1], sys.argv[2:]
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
igmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IGMP)
igmp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
igmp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
# An IGMPv3 general query: max response 10 s, robustness 2, interval 125 s.
query = bytearray(struct.pack('!BBH4sBBH', 0x11, 100, 0, bytes(4), 2, 125, 0))
total = sum(struct.unpack('!6H', bytes(query)))
while total >> 16:
    total = (total & 0xffff) + (total >> 16)
query[2:4] = struct.pack('!H', ~total & 0xffff)
last = 0
while True:
    for group in groups:
        udp.sendto(b'velmora fleet', (group, 5004))
    if time.monotonic() - last >= 3:
        igmp.sendto(bytes(query), ('224.0.0.1', 0))
        last = time.monotonic()
    time.sleep(0.2)
'''

GET_SCRIPT = r'''
import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())
'''


def WaitFor(condition, limit=LIMIT):
    deadline = min(time.monotonic() + limit, DEADLINE)
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(1)
    return condition()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    headless = sys.argv[1]
    if os.geteuid() != 0:
        print('Skipped: the fleet test makes network namespaces, which needs root')
        return SKIP
    for path, package in ((PROMETHEUS, 'prometheus'), (NODE_EXPORTER, 'prometheus-node-exporter'),
                          ('/usr/bin/promtool', 'prometheus')):
        if not os.access(path, os.X_OK):
            print('Skipped: %s is not installed (Debian package %s)' % (path, package))
            return SKIP
    if subprocess.run(['ip', 'netns', 'add', 'vmf-probe-%d' % os.getpid()], capture_output=True).returncode != 0:
        print('Skipped: network namespaces cannot be made here')
        return SKIP
    subprocess.run(['ip', 'netns', 'del', 'vmf-probe-%d' % os.getpid()], capture_output=True)

    # Stopped from outside: the clean-up below still runs.
    def interrupted(number, frame):
        raise KeyboardInterrupt('signal %d' % number)
    signal.signal(signal.SIGTERM, interrupted)
    failures = []

    def check(ok, what):
        print(('ok      ' if ok else 'FAILED  ') + what, flush=True)
        if not ok:
            failures.append(what)
        return ok

    fleet = Fleet(headless)
    started = time.monotonic()
    try:
        fleet.build()
        fleet.start_all()

        # Healthy: every host up and scraped, traffic and the querier seen.
        def healthy():
            up = fleet.query('velmora_up == 1')
            packets = fleet.query('velmora_group_packets_total{group="%s"} > 0' % SENT[0])
            queriers = fleet.query('velmora_querier_missing == 0')
            rates = fleet.query('rate(velmora_group_packets_total{group="%s"}[1m]) > 0' % SENT[0])
            return all(r is not None and len(r) == len(HOSTS) for r in (up, packets, queriers, rates))
        if not check(WaitFor(healthy), 'three hosts up, receiving and seeing the querier'):
            return 1
        scraped = fleet.query('node_textfile_scrape_error == 0')
        check(scraped is not None and len(scraped) == len(HOSTS), 'every node exporter reads its file without error')
        joined = fleet.query('velmora_groups{state="joined"}')
        check(sorted(float(r['value'][1]) for r in joined) == [len(GROUPS)] * len(HOSTS),
              'each host holds its %d groups: %s' % (len(GROUPS), joined))
        # The quiet group gets its series with 0, and its alert once two
        # scrapes show no increase; the groups with traffic stay quiet.
        quiet = fleet.query('velmora_group_packets_total{group="%s"} == 0' % GROUPS[2])
        check(quiet is not None and len(quiet) == len(HOSTS), 'the quiet group has its series on every host, at 0')
        check(WaitFor(lambda: {fleet.host_of(l) for a, l in fleet.firing()
                               if a == 'VelmoraGroupNoTraffic' and l.get('group') == GROUPS[2]} == set(HOSTS), 60 * Slowdown()),
              'VelmoraGroupNoTraffic fires for the quiet group on every host')
        # A counter at 0 until the helper's first report can raise the
        # shortened alert for a moment at the start; it must settle.
        def others():
            return [(name, labels) for name, labels in fleet.firing()
                    if not (name == 'VelmoraGroupNoTraffic' and labels.get('group') == GROUPS[2])]
        WaitFor(lambda: not others(), 30 * Slowdown())
        for name, labels in others():
            check(False, 'nothing else fires while the fleet is healthy: %s %s' % (name, labels))

        # Every query of the dashboard, its variables as Grafana would fill
        # them, returns series; so do the variables' own queries.
        for title, expr in monitoring.dashboard_queries():
            result = fleet.query(expr)
            check(bool(result), 'dashboard "%s": %s returns series' % (title, expr))
        for selector, label in monitoring.variable_queries():
            values = fleet.api('label/%s/values' % label, **{'match[]': selector})
            check(bool(values), 'dashboard variable %s from %s has values: %s' % (label, selector, values))

        # Two hosts lose the interface their groups are joined on; a third
        # service is killed, so it can write nothing more.
        for n in HOSTS[:2]:
            fleet.run('ip', '-n', fleet.hosts[n], 'link', 'del', 'd0')
        victim = fleet.services[HOSTS[2]]
        fleet.note_helpers()
        os.kill(victim.pid, signal.SIGKILL)
        faulted = time.monotonic()

        def alerts_of(name):
            return [labels for a, labels in fleet.firing() if a == name]
        check(WaitFor(lambda: {fleet.host_of(l) for l in alerts_of('VelmoraGroupsMissing')} == set(HOSTS[:2])),
              'VelmoraGroupsMissing fires for the two hosts that lost their groups')
        missing = fleet.query('velmora_groups{state="missing"} > 0')
        check(sorted((fleet.host_of(r['metric']), float(r['value'][1])) for r in missing)
              == [(n, float(len(GROUPS))) for n in HOSTS[:2]], 'all their groups count as missing: %s' % missing)
        check(WaitFor(lambda: {l.get('group') for l in alerts_of('VelmoraGroupMissingOnManyHosts')} == set(GROUPS)),
              'VelmoraGroupMissingOnManyHosts fires for every group the two hosts lost')
        check(WaitFor(lambda: {fleet.host_of(l) for l in alerts_of('VelmoraMetricsFileStale')} == {HOSTS[2]}),
              'VelmoraMetricsFileStale fires for the killed service, %.0f s after SIGKILL'
              % (time.monotonic() - faulted))
        check(bool(fleet.query('velmora_up{instance="%s%d:9100"} == 1' % (MGMT, HOSTS[2]))),
              'the killed service still says velmora_up 1: staleness is the only sign')
        # And nothing past the faults: the living hosts are not stale, the
        # killed one is not missing anything.
        check({fleet.host_of(l) for l in alerts_of('VelmoraMetricsFileStale')} == {HOSTS[2]},
              'the two living hosts are not stale')
        check(HOSTS[2] not in {fleet.host_of(l) for l in alerts_of('VelmoraGroupsMissing')},
              'the killed host is not said to miss groups')
        print('the fleet test took %.0f s' % (time.monotonic() - started))
    except Exception as error:  # a set-up step failed: say which, and show the logs
        check(False, 'set-up or query: %s' % error)
    finally:
        if failures:
            print(fleet.logs())
        left = fleet.close()
        check(not left, 'every process the test started has ended: %s left' % left)
    for failure in failures:
        print('FAILED:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
