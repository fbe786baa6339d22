#!/usr/bin/env python3
"""Regenerates src/tools/connectors/luminance/operations.json from the service's public
OpenAPI description (python3-yaml). Run by hand when the API description changes:

    scripts/generate-luminance-operations.py luminance-public-api-v1.5-openapi.yml

The public description leaves out the document-annotation operations that change annotations
(create, update and delete, singly and by filter, under all three document paths) and the
single-annotation reads; they are added below in the shape of their matter-annotation
siblings. Their filters are those the annotation lists take, so the lists get them too.
"""

import json
import re
import sys
from pathlib import Path

import yaml

OUT = Path(__file__).resolve().parent.parent / "src/tools/connectors/luminance/operations.json"
METHODS = ("get", "post", "patch", "delete")
ARTICLES = {"a", "an", "the"}


def tool_name(title):
    words = re.sub(r"[^a-z0-9]+", " ", title.lower()).split()
    return "_".join(w for w in words if w not in ARTICLES)


def resolve(node, components):
    """Inlines every $ref so that each row's schemas stand alone."""
    if isinstance(node, dict):
        if "$ref" in node:
            section, name = node["$ref"].split("/")[-2:]
            return resolve(components[section][name], components)
        return {k: resolve(v, components) for k, v in node.items()}
    if isinstance(node, list):
        return [resolve(v, components) for v in node]
    return node


def param(name, location, schema, required=False, description=None):
    row = {"name": name, "in": location, "required": required, "schema": schema}
    if description:
        row["description"] = description
    return row


def path_param(name):
    return param(name, "path", {"type": "integer"}, required=True)


# --- the annotation operations the public description lacks ---------------------------------

def annotation_filters(with_id_note):
    """The fields annotations can be filtered by, in the order the service documents them."""
    id_schema = {"oneOf": [{"type": "integer"}, {"type": "array", "items": {"type": "integer"}}]}
    return [
        param("id", "query", id_schema, description="Annotation ID or IDs to match" if with_id_note else None),
        param("type", "query", {"type": "string"}),
        param("roles", "query", {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]}),
        param("state", "query", {"type": "string", "enum": ["active", "deleted"]}),
        param("created_by", "query", {"type": "integer"}),
        param("created_after", "query", {"type": "string", "format": "date-time"},
              description="Only annotations created after this time (ISO 8601)"),
        param("created_before", "query", {"type": "string", "format": "date-time"},
              description="Only annotations created before this time (ISO 8601)"),
        param("annotation_type_id", "query", {"type": "integer"}, description="Annotation type ID"),
        param("annotation_source_id", "query", {"type": "integer"}),
    ]


PRETTY = param("pretty", "query", {"type": "string", "enum": ["true", "false"]})

ANNOTATION_BODY = {
    "type": "object",
    "properties": {
        "annotation_type_id": {"type": "integer"},
        "type": {"type": "string"},
        "roles": {"type": "array", "items": {"type": "string"}},
        "content": {},
        "state": {"type": "string", "enum": ["active", "deleted"]},
        "external_reference": {"type": "object"},
    },
}
CREATE_BODY = {
    "type": "object",
    "properties": {"annotations": {"type": "array", "items": ANNOTATION_BODY}},
    "required": ["annotations"],
}

NOTES = {
    "create": "Only annotations of types that accept manual input can be created; "
              "system-generated annotations are created by the analysis.",
    "update_by_filter": "Replaces the fields given in the body on every matching annotation. "
                        "System-generated annotations cannot be replaced.",
    "delete_by_filter": "Deletes every matching annotation. System-generated annotations cannot be deleted.",
    "get": "Annotations of every type can be read, system-generated ones included.",
    "update": "Replaces the fields given in the body. System-generated annotations cannot be replaced.",
    "delete": "System-generated annotations cannot be deleted.",
}


def annotation_rows(scope_title, base, scope_params):
    """The six annotation operations for one document path, in the service's order."""
    suffix = f" ({scope_title})" if scope_title else ""
    one = base + "/{annotation_id}"
    one_params = scope_params + [path_param("annotation_id")]
    json_body = lambda schema: {"kind": "json", "schema": schema, "required": True}  # noqa: E731
    return {
        "create": row(f"Create document annotations{suffix}", "POST", base, scope_params,
                      body=json_body(CREATE_BODY), note=NOTES["create"]),
        "update_by_filter": row(f"Update document annotations by filter{suffix}", "PATCH", base,
                                scope_params + annotation_filters(True) + [PRETTY], bulk=True,
                                body=json_body({"type": "object"}), note=NOTES["update_by_filter"]),
        "delete_by_filter": row(f"Delete document annotations by filter{suffix}", "DELETE", base,
                                scope_params + annotation_filters(True), bulk=True,
                                note=NOTES["delete_by_filter"]),
        "get": row(f"Get document annotation{suffix}", "GET", one, one_params, note=NOTES["get"]),
        "update": row(f"Update document annotation{suffix}", "PATCH", one, one_params,
                      body=json_body(ANNOTATION_BODY), note=NOTES["update"]),
        "delete": row(f"Delete document annotation{suffix}", "DELETE", one, one_params, note=NOTES["delete"]),
    }


def row(title, method, path, params, bulk=False, body=None, response="json", note=None, tag="Document Annotations"):
    where = f"{method} {path}"
    return {
        "name": tool_name(title),
        "title": title,
        "tag": tag,
        "description": f"{note}\n\n{where}" if note else where,
        "method": method,
        "path": path,
        "params": params,
        "bulk": bulk,
        "body": body,
        "response": response,
    }


# --- conversion ---------------------------------------------------------------------------

BULK_TITLE = re.compile(r"\bby filter\b|^Delete multiple ")


def convert(op, method, path, components):
    params = []
    for p in resolve(op.get("parameters", []), components):
        params.append(param(p["name"], p["in"], p["schema"], required=bool(p.get("required")) or p["in"] == "path",
                            description=p.get("description")))
    body = None
    request = op.get("requestBody")
    if request:
        content = request.get("content", {})
        if "application/json" in content:
            schema = resolve(content["application/json"].get("schema", {}), components)
            body = {"kind": "json", "schema": schema, "required": bool(request.get("required"))}
        else:
            body = {"kind": "binary", "required": bool(request.get("required"))}
    ok = op.get("responses", {}).get("200", {}).get("content", {})
    response = "binary" if "application/octet-stream" in ok else "json"
    title = op["summary"].strip()
    tag = op["tags"][0]
    return row(title, method.upper(), path, params, bulk=bool(BULK_TITLE.search(title)), body=body,
               response=response, note=(op.get("description") or "").strip() or None, tag=tag)


def build(api):
    components = api.get("components", {})
    rows = [convert(op, m, path, components)
            for path, item in api["paths"].items() for m, op in item.items() if m in METHODS]
    by_name = {r["name"]: r for r in rows}

    folder = "/api2/projects/{project_id}/folders/{folder_id}/documents/{document_id}/annotations"
    project = "/api2/projects/{project_id}/documents/{document_id}/annotations"
    task = "/api2/projects/{project_id}/tasks/{task_id}/reviews/documents/{document_id}/annotations"
    scopes = [
        ("folder-scoped path", folder, ["project_id", "folder_id", "document_id"],
         "list_document_annotations_folder_scoped_path", "retrieve_annotation_text_folder_scoped_path"),
        ("", project, ["project_id", "document_id"],
         "list_document_annotations", "retrieve_annotation_text"),
        ("task-scoped path", task, ["project_id", "task_id", "document_id"],
         "list_document_annotations_task_review_path", "retrieve_annotation_text_task_review_path"),
    ]
    for scope_title, base, path_names, list_name, text_name in scopes:
        listing = by_name[list_name]
        if scope_title:
            listing["title"] = f"List document annotations ({scope_title})"
            listing["name"] = tool_name(listing["title"])
        # Every list takes the filters that the by-filter changes take.
        listing["params"] = [path_param(n) for n in path_names] + annotation_filters(False) + [PRETTY]
        listing["tag"] = by_name[text_name]["tag"] = "Document Annotations"
        # The service reads "id" as a list of annotation ids, one pair per id.
        for p in by_name[text_name]["params"]:
            if p["name"] == "id":
                p["schema"] = {"type": "array", "items": {"type": "integer"}}
        added = annotation_rows(scope_title, base, [path_param(n) for n in path_names])
        at = rows.index(listing) + 1
        rows[at:at] = [added[k] for k in ("create", "update_by_filter", "delete_by_filter", "get", "update", "delete")]
        # The annotation text follows the single-annotation operations.
        rows.remove(by_name[text_name])
        rows.insert(rows.index(added["delete"]) + 1, by_name[text_name])
    return rows


def check(rows):
    names = [r["name"] for r in rows]
    assert len(names) == len(set(names)), "duplicate tool names"
    for r in rows:
        placeholders = re.findall(r"\{([^}]+)\}", r["path"])
        path_params = [p["name"] for p in r["params"] if p["in"] == "path"]
        assert placeholders == path_params, r["name"]
        assert (r["body"] is not None) == (r["method"] in ("POST", "PATCH")), r["name"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: generate-luminance-operations.py <openapi.yml>")
    api = yaml.safe_load(Path(sys.argv[1]).read_text(encoding="utf-8"))
    rows = build(api)
    check(rows)
    document = {"api_version": str(api["info"]["version"]), "operations": rows}
    OUT.write_text(json.dumps(document, indent=2, ensure_ascii=False), encoding="utf-8")
    print(f"{OUT}: {len(rows)} operations")


if __name__ == "__main__":
    main()
