#!/usr/bin/python3
"""Checks Kubernetes manifests offline against the API's own types (the
models of the Kubernetes Python client, generated from the API's OpenAPI
schema): every field known, every value of its type, required fields
present; then what the shipped Deployment must hold.

usage: manifest_check.py IMAGE_UID FILE...   (FILE: YAML, '-' for stdin)
Prints one line per fault and exits 1 if there is any."""
import re
import sys

import kubernetes.client as k8s
import yaml

faults = []


def fault(where, text):
    faults.append(f"{where}: {text}")


def model_for(api_version, kind):
    group_version = api_version.split("/")[-1]
    version = group_version[0].upper() + group_version[1:]
    return getattr(k8s, version + kind, None)


PRIMITIVES = {"str": str, "int": int, "bool": bool, "float": (int, float)}


def check(value, type_name, where):
    if type_name == "object":
        return
    m = re.fullmatch(r"list\[(.+)\]", type_name)
    if m:
        if not isinstance(value, list):
            return fault(where, f"expected a list, got {type(value).__name__}")
        for i, item in enumerate(value):
            check(item, m.group(1), f"{where}[{i}]")
        return
    m = re.fullmatch(r"dict\(str, (.+)\)", type_name)
    if m:
        if not isinstance(value, dict):
            return fault(where, f"expected a map, got {type(value).__name__}")
        for key, item in value.items():
            check(item, m.group(1), f"{where}.{key}")
        return
    if type_name in PRIMITIVES:
        ok = isinstance(value, PRIMITIVES[type_name]) and not (type_name != "bool" and isinstance(value, bool))
        if not ok:
            fault(where, f"expected {type_name}, got {type(value).__name__} {value!r}")
        return
    if type_name == "datetime":
        return
    model = getattr(k8s, type_name, None)
    if model is None:
        return fault(where, f"unknown type {type_name}")
    if not isinstance(value, dict):
        return fault(where, f"expected a {type_name} object, got {type(value).__name__}")
    by_json = {json: py for py, json in model.attribute_map.items()}
    for key, item in value.items():
        if key not in by_json:
            fault(where, f"unknown field {key!r} in {type_name}")
            continue
        check(item, model.openapi_types[by_json[key]], f"{where}.{key}")


def check_required(doc, type_name, where):
    """Required fields and enumerations: the models' own setters."""
    try:
        k8s.ApiClient().deserialize(_Response(doc), type_name)
    except (ValueError, TypeError) as e:
        fault(where, f"{type_name}: {e}")


class _Response:
    def __init__(self, value):
        import json
        self.data = json.dumps(value)


def expect(where, actual, wanted):
    if actual != wanted:
        fault(where, f"is {actual!r}, should be {wanted!r}")


def check_deployment(doc, image_uid):
    name = doc["metadata"]["name"]
    spec = doc["spec"]
    pod = spec["template"]["spec"]
    expect(f"{name}.replicas", spec.get("replicas"), 1)
    expect(f"{name}.strategy", spec.get("strategy", {}).get("type"), "Recreate")
    expect(f"{name}.terminationGracePeriodSeconds", pod.get("terminationGracePeriodSeconds"), 120)
    sc = pod.get("securityContext", {})
    expect(f"{name}.runAsNonRoot", sc.get("runAsNonRoot"), True)
    expect(f"{name}.runAsUser", sc.get("runAsUser"), image_uid)
    expect(f"{name}.fsGroup", sc.get("fsGroup"), image_uid)
    expect(f"{name}.fsGroupChangePolicy", sc.get("fsGroupChangePolicy"), "OnRootMismatch")
    expect(f"{name}.seccompProfile", sc.get("seccompProfile", {}).get("type"), "RuntimeDefault")
    (container,) = pod["containers"]
    csc = container.get("securityContext", {})
    expect(f"{name}.readOnlyRootFilesystem", csc.get("readOnlyRootFilesystem"), True)
    expect(f"{name}.allowPrivilegeEscalation", csc.get("allowPrivilegeEscalation"), False)
    expect(f"{name}.capabilities.drop", csc.get("capabilities", {}).get("drop"), ["ALL"])
    expect(f"{name}.livenessProbe", container.get("livenessProbe", {}).get("exec", {}).get("command"),
           ["tallybot", "--health", "live"])
    expect(f"{name}.readinessProbe", container.get("readinessProbe", {}).get("exec", {}).get("command"),
           ["tallybot", "--health", "ready"])
    annotations = spec["template"]["metadata"].get("annotations", {})
    expect(f"{name}.prometheus.io/scrape", annotations.get("prometheus.io/scrape"), "true")
    expect(f"{name}.prometheus.io/port", annotations.get("prometheus.io/port"), "9464")
    volumes = {v.get("name"): v for v in pod.get("volumes", [])}
    mounts = {m.get("mountPath"): m for m in container.get("volumeMounts", [])}
    config = mounts.get("/data/config.toml", {})
    expect(f"{name}.config mount subPath", config.get("subPath"), "config.toml")
    secret = volumes.get(config.get("name"), {}).get("secret", {})
    expect(f"{name}.config defaultMode", secret.get("defaultMode"), 0o440)
    data = volumes.get(mounts.get("/data", {}).get("name"), {})
    if "persistentVolumeClaim" not in data:
        fault(name, "/data is not a PersistentVolumeClaim")
    if "requests" not in container.get("resources", {}):
        fault(name, "no resource requests")


def main():
    image_uid = int(sys.argv[1])
    kinds = []
    for path in sys.argv[2:]:
        text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8").read()
        for doc in yaml.safe_load_all(text):
            if not doc:
                continue
            where = f"{path}:{doc.get('kind')}/{doc.get('metadata', {}).get('name')}"
            model = model_for(doc.get("apiVersion", ""), doc.get("kind", ""))
            if model is None:
                fault(where, f"no API type for {doc.get('apiVersion')} {doc.get('kind')}")
                continue
            check(doc, model.__name__, where)
            check_required(doc, model.__name__, where)
            kinds.append(doc["kind"])
            if doc["kind"] == "Deployment":
                check_deployment(doc, image_uid)
            if doc["kind"] == "PersistentVolumeClaim":
                expect(f"{where}.accessModes", doc["spec"].get("accessModes"), ["ReadWriteOnce"])
    for line in faults:
        print(line)
    print(f"manifest_check: {len(kinds)} objects ({', '.join(sorted(set(kinds)))}), {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
