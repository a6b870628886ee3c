#!/usr/bin/env python3
"""The shipped rules pass promtool's check and their unit tests; every alert is
named, labelled and tested as the rest; every dashboard query is valid PromQL."""
import os
import subprocess
import sys
import tempfile

# No byte code beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring  # noqa: E402

SKIP = 77


def main():
    if not os.access('/usr/bin/promtool', os.X_OK):
        print('Skipped: promtool is not installed (Debian package prometheus)')
        return SKIP
    failures = []

    def run(*command, cwd=None):
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        print('$', ' '.join(command), '\n' + done.stdout + done.stderr)
        if done.returncode != 0:
            failures.append(' '.join(command))

    run('promtool', 'check', 'rules', monitoring.RULES)
    run('promtool', 'test', 'rules', os.path.basename(monitoring.RULES_TEST), cwd=monitoring.MONITORING)

    # promtool parses the rules; their shape is checked here, on the alert
    # blocks as the file lays them out (no YAML reader is installed).
    with open(monitoring.RULES) as f:
        rules = f.read()
    with open(monitoring.RULES_TEST) as f:
        tests = f.read()
    blocks = rules.split('      - alert: ')[1:]
    if len(blocks) < 6:
        failures.append('fewer alerts than expected: %d' % len(blocks))
    for block in blocks:
        name = block.split('\n', 1)[0].strip()
        if not name.startswith('Velmora'):
            failures.append(name + ': alert names start with Velmora')
        for needed in ('severity: ', 'summary: ', 'description: ', 'for: '):
            if needed not in block:
                failures.append(name + ': no ' + needed.strip())
        if 'alertname: ' + name + '\n' not in tests:
            failures.append(name + ': no case in ' + os.path.basename(monitoring.RULES_TEST))

    # Each dashboard query as a recording rule, so that promtool parses it.
    queries = monitoring.dashboard_queries()
    with tempfile.NamedTemporaryFile('w', suffix='.yml', delete=False) as f:
        f.write('groups:\n  - name: dashboard\n    rules:\n')
        for n, (title, expr) in enumerate(queries):
            f.write('      - record: dashboard:query%d\n        expr: %s\n' % (n, '"' + expr.replace('\\', '\\\\').replace('"', '\\"') + '"'))
        for n, (selector, label) in enumerate(monitoring.variable_queries()):
            f.write('      - record: dashboard:variable%d\n        expr: "count by (%s) (%s)"\n' % (n, label, selector.replace('"', '\\"')))
        name = f.name
    try:
        run('promtool', 'check', 'rules', name)
    finally:
        os.unlink(name)

    for failure in failures:
        print('FAILED:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
