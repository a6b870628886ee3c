"""What the monitoring tests share: the shipped files and the dashboard's queries."""
import json
import os
import re

MONITORING = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dist', 'linux', 'monitoring')
RULES = os.path.join(MONITORING, 'velmora-rules.yml')
RULES_TEST = os.path.join(MONITORING, 'velmora-rules.test.yml')
DASHBOARD = os.path.join(MONITORING, 'velmora-dashboard.json')

# What Grafana puts in place of the dashboard's variables: every host, every
# group, and a rate window a few scrapes long.
SUBSTITUTES = {'instance': '.*', 'group': '.*', '__rate_interval': '1m', 'datasource': 'prometheus'}


def substitute(text, values=SUBSTITUTES):
    def one(match):
        name = match.group(1) or match.group(2)
        if name not in values:
            raise KeyError('no value for the dashboard variable $' + name)
        return values[name]
    return re.sub(r'\$\{(\w+)\}|\$(\w+)', one, text)


def dashboard_queries(values=SUBSTITUTES):
    """(panel title, expression) for every query of every panel, variables replaced."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    queries = []
    for panel in dashboard['panels']:
        for target in panel.get('targets', []):
            queries.append((panel['title'], substitute(target['expr'], values)))
        if panel['type'] != 'row' and not panel.get('targets'):
            raise ValueError('panel without a query: ' + panel['title'])
    return queries


def variable_queries():
    """The label_values() queries of the dashboard's variables: (metric selector, label)."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    found = []
    for variable in dashboard['templating']['list']:
        if variable['type'] != 'query':
            continue
        match = re.fullmatch(r'label_values\((.*), *(\w+)\)', variable['definition'])
        found.append((substitute(match.group(1)), match.group(2)))
    return found
