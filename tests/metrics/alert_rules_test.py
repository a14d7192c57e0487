#!/usr/bin/python3
"""The alert rules an operator loads, checked two ways:
 1. every alert has a severity (critical or warning) and the annotations an
    on-call person reads: summary, description, runbook_systemd and
    runbook_kubernetes;
 2. `promtool test rules` on the cases of TESTS: each alert fires on its
    condition and stays quiet on what mends itself. The runbook prose is
    left out of that copy of the rules (the cases would only restate it);
    the summary stays, as it is rendered from the alert's labels and value.

usage: alert_rules_test.py PROMTOOL RULES TESTS"""
import os
import subprocess
import sys
import tempfile

import yaml

REQUIRED = ("summary", "description", "runbook_systemd", "runbook_kubernetes")
SEVERITIES = ("critical", "warning")


def main():
    promtool, rules_path, tests_path = sys.argv[1:]
    with open(rules_path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    faults = []
    for group in rules["groups"]:
        for rule in group["rules"]:
            name = rule.get("alert")
            if name is None:
                continue
            severity = rule.get("labels", {}).get("severity")
            if severity not in SEVERITIES:
                faults.append(f"{name}: severity {severity!r}, not one of {SEVERITIES}")
            annotations = rule.get("annotations", {})
            for key in REQUIRED:
                if not str(annotations.get(key, "")).strip():
                    faults.append(f"{name}: no {key} annotation")
            rule["annotations"] = {"summary": annotations.get("summary", "")}
    for line in faults:
        print(line)
    if faults:
        return 1

    with open(tests_path, encoding="utf-8") as f:
        tests = yaml.safe_load(f)
    with tempfile.TemporaryDirectory(prefix="alert-rules.") as tmp:
        with open(os.path.join(tmp, "alerts.yml"), "w", encoding="utf-8") as f:
            yaml.safe_dump(rules, f, allow_unicode=True, sort_keys=False)
        tests["rule_files"] = ["alerts.yml"]
        with open(os.path.join(tmp, "tests.yml"), "w", encoding="utf-8") as f:
            yaml.safe_dump(tests, f, allow_unicode=True, sort_keys=False)
        return subprocess.run([promtool, "test", "rules", "tests.yml"], cwd=tmp, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
