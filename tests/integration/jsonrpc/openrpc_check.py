#!/usr/bin/python3
"""Checks the OpenRPC document that "rpc.discover" answered.

usage: openrpc_check.py RESPONSE_FILE

RESPONSE_FILE holds the whole JSON-RPC response, as the server sent it. Checked: the top-level
members in ascending order (as sent), "openrpc" "1.2.6", every "$ref" resolving, and the
document valid against the OpenRPC 1.2.6 meta-schema. Prints the method names, one a line.
Exits non-zero with a message on the first failure.
"""
import json
import pathlib
import sys

import jsonschema

META_SCHEMA = (pathlib.Path(__file__).resolve().parents[2] / "vendor" / "openrpc-meta-schema" /
               "schema.json")


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def meta_validator():
    schema = json.loads(META_SCHEMA.read_text())

    # The bundled meta-schema's JSON Schema part has an `$id` of its own, yet its "#/..."
    # references point into the root document's definitions: drop the inner identifiers so
    # that every reference resolves against the root, as the bundle means.
    def drop_ids(node):
        if isinstance(node, dict):
            if isinstance(node.get("$id"), str):
                del node["$id"]
            for value in node.values():
                drop_ids(value)
        elif isinstance(node, list):
            for value in node:
                drop_ids(value)

    drop_ids(schema)

    class LocalResolver(jsonschema.RefResolver):
        # The meta-schema lists "$id" as a property name; this validator's search for embedded
        # identifiers would take that property's schema for one. All references are local.
        def _find_in_subschemas(self, url):
            return None

        def resolve_remote(self, uri):
            raise jsonschema.RefResolutionError("no remote reference expected: " + uri)

    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema, resolver=LocalResolver.from_schema(schema))


def check_refs(doc):
    schemas = doc["components"]["schemas"]

    def walk(node, where):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if ref is not None:
                prefix = "#/components/schemas/"
                if not ref.startswith(prefix) or ref[len(prefix):] not in schemas:
                    fail(f"{where}: $ref {ref} does not resolve")
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for i, value in enumerate(node):
                walk(value, f"{where}/{i}")

    walk(doc, "")


def main():
    text = pathlib.Path(sys.argv[1]).read_text()
    pairs = json.loads(text, object_pairs_hook=lambda p: p)  # members in the order sent

    def result_pairs():
        for key, value in pairs:
            if key == "result":
                return value
        fail("no result in the response")

    top = [key for key, _ in result_pairs()]
    if top != ["components", "info", "methods", "openrpc", "servers"]:
        fail(f"top-level members are {top}")

    doc = json.loads(text)["result"]
    if doc["openrpc"] != "1.2.6":
        fail(f"openrpc is {doc['openrpc']}")
    check_refs(doc)
    errors = sorted(meta_validator().iter_errors(doc), key=lambda e: list(e.absolute_path))
    for e in errors[:5]:
        print(f"/{'/'.join(map(str, e.absolute_path))}: {e.message[:300]}", file=sys.stderr)
    if errors:
        fail(f"{len(errors)} meta-schema violations")

    # The validator itself must refuse what the meta-schema forbids, or the check above
    # proves nothing.
    broken = json.loads(json.dumps(doc))
    broken["methods"][0]["params"] = [{"name": 1}]
    if meta_validator().is_valid(broken):
        fail("the meta-schema accepted a parameter without a schema")
    broken = dict(doc, openrpc="1.3.0")
    if meta_validator().is_valid(broken):
        fail("the meta-schema accepted another OpenRPC version")

    for method in doc["methods"]:
        print(method["name"])


if __name__ == "__main__":
    main()
