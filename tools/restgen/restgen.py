#!/usr/bin/env python3
"""restgen: writes a REST client package (C++) from its operation table.

    restgen.py --table zem.ops --package zem --header cvapi/zem/zem.gen.h --out DIR

The table holds one operation per line, then the package's records:

    op <Name> <METHOD> <path> [param...] [body=record|object|value|raw] [answer=<code>:<kind>...]
        path:   "/devices/{device_id}"; each {name} is a path parameter, a text argument
        param:  q:<wire>:<type>[?]  query parameter    h:<wire>:<type>  header parameter
                type: str, int, bool or a text type; "?" marks an optional one (sent only when
                present); without it the parameter is required and always sent
        body:   record: typed record <Name>JSONRequestBody (declared below), with the raw form
                object / value: a free-form JSON object / any JSON value, with the raw form
                raw: the raw form only (then <Name> ends in WithBody)
        answer: typed answer by status code, kind object or value (decoded by the parser)
    text <Name>                               a named text type
    record <Name>                             a record, its fields on the indented lines after:
      <Field> <json key> <type>[?]            type: str int int32 bool f32 f64 any object,
                                              a record or text type, or []<type>; "?" leaves
                                              the field out of the JSON when absent

The generator derives each operation's name from its method and path (GET "/nodes/{id}" is
GetNodesId) and refuses a table whose name differs.
"""

import argparse
import os
import re
import sys

SCALARS = {"str": "std::string", "int": "int64_t", "int32": "int32_t", "bool": "bool",
           "f32": "float", "f64": "double", "any": "nlohmann::json", "object": "nlohmann::json"}
PARAM_TYPES = {"str": "std::string", "int": "int64_t", "bool": "bool"}
CPP_KEYWORDS = {"delete", "new", "class", "namespace", "default", "template", "operator",
                "private", "public", "register", "union", "switch", "case", "this"}


class TableError(Exception):
    pass


def camel(word):
    return "".join(w[:1].upper() + w[1:] for w in re.split(r"[_\-]", word) if w)


def derive_name(method, path):
    name = method[:1].upper() + method[1:].lower()
    for seg in path.split("/"):
        if not seg:
            continue
        m = re.fullmatch(r"\{([^}]+)\}", seg)
        name += camel(m.group(1) if m else seg)
    return name


def arg_name(wire):
    n = re.sub(r"[^A-Za-z0-9_]", "_", wire)
    if n[0].isdigit() or n in CPP_KEYWORDS:
        n = "p_" + n
    return n


class Op:
    def __init__(self, line_no, tokens):
        if len(tokens) < 4:
            raise TableError(f"line {line_no}: op needs a name, a method and a path")
        self.name, self.method, self.path = tokens[1], tokens[2].upper(), tokens[3]
        if not self.path.startswith("/"):
            raise TableError(f"line {line_no}: path {self.path} must begin with /")
        self.path_params = re.findall(r"\{([^}]+)\}", self.path)
        if len(set(self.path_params)) != len(self.path_params):
            raise TableError(f"line {line_no}: repeated path parameter in {self.path}")
        self.query, self.headers, self.answers = [], [], []
        self.body = None
        for t in tokens[4:]:
            if t.startswith(("q:", "h:")):
                parts = t.split(":")
                if len(parts) != 3:
                    raise TableError(f"line {line_no}: bad parameter {t}")
                loc, wire, typ = parts
                optional = typ.endswith("?")
                typ = typ.rstrip("?")
                (self.query if loc == "q" else self.headers).append((wire, typ, optional))
            elif t.startswith("body="):
                self.body = t[5:]
                if self.body not in ("record", "object", "value", "raw"):
                    raise TableError(f"line {line_no}: bad body kind {self.body}")
            elif t.startswith("answer="):
                code, _, kind = t[7:].partition(":")
                if kind not in ("object", "value") or not code.isdigit():
                    raise TableError(f"line {line_no}: bad answer {t}")
                self.answers.append((int(code), kind))
            else:
                raise TableError(f"line {line_no}: unknown token {t}")
        derived = derive_name(self.method, self.path)
        want = derived + "WithBody" if self.body == "raw" else derived
        if self.name != want:
            raise TableError(
                f"line {line_no}: operation {self.name} should be named {want} "
                f"({self.method} {self.path})")
        self.base = derived  # name of the builder family
        self.answers.sort()

    @property
    def params(self):
        return self.query + self.headers

    def format_expr(self):
        """C++ expression that formats the path with the styled parameters."""
        parts, last = [], 0
        for m in re.finditer(r"\{([^}]+)\}", self.path):
            if m.start() > last:
                parts.append(cpp_str(self.path[last:m.start()]))
            parts.append(f"restclient::StylePath({arg_name(m.group(1))})")
            last = m.end()
        if last < len(self.path):
            parts.append(cpp_str(self.path[last:]))
        return "std::string(" + ") + std::string(".join(parts) + ")"


def cpp_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Table:
    def __init__(self, path, package):
        self.package = package
        self.ops, self.records, self.texts = [], {}, []
        self.record_order = []
        current = None
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                tokens = line.split()
                if raw[0] in " \t":
                    if current is None:
                        raise TableError(f"line {no}: field outside a record")
                    if len(tokens) != 3:
                        raise TableError(f"line {no}: a field is <Field> <key> <type>")
                    current.append(tuple(tokens))
                    continue
                current = None
                if tokens[0] == "op":
                    self.ops.append(Op(no, tokens))
                elif tokens[0] == "text" and len(tokens) == 2:
                    self.texts.append(tokens[1])
                elif tokens[0] == "record" and len(tokens) == 2:
                    if tokens[1] in self.records:
                        raise TableError(f"line {no}: record {tokens[1]} declared twice")
                    current = self.records[tokens[1]] = []
                    self.record_order.append(tokens[1])
                else:
                    raise TableError(f"line {no}: cannot read {line.strip()}")
        names = [o.name for o in self.ops]
        dup = {n for n in names if names.count(n) > 1}
        if dup:
            raise TableError(f"operations declared twice: {', '.join(sorted(dup))}")
        for op in self.ops:
            for wire, typ, _ in op.params:
                if typ not in PARAM_TYPES and typ not in self.texts:
                    raise TableError(f"{op.name}: unknown parameter type {typ}")
            if op.body == "record" and op.base + "JSONRequestBody" not in self.records:
                raise TableError(f"{op.name}: record {op.base}JSONRequestBody is not declared")
        for rec, fields in self.records.items():
            for fname, key, typ in fields:
                self.cpp_type(typ.rstrip("?"), f"{rec}.{fname}")

    def cpp_type(self, typ, where):
        if typ.startswith("[]"):
            return f"std::vector<{self.cpp_type(typ[2:], where)}>"
        if typ in SCALARS:
            return SCALARS[typ]
        if typ in self.records or typ in self.texts:
            # Qualified, so that a field may carry its type's name.
            return f"::{self.package}::{typ}"
        raise TableError(f"{where}: unknown type {typ}")

    def field_type(self, typ, where):
        optional = typ.endswith("?")
        base = typ.rstrip("?")
        cpp = self.cpp_type(base, where)
        if optional or base.startswith("[]"):
            return f"std::optional<{cpp}>", optional
        return cpp, False

    def ordered_records(self):
        """Records with the ones they use first."""
        done, out = set(), []

        def visit(name, stack):
            if name in done:
                return
            if name in stack:
                raise TableError(f"record {name} contains itself")
            for _, _, typ in self.records[name]:
                base = typ.rstrip("?")
                while base.startswith("[]"):
                    base = base[2:]
                if base in self.records:
                    visit(base, stack | {name})
            done.add(name)
            out.append(name)

        for name in self.record_order:
            visit(name, set())
        return out


def signature_parts(op, table, with_body):
    """(declaration args, call args) after the scope or server."""
    decl, call = [], []
    for p in op.path_params:
        decl.append(f"std::string_view {arg_name(p)}")
        call.append(arg_name(p))
    if op.params:
        decl.append(f"const {op.base}Params& params")
        call.append("params")
    if with_body == "typed":
        decl.append(f"const {op.base}JSONRequestBody& body")
        call.append("body")
    elif with_body == "raw":
        decl.append("std::string_view content_type")
        decl.append("std::shared_ptr<base::Reader> body")
        call += ["content_type", "body"]
    return decl, call


def forms(op):
    """The call forms: (method name, builder name, body form)."""
    out = []
    if op.body != "raw":
        out.append((op.base, f"New{op.base}Request", "typed" if op.body in ("record", "object", "value") else None))
    if op.body is not None:
        out.append((op.base + "WithBody", f"New{op.base}RequestWithBody", "raw"))
    return out


def generate(table, package, header_include):
    h, c = [], []
    guard_ns = package
    h.append("// Generated by tools/restgen from the operation table; do not edit.")
    h.append("#pragma once\n")
    for inc in ("<cstdint>", "<functional>", "<memory>", "<optional>", "<string>",
                "<string_view>", "<vector>", "<nlohmann/json.hpp>", '"base/context.h"',
                '"base/error.h"', '"base/io.h"', '"cvapi/restclient/restclient.h"',
                '"httputil/http.h"'):
        h.append(f"#include {inc}")
    h.append(f"\nnamespace {guard_ns} {{\n")
    h.append("using HttpRequestDoer = restclient::HttpRequestDoer;")
    h.append("using RequestEditorFn = restclient::RequestEditorFn;")
    h.append("class Client;")
    h.append("using ClientOption = std::function<base::Status(Client&)>;\n")
    for t in table.texts:
        h.append(f"using {t} = std::string;")
    if table.texts:
        h.append("")
    # Records.
    for name in table.ordered_records():
        h.append(f"struct {name} {{")
        for fname, key, typ in table.records[name]:
            cpp, _ = table.field_type(typ, f"{name}.{fname}")
            h.append(f"  {cpp} {fname}{{}};  // \"{key}\"")
        h.append("};")
        h.append(f"void Encode(restclient::JsonWriter& w, const {name}& v);")
        h.append(f"base::Status Decode(const nlohmann::json& j, {name}& out, std::string_view where);\n")
        c.append(f"void Encode(restclient::JsonWriter& w, const {name}& v) {{")
        c.append("  using restclient::Encode;")
        c.append("  w.BeginObject();")
        for fname, key, typ in table.records[name]:
            _, omit = table.field_type(typ, fname)
            if omit:
                c.append(f"  if (v.{fname}) {{")
                c.append(f"    w.Key({cpp_str(key)});")
                c.append(f"    Encode(w, *v.{fname});")
                c.append("  }")
            else:
                c.append(f"  w.Key({cpp_str(key)});")
                c.append(f"  Encode(w, v.{fname});")
        c.append("  w.EndObject();")
        c.append("}\n")
        c.append(f"base::Status Decode(const nlohmann::json& j, {name}& out, std::string_view) {{")
        c.append(f"  if (!j.is_object()) return restclient::DecodeError(j, {cpp_str(name)}, {cpp_str(name)});")
        for fname, key, typ in table.records[name]:
            c.append(f"  if (auto st = restclient::DecodeMember(j, {cpp_str(key)}, out.{fname}, "
                     f"{cpp_str(name + '.' + key)}); !st) return st;")
        c.append("  return base::Ok();")
        c.append("}\n")
    # Parameter records and body aliases.
    for op in table.ops:
        if op.params:
            h.append(f"struct {op.base}Params {{")
            for wire, typ, optional in op.params:
                cpp = PARAM_TYPES.get(typ, typ)
                if optional:
                    cpp = f"std::optional<{cpp}>"
                h.append(f"  {cpp} {camel(wire)}{{}};  // \"{wire}\"")
            h.append("};")
        if op.body in ("object", "value"):
            h.append(f"using {op.base}JSONRequestBody = nlohmann::json;  // JSON {op.body}")
    h.append("")
    # Builders.
    h.append("// Request builders: the unsent request, bound to no scope, with no editor applied.")
    for op in table.ops:
        for _, builder, body in forms(op):
            decl, _ = signature_parts(op, table, body)
            args = ", ".join(["std::string_view server"] + decl)
            h.append(f"base::Result<httputil::Request> {builder}({args});")
            c.append(f"base::Result<httputil::Request> {builder}({args}) {{")
            if body == "typed":
                if op.body == "record":
                    c.append("  restclient::JsonWriter w;")
                    c.append("  Encode(w, body);")
                    c.append("  auto bytes = w.Finish();")
                else:
                    c.append("  auto bytes = restclient::EncodeValue(body);")
                c.append("  if (!bytes) return base::Err(bytes.error());")
                _, call = signature_parts(op, table, None)
                call_args = ", ".join(["server"] + call + ['"application/json"',
                                                           "std::make_shared<httputil::BytesBody>(std::move(*bytes))"])
                c.append(f"  return New{op.base}RequestWithBody({call_args});")
                c.append("}\n")
                continue
            c.append(f"  auto url = restclient::ResolveOperation(server, {op.format_expr()});")
            c.append("  if (!url) return base::Err(url.error());")
            if op.query:
                c.append("  restclient::Query query;")
                for wire, typ, optional in op.query:
                    field = f"params.{camel(wire)}"
                    if optional:
                        c.append(f"  if ({field}) query.Add({cpp_str(wire)}, restclient::Text(*{field}));")
                    else:
                        c.append(f"  query.Add({cpp_str(wire)}, restclient::Text({field}));")
                c.append("  url->raw_query = query.Encode();")
                c.append("  url->force_query = false;")
            body_arg = "body" if body == "raw" else "nullptr"
            c.append(f"  auto req = restclient::NewRequest({cpp_str(op.method)}, *url, {body_arg});")
            c.append("  if (!req) return req;")
            if body == "raw":
                c.append("  if (auto st = restclient::AddContentType(*req, content_type); !st) return base::Err(st.error());")
            for wire, typ, optional in op.headers:
                field = f"params.{camel(wire)}"
                if optional:
                    c.append(f"  if ({field}) {{")
                    c.append(f"    if (auto st = restclient::SetHeader(*req, {cpp_str(wire)}, restclient::Text(*{field})); !st) return base::Err(st.error());")
                    c.append("  }")
                else:
                    c.append(f"  if (auto st = restclient::SetHeader(*req, {cpp_str(wire)}, restclient::Text({field})); !st) return base::Err(st.error());")
            c.append("  return req;")
            c.append("}\n")
    h.append("")
    # Interface and client.
    methods = []
    for op in table.ops:
        for method, builder, body in forms(op):
            decl, call = signature_parts(op, table, body)
            methods.append((method, builder, decl, call))
    h.append("// One method per operation and per raw form; each returns the raw response.")
    h.append("class ClientInterface {")
    h.append(" public:")
    h.append("  virtual ~ClientInterface() = default;")
    for method, _, decl, _ in methods:
        args = ", ".join(["const base::Context& ctx"] + decl + ["const restclient::Editors& editors = {}"])
        h.append(f"  virtual base::Result<httputil::Response> {method}({args}) = 0;")
    h.append("};\n")
    h.append("class Client final : public ClientInterface, public restclient::ClientBase {")
    h.append(" public:")
    for method, _, decl, _ in methods:
        args = ", ".join(["const base::Context& ctx"] + decl + ["const restclient::Editors& editors = {}"])
        h.append(f"  base::Result<httputil::Response> {method}({args}) override;")
    h.append("")
    h.append(" private:")
    h.append("  friend base::Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options);")
    h.append("};\n")
    h.append("// Makes a client: the options in order (the first error ends construction), then a")
    h.append("// final \"/\" on the server and, without WithDoer, a platform HTTP client of its own.")
    h.append("base::Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options = {});")
    h.append("ClientOption WithBaseURL(std::string url);")
    h.append("ClientOption WithDoer(std::shared_ptr<HttpRequestDoer> doer);")
    h.append("ClientOption WithEditor(RequestEditorFn editor);")
    h.append(f"\n}}  // namespace {guard_ns}")

    for method, builder, decl, call in methods:
        args = ", ".join(["const base::Context& ctx"] + decl + ["const restclient::Editors& editors"])
        call_args = ", ".join(["Server()"] + call)
        c.append(f"base::Result<httputil::Response> Client::{method}({args}) {{")
        c.append(f"  return Send(ctx, {builder}({call_args}), editors);")
        c.append("}\n")
    c.append("base::Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options) {")
    c.append("  auto c = std::make_shared<Client>();")
    c.append("  c->SetServer(std::move(server));")
    c.append("  for (auto& o : options) {")
    c.append("    if (auto st = o(*c); !st) return base::Err(st.error());")
    c.append("  }")
    c.append("  c->FinishConstruction();")
    c.append("  return c;")
    c.append("}\n")
    c.append("ClientOption WithBaseURL(std::string url) {")
    c.append("  return [url = std::move(url)](Client& c) { return c.SetBaseURL(url); };")
    c.append("}\n")
    c.append("ClientOption WithDoer(std::shared_ptr<HttpRequestDoer> doer) {")
    c.append("  return [doer = std::move(doer)](Client& c) {")
    c.append("    c.SetDoer(doer);")
    c.append("    return base::Ok();")
    c.append("  };")
    c.append("}\n")
    c.append("ClientOption WithEditor(RequestEditorFn editor) {")
    c.append("  return [editor = std::move(editor)](Client& c) {")
    c.append("    c.AddEditor(editor);")
    c.append("    return base::Ok();")
    c.append("  };")
    c.append("}")
    src = ["// Generated by tools/restgen from the operation table; do not edit.",
           f'#include "{header_include}"', "", "#include <utility>", "",
           f"namespace {guard_ns} {{", ""] + c + ["", f"}}  // namespace {guard_ns}", ""]
    return "\n".join(h) + "\n", "\n".join(src)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--table", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--header", required=True, help="include path of the generated header")
    ap.add_argument("--out", required=True, help="directory of the generated files")
    args = ap.parse_args()
    try:
        table = Table(args.table, args.package)
        header, source = generate(table, args.package, args.header)
    except TableError as e:
        print(f"{args.table}: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    base = os.path.splitext(os.path.basename(args.header))[0]
    for name, text in ((base + ".h", header), (base + ".cc", source)):
        path = os.path.join(args.out, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
