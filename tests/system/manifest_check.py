#!/usr/bin/python3
"""Checks Kubernetes manifests offline against the API's own types (the
models of the Kubernetes Python client, generated from the API's OpenAPI
schema): every field known, every value of its type, required fields
present; then what the shipped objects must hold: the Deployment's settings,
the NetworkPolicy, the labels, and no Secret (the operator makes it).

usage: manifest_check.py IMAGE_UID FILE...   (FILE: YAML, '-' for stdin;
each FILE one rendered kustomization)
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


LABELS = ("app.kubernetes.io/name", "app.kubernetes.io/instance", "app.kubernetes.io/part-of",
          "app.kubernetes.io/managed-by")
SELECTOR = ("app.kubernetes.io/name", "app.kubernetes.io/instance")


def check_labels(where, labels, extra=()):
    for key in LABELS + tuple(extra):
        if not labels.get(key):
            fault(where, f"no label {key}")


def check_pod_labels(doc):
    """The pods carry the labels, and the selector picks them by name and instance."""
    name = doc["metadata"]["name"]
    selector = doc["spec"].get("selector", {}).get("matchLabels", {})
    pod_labels = doc["spec"]["template"]["metadata"].get("labels", {})
    check_labels(f"{name}.template", pod_labels, ("app.kubernetes.io/component",))
    expect(f"{name}.selector keys", sorted(selector), sorted(SELECTOR))
    for key, value in selector.items():
        expect(f"{name}.template label {key}", pod_labels.get(key), value)


def check_network_policy(doc, deployment):
    """Ingress only from a scraper chosen by labels, to the metrics port;
    egress only to DNS and HTTPS; the bot's own pods selected."""
    where = f"NetworkPolicy/{doc['metadata']['name']}"
    spec = doc["spec"]
    if deployment is not None:
        expect(f"{where}.podSelector", spec.get("podSelector", {}).get("matchLabels"),
               deployment["spec"]["selector"]["matchLabels"])
    expect(f"{where}.policyTypes", sorted(spec.get("policyTypes", [])), ["Egress", "Ingress"])
    ingress = spec.get("ingress", [])
    if len(ingress) != 1:
        return fault(where, f"{len(ingress)} ingress rules, should be 1 (the scraper's)")
    expect(f"{where}.ingress ports", ingress[0].get("ports"), [{"port": 9464, "protocol": "TCP"}])
    peers = ingress[0].get("from", [])
    if not peers:
        fault(where, "ingress from anywhere")
    for peer in peers:
        if "ipBlock" in peer or not peer.get("podSelector", {}).get("matchLabels"):
            fault(where, f"ingress peer {peer} is not a scraper chosen by its labels")
        if not peer.get("namespaceSelector", {}).get("matchLabels"):
            fault(where, f"ingress peer {peer} names no namespace")
    ports = sorted((p.get("protocol", "TCP"), p["port"]) for rule in spec.get("egress", []) for p in rule.get("ports", []))
    expect(f"{where}.egress ports", ports, [("TCP", 53), ("TCP", 443), ("UDP", 53)])
    for rule in spec.get("egress", []):
        if not rule.get("ports"):
            fault(where, "an egress rule without ports")


def check_references(deployment):
    """Each account's Deployment mounts its own Secret and volume: NAME-config, NAME-data."""
    name = deployment["metadata"]["name"]
    pod = deployment["spec"]["template"]["spec"]
    for v in pod.get("volumes", []):
        if "secret" in v:
            expect(f"{name}.secretName", v["secret"].get("secretName"), f"{name}-config")
        if "persistentVolumeClaim" in v:
            expect(f"{name}.claimName", v["persistentVolumeClaim"].get("claimName"), f"{name}-data")


def main():
    image_uid = int(sys.argv[1])
    kinds = []
    for path in sys.argv[2:]:
        text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8").read()
        docs = [doc for doc in yaml.safe_load_all(text) if doc]
        deployments = [d for d in docs if d.get("kind") == "Deployment"]
        if len(deployments) != 1:
            fault(path, f"{len(deployments)} Deployments, should be 1")
        policies = [d for d in docs if d.get("kind") == "NetworkPolicy"]
        if len(policies) != 1:
            fault(path, f"{len(policies)} NetworkPolicies, should be 1")
        for doc in docs:
            where = f"{path}:{doc.get('kind')}/{doc.get('metadata', {}).get('name')}"
            model = model_for(doc.get("apiVersion", ""), doc.get("kind", ""))
            if model is None:
                fault(where, f"no API type for {doc.get('apiVersion')} {doc.get('kind')}")
                continue
            check(doc, model.__name__, where)
            check_required(doc, model.__name__, where)
            kinds.append(doc["kind"])
            component = ("app.kubernetes.io/component",) if doc["kind"] == "Deployment" else ()
            check_labels(where, doc["metadata"].get("labels", {}), component)
            if doc["kind"] == "Secret":
                # Applying the manifests must never replace the account's token.
                fault(where, "a Secret among the manifests: the operator makes it (kubectl create secret)")
            if doc["kind"] == "Deployment":
                check_deployment(doc, image_uid)
                check_pod_labels(doc)
                check_references(doc)
            if doc["kind"] == "NetworkPolicy":
                check_network_policy(doc, deployments[0] if len(deployments) == 1 else None)
            if doc["kind"] == "PersistentVolumeClaim":
                expect(f"{where}.accessModes", doc["spec"].get("accessModes"), ["ReadWriteOnce"])
    for line in faults:
        print(line)
    print(f"manifest_check: {len(kinds)} objects ({', '.join(sorted(set(kinds)))}), {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
