#!/usr/bin/env python3
"""restgen: writes a REST client package (C++) from its operation table.

    restgen.py --table zem.ops --package zem --header cvapi/zem/zem.gen.h --out DIR
               [--shards N] [--test-out DIR --test-shards M]

The table holds one operation per line, then the package's records:

    op <Name> <METHOD> <path> [param...] [body=record|object|value|raw] [answer=<code>:<kind>...]
        path:   "/devices/{device_id}"; each {name} is a path parameter, a text argument
        param:  q:<wire>:<type>[?]  query parameter    h:<wire>:<type>  header parameter
                type: str, int, bool or a text type; "?" marks an optional one (sent only when
                present); without it the parameter is required and always sent
        body:   record: typed record <Name>JSONRequestBody (declared below), with the raw form
                object / value: a free-form JSON object / any JSON value, with the raw form
                raw: the raw form only (then <Name> ends in WithBody)
        answer: a typed answer: the status code and the kind (object or value) that the
                parser decodes a JSON answer of that code as (with "responses" only)
    responses                                 the package has typed answers: a response record
                                              and a parser per operation, ClientWithResponses
    base <path>                               the API's base path ("/api/v2.2/"), for the tests
    text <Name>                               a named text type
    record <Name>                             a record, its fields on the indented lines after:
      <Field> <json key> <type>[?]            type: str int int32 bool f32 f64 any object,
                                              a record or text type, or []<type>; "?" leaves
                                              the field out of the JSON when absent
      <Field> <json key> {}                   a nested record without a name of its own, its
        <Field> <json key> <type>[?]          fields indented deeper below it

The generator derives each operation's name from its method and path (GET "/nodes/{id}" is
GetNodesId) and refuses a table whose name differs. The generated code is split into N source
files of about equal size; with --test-out it also writes tests that call every form of every
operation against the recording server of tests/fakes (see restgen_tests.py).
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
BODY_KINDS = ("record", "object", "value", "raw")
ANSWER_KINDS = ("object", "value")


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


def cpp_str(s):
    """A C++ string literal of the UTF-8 bytes of s (non-ASCII and controls as octal escapes)."""
    data = s.encode("utf-8") if isinstance(s, str) else s
    out = []
    for b in data:
        c = chr(b)
        if c == "\\" or c == '"':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7f and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


class Param:
    def __init__(self, loc, wire, typ, optional):
        self.loc, self.wire, self.type, self.optional = loc, wire, typ, optional
        self.field = camel(wire)


class Op:
    def __init__(self, line_no, tokens):
        if len(tokens) < 4:
            raise TableError(f"line {line_no}: op needs a name, a method and a path")
        self.line = line_no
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
                if len(parts) != 3 or not parts[1]:
                    raise TableError(f"line {line_no}: bad parameter {t}")
                loc, wire, typ = parts
                optional = typ.endswith("?")
                typ = typ.rstrip("?")
                if loc == "h" and optional:
                    raise TableError(f"line {line_no}: header parameter {wire} cannot be optional")
                (self.query if loc == "q" else self.headers).append(Param(loc, wire, typ, optional))
            elif t.startswith("body="):
                if self.body is not None:
                    raise TableError(f"line {line_no}: two bodies")
                self.body = t[5:]
                if self.body not in BODY_KINDS:
                    raise TableError(f"line {line_no}: bad body kind {self.body}")
            elif t.startswith("answer="):
                code, _, kind = t[7:].partition(":")
                if kind not in ANSWER_KINDS or not re.fullmatch(r"[1-5][0-9][0-9]", code):
                    raise TableError(f"line {line_no}: bad answer {t}")
                if any(c == int(code) for c, _ in self.answers):
                    raise TableError(f"line {line_no}: answer {code} given twice")
                self.answers.append((int(code), kind))
            else:
                raise TableError(f"line {line_no}: unknown token {t}")
        fields = [p.field for p in self.params]
        if len(set(fields)) != len(fields):
            raise TableError(f"line {line_no}: two parameters share the field name of {self.name}")
        derived = derive_name(self.method, self.path)
        want = derived + "WithBody" if self.body == "raw" else derived
        if self.name != want:
            raise TableError(
                f"line {line_no}: operation {self.name} should be named {want} "
                f"({self.method} {self.path})")
        self.base = derived  # name of the family: builders, Params, Response, Parse...
        self.answers.sort()

    @property
    def params(self):
        return self.query + self.headers

    @property
    def has_json_form(self):
        return self.body in ("record", "object", "value")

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


class Field:
    def __init__(self, name, key, typ, optional, sub=None):
        self.name, self.key, self.type, self.optional, self.sub = name, key, typ, optional, sub


class Record:
    def __init__(self, name):
        self.name = name  # None for a nested record without a name of its own
        self.fields = []


class Table:
    def __init__(self, path, package):
        self.package = package
        self.ops, self.records, self.texts = [], {}, []
        self.record_order = []
        self.responses = False
        self.base_path = None
        stack = []  # (indent, record) of the records whose fields are being read
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                tokens = line.split()
                indent = len(line) - len(line.lstrip())
                if indent:
                    # A field belongs to the innermost record opened by a less indented line.
                    while stack and stack[-1][0] >= indent:
                        stack.pop()
                    if not stack:
                        raise TableError(f"line {no}: field outside a record")
                    if len(tokens) != 3:
                        raise TableError(f"line {no}: a field is <Field> <key> <type>")
                    rec = stack[-1][1]
                    name, key, typ = tokens
                    if any(fl.name == name for fl in rec.fields):
                        raise TableError(f"line {no}: field {name} declared twice")
                    if typ == "{}":
                        sub = Record(None)
                        rec.fields.append(Field(name, key, "{}", False, sub))
                        stack.append((indent, sub))
                    else:
                        rec.fields.append(Field(name, key, typ.rstrip("?"), typ.endswith("?")))
                    continue
                stack = []
                if tokens[0] == "op":
                    self.ops.append(Op(no, tokens))
                elif tokens[0] == "text" and len(tokens) == 2:
                    self.texts.append(tokens[1])
                elif tokens[0] == "responses" and len(tokens) == 1:
                    self.responses = True
                elif tokens[0] == "base" and len(tokens) == 2 and tokens[1].endswith("/"):
                    self.base_path = tokens[1]
                elif tokens[0] == "record" and len(tokens) == 2:
                    if tokens[1] in self.records:
                        raise TableError(f"line {no}: record {tokens[1]} declared twice")
                    rec = self.records[tokens[1]] = Record(tokens[1])
                    self.record_order.append(tokens[1])
                    stack = [(0, rec)]
                else:
                    raise TableError(f"line {no}: cannot read {line.strip()}")
        self.check()

    def check(self):
        names = [o.name for o in self.ops]
        dup = {n for n in names if names.count(n) > 1}
        if dup:
            raise TableError(f"operations declared twice: {', '.join(sorted(dup))}")
        routes = [(o.method, re.sub(r"\{[^}]+\}", "{}", o.path)) for o in self.ops]
        dup = {f"{m} {p}" for m, p in routes if routes.count((m, p)) > 1}
        if dup:
            raise TableError(f"routes declared twice: {', '.join(sorted(dup))}")
        for op in self.ops:
            for p in op.params:
                if p.type not in PARAM_TYPES and p.type not in self.texts:
                    raise TableError(f"{op.name}: unknown parameter type {p.type}")
            if op.body == "record" and op.base + "JSONRequestBody" not in self.records:
                raise TableError(f"{op.name}: record {op.base}JSONRequestBody is not declared")
            if op.answers and not self.responses:
                raise TableError(f"{op.name}: typed answers need the responses line")
        for rec in self.records.values():
            self.check_fields(rec, rec.name)

    def check_fields(self, rec, where):
        if not rec.fields and rec.name is None:
            raise TableError(f"{where}: a nested record needs fields")
        for fl in rec.fields:
            if fl.sub is not None:
                self.check_fields(fl.sub, f"{where}.{fl.name}")
            else:
                self.cpp_type(fl.type, f"{where}.{fl.name}")

    def cpp_type(self, typ, where):
        if typ.startswith("[]"):
            return f"std::vector<{self.cpp_type(typ[2:], where)}>"
        if typ in SCALARS:
            return SCALARS[typ]
        if typ in self.records or typ in self.texts:
            # Qualified, so that a field may carry its type's name.
            return f"::{self.package}::{typ}"
        raise TableError(f"{where}: unknown type {typ}")

    def field_type(self, fl, where):
        """(C++ type, left out when absent) of a field that is not a nested record."""
        cpp = self.cpp_type(fl.type, where)
        if fl.optional or fl.type.startswith("[]"):
            return f"std::optional<{cpp}>", fl.optional
        return cpp, False

    def ordered_records(self):
        """Records with the ones they use first."""
        done, out = set(), []

        def uses(rec):
            for fl in rec.fields:
                if fl.sub is not None:
                    yield from uses(fl.sub)
                    continue
                base = fl.type
                while base.startswith("[]"):
                    base = base[2:]
                if base in self.records:
                    yield base

        def visit(name, stack):
            if name in done:
                return
            if name in stack:
                raise TableError(f"record {name} contains itself")
            for used in uses(self.records[name]):
                visit(used, stack | {name})
            done.add(name)
            out.append(name)

        for name in self.record_order:
            visit(name, set())
        return out


# Code -------------------------------------------------------------------------------------


def signature_parts(op, with_body):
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
    """The raw-response call forms: (method name, builder name, body form)."""
    out = []
    if op.body != "raw":
        out.append((op.base, f"New{op.base}Request", "typed" if op.has_json_form else None))
    if op.body is not None:
        out.append((op.base + "WithBody", f"New{op.base}RequestWithBody", "raw"))
    return out


def call_decl(decl, default):
    tail = "const restclient::Editors& editors" + (" = {}" if default else "")
    return ", ".join(["const base::Context& ctx"] + decl + [tail])


def struct_lines(table, rec, indent, where):
    out = []
    pad = "  " * indent
    for fl in rec.fields:
        if fl.sub is not None:
            out.append(f"{pad}struct {{")
            out += struct_lines(table, fl.sub, indent + 1, f"{where}.{fl.name}")
            out.append(f"{pad}}} {fl.name}{{}};  // \"{fl.key}\"")
        else:
            cpp, _ = table.field_type(fl, f"{where}.{fl.name}")
            out.append(f"{pad}{cpp} {fl.name}{{}};  // \"{fl.key}\"")
    return out


def encode_lines(table, rec, var, indent, depth):
    pad = "  " * indent
    out = [f"{pad}w.BeginObject();"]
    for fl in rec.fields:
        if fl.sub is not None:
            inner = f"v{depth + 1}"
            out.append(f"{pad}w.Key({cpp_str(fl.key)});")
            out.append(f"{pad}{{")
            out.append(f"{pad}  const auto& {inner} = {var}.{fl.name};")
            out += encode_lines(table, fl.sub, inner, indent + 1, depth + 1)
            out.append(f"{pad}}}")
            continue
        _, omit = table.field_type(fl, fl.name)
        if omit:
            out.append(f"{pad}if ({var}.{fl.name}) {{")
            out.append(f"{pad}  w.Key({cpp_str(fl.key)});")
            out.append(f"{pad}  Encode(w, *{var}.{fl.name});")
            out.append(f"{pad}}}")
        else:
            out.append(f"{pad}w.Key({cpp_str(fl.key)});")
            out.append(f"{pad}Encode(w, {var}.{fl.name});")
    out.append(f"{pad}w.EndObject();")
    return out


def decode_lines(rec, jvar, ovar, where, indent, depth):
    pad = "  " * indent
    out = []
    for fl in rec.fields:
        at = f"{where}.{fl.key}"
        if fl.sub is not None:
            it, jin, oin = f"it{depth + 1}", f"j{depth + 1}", f"o{depth + 1}"
            out.append(f"{pad}if (auto {it} = {jvar}.find({cpp_str(fl.key)}); "
                       f"{it} != {jvar}.end() && !{it}->is_null()) {{")
            out.append(f"{pad}  const auto& {jin} = *{it};")
            out.append(f"{pad}  if (!{jin}.is_object()) return restclient::DecodeError("
                       f"{jin}, {cpp_str(at)}, \"object\");")
            out.append(f"{pad}  auto& {oin} = {ovar}.{fl.name};")
            out += decode_lines(fl.sub, jin, oin, at, indent + 1, depth + 1)
            out.append(f"{pad}}}")
            continue
        out.append(f"{pad}if (auto st = restclient::DecodeMember({jvar}, {cpp_str(fl.key)}, "
                   f"{ovar}.{fl.name}, {cpp_str(at)}); !st) return st;")
    return out


class Unit:
    """A piece of the generated source; units are spread over the shards whole."""

    def __init__(self, lines):
        self.lines = lines


def record_units(table, h):
    units = []
    for name in table.ordered_records():
        rec = table.records[name]
        h.append(f"struct {name} {{")
        h += struct_lines(table, rec, 1, name)
        h.append("};")
        h.append(f"void Encode(restclient::JsonWriter& w, const {name}& v);")
        h.append(f"base::Status Decode(const nlohmann::json& j, {name}& out, std::string_view where);\n")
        c = [f"void Encode(restclient::JsonWriter& w, const {name}& v) {{", "  using restclient::Encode;"]
        c += encode_lines(table, rec, "v", 1, 0)
        c.append("}\n")
        c.append(f"base::Status Decode(const nlohmann::json& j, {name}& out, std::string_view) {{")
        c.append(f"  if (!j.is_object()) return restclient::DecodeError(j, {cpp_str(name)}, {cpp_str(name)});")
        c += decode_lines(rec, "j", "out", name, 1, 0)
        c.append("  return base::Ok();")
        c.append("}\n")
        units.append(Unit(c))
    return units


def builder_lines(op, builder, body):
    decl, _ = signature_parts(op, body)
    args = ", ".join(["std::string_view server"] + decl)
    c = [f"base::Result<httputil::Request> {builder}({args}) {{"]
    if body == "typed":
        if op.body == "record":
            c.append("  restclient::JsonWriter w;")
            c.append("  Encode(w, body);")
            c.append("  auto bytes = w.Finish();")
        else:
            c.append("  auto bytes = restclient::EncodeValue(body);")
        c.append("  if (!bytes) return base::Err(bytes.error());")
        _, call = signature_parts(op, None)
        call_args = ", ".join(["server"] + call + [
            '"application/json"', "std::make_shared<httputil::BytesBody>(std::move(*bytes))"])
        c.append(f"  return New{op.base}RequestWithBody({call_args});")
        c.append("}\n")
        return c
    c.append(f"  auto url = restclient::ResolveOperation(server, {op.format_expr()});")
    c.append("  if (!url) return base::Err(url.error());")
    if op.query:
        c.append("  restclient::Query query;")
        for p in op.query:
            field = f"params.{p.field}"
            if p.optional:
                c.append(f"  if ({field}) query.Add({cpp_str(p.wire)}, restclient::Text(*{field}));")
            else:
                c.append(f"  query.Add({cpp_str(p.wire)}, restclient::Text({field}));")
        c.append("  url->raw_query = query.Encode();")
        c.append("  url->force_query = false;")
    body_arg = "body" if body == "raw" else "nullptr"
    c.append(f"  auto req = restclient::NewRequest({cpp_str(op.method)}, *url, {body_arg});")
    c.append("  if (!req) return req;")
    if body == "raw":
        c.append("  if (auto st = restclient::AddContentType(*req, content_type); !st) return base::Err(st.error());")
    for p in op.headers:
        c.append(f"  if (auto st = restclient::SetHeader(*req, {cpp_str(p.wire)}, "
                 f"restclient::Text(params.{p.field})); !st) return base::Err(st.error());")
    c.append("  return req;")
    c.append("}\n")
    return c


def generate(table, package, header_include, shards):
    h, units = [], []
    ns = package
    h.append("// Generated by tools/restgen from the operation table; do not edit.")
    h.append("#pragma once\n")
    for inc in ("<cstdint>", "<functional>", "<memory>", "<optional>", "<string>",
                "<string_view>", "<vector>", "<nlohmann/json.hpp>", '"base/context.h"',
                '"base/error.h"', '"base/io.h"', '"cvapi/restclient/restclient.h"',
                '"httputil/http.h"'):
        h.append(f"#include {inc}")
    h.append(f"\nnamespace {ns} {{\n")
    h.append("using HttpRequestDoer = restclient::HttpRequestDoer;")
    h.append("using RequestEditorFn = restclient::RequestEditorFn;")
    h.append("class Client;")
    h.append("using ClientOption = std::function<base::Status(Client&)>;\n")
    for t in table.texts:
        h.append(f"using {t} = std::string;")
    if table.texts:
        h.append("")
    units += record_units(table, h)
    # Parameter records and body aliases.
    for op in table.ops:
        if op.params:
            h.append(f"struct {op.base}Params {{")
            for p in op.params:
                cpp = PARAM_TYPES.get(p.type, p.type)
                if p.optional:
                    cpp = f"std::optional<{cpp}>"
                h.append(f"  {cpp} {p.field}{{}};  // \"{p.wire}\"")
            h.append("};")
        if op.body in ("object", "value"):
            h.append(f"using {op.base}JSONRequestBody = nlohmann::json;  // JSON {op.body}")
    h.append("")
    # Builders.
    h.append("// Request builders: the unsent request, bound to no scope, with no editor applied.")
    for op in table.ops:
        c = []
        for _, builder, body in forms(op):
            decl, _ = signature_parts(op, body)
            args = ", ".join(["std::string_view server"] + decl)
            h.append(f"base::Result<httputil::Request> {builder}({args});")
            c += builder_lines(op, builder, body)
        for method, builder, body in forms(op):
            decl, call = signature_parts(op, body)
            call_args = ", ".join(["Server()"] + call)
            c.append(f"base::Result<httputil::Response> Client::{method}({call_decl(decl, False)}) {{")
            c.append(f"  return Send(ctx, {builder}({call_args}), editors);")
            c.append("}\n")
        if table.responses:
            c += response_lines(op)
        units.append(Unit(c))
    h.append("")
    methods = []
    for op in table.ops:
        for method, builder, body in forms(op):
            decl, call = signature_parts(op, body)
            methods.append((op, method, decl, call))
    # Interface and client.
    h.append("// One method per operation and per raw form; each returns the raw response.")
    h.append("class ClientInterface {")
    h.append(" public:")
    h.append("  virtual ~ClientInterface() = default;")
    for _, method, decl, _ in methods:
        h.append(f"  virtual base::Result<httputil::Response> {method}({call_decl(decl, True)}) = 0;")
    h.append("};\n")
    h.append("class Client final : public ClientInterface, public restclient::ClientBase {")
    h.append(" public:")
    for _, method, decl, _ in methods:
        h.append(f"  base::Result<httputil::Response> {method}({call_decl(decl, True)}) override;")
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
    if table.responses:
        h.append("")
        h += response_header(table, methods)
    h.append(f"\n}}  // namespace {ns}")

    c = []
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
    c.append("}\n")
    units.append(Unit(c))

    sources = []
    for part in split_units(units, shards):
        lines = ["// Generated by tools/restgen from the operation table; do not edit.",
                 f'#include "{header_include}"', "", "#include <utility>", "",
                 f"namespace {ns} {{", ""]
        for u in part:
            lines += u.lines
        lines += [f"}}  // namespace {ns}", ""]
        sources.append("\n".join(lines))
    return "\n".join(h) + "\n", sources


def split_units(units, shards):
    """Contiguous runs of units of about equal size, one per shard."""
    total = sum(len(u.lines) for u in units)
    parts, current, size = [], [], 0
    for u in units:
        current.append(u)
        size += len(u.lines)
        if len(parts) < shards - 1 and size >= total * (len(parts) + 1) / shards:
            parts.append(current)
            current = []
    parts.append(current)
    while len(parts) < shards:
        parts.append([])
    return parts


# Typed answers ----------------------------------------------------------------------------


def typed_forms(op):
    """(typed form name, raw form name, body form) of an operation."""
    return [(method + "WithResponse", method, body) for method, _, body in forms(op)]


def response_header(table, methods):
    h = ["// Typed answers: each operation's record of the whole answer, with its JSON body decoded",
         "// by status code where the answer has a JSON content type.",
         ]
    for op in table.ops:
        h.append(f"struct {op.base}Response : restclient::TypedResponse {{")
        for code, kind in op.answers:
            h.append(f"  std::optional<nlohmann::json> JSON{code};  // JSON {kind}")
        h.append("};")
        h.append(f"// Reads the answer whole and closes its body.")
        h.append(f"base::Result<{op.base}Response> Parse{op.base}Response(httputil::Response rsp);")
    h.append("")
    h.append("// One method per typed form: the raw form, then the parser of its answer.")
    h.append("class ClientWithResponsesInterface {")
    h.append(" public:")
    h.append("  virtual ~ClientWithResponsesInterface() = default;")
    for op in table.ops:
        for typed, _, body in typed_forms(op):
            decl, _ = signature_parts(op, body)
            h.append(f"  virtual base::Result<{op.base}Response> {typed}({call_decl(decl, True)}) = 0;")
    h.append("};\n")
    h.append("// The typed forms over any ClientInterface, which the caller stores in the one field;")
    h.append("// the raw forms are passed to that client unchanged.")
    h.append(f"class ClientWithResponses final : public ::{table.package}::ClientInterface,")
    h.append("                                  public ClientWithResponsesInterface {")
    h.append(" public:")
    h.append(f"  std::shared_ptr<::{table.package}::ClientInterface> ClientInterface;\n")
    for _, method, decl, _ in methods:
        h.append(f"  base::Result<httputil::Response> {method}({call_decl(decl, True)}) override;")
    h.append("")
    for op in table.ops:
        for typed, _, body in typed_forms(op):
            decl, _ = signature_parts(op, body)
            h.append(f"  base::Result<{op.base}Response> {typed}({call_decl(decl, True)}) override;")
    h.append("};")
    return h


def response_lines(op):
    c = [f"base::Result<{op.base}Response> Parse{op.base}Response(httputil::Response rsp) {{",
         f"  {op.base}Response r;",
         "  if (auto st = restclient::ReadAnswer(std::move(rsp), r); !st) return base::Err(st.error());"]
    for i, (code, kind) in enumerate(op.answers):
        kw = "if" if i == 0 else "} else if"
        c.append(f"  {kw} (restclient::IsJSONAnswer(r, {code})) {{")
        c.append(f"    if (auto st = restclient::DecodeAnswer(r.Body, restclient::AnswerKind::k{kind.title()}, "
                 f"r.JSON{code}); !st) return base::Err(st.error());")
    if op.answers:
        c.append("  }")
    c.append("  return r;")
    c.append("}\n")
    for method, _, body in forms(op):
        decl, call = signature_parts(op, body)
        c.append(f"base::Result<httputil::Response> ClientWithResponses::{method}({call_decl(decl, False)}) {{")
        c.append(f"  return ClientInterface->{method}({', '.join(['ctx'] + call + ['editors'])});")
        c.append("}\n")
    for typed, method, body in typed_forms(op):
        decl, call = signature_parts(op, body)
        c.append(f"base::Result<{op.base}Response> ClientWithResponses::{typed}({call_decl(decl, False)}) {{")
        c.append(f"  auto rsp = ClientInterface->{method}({', '.join(['ctx'] + call + ['editors'])});")
        c.append("  if (!rsp) return base::Err(rsp.error());")
        c.append(f"  return Parse{op.base}Response(std::move(*rsp));")
        c.append("}\n")
    return c


# Output -----------------------------------------------------------------------------------


def write_if_changed(path, text):
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def source_names(base, shards):
    return [base + ".cc"] if shards == 1 else [f"{base}.{i}.cc" for i in range(shards)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--table", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--header", required=True, help="include path of the generated header")
    ap.add_argument("--out", required=True, help="directory of the generated files")
    ap.add_argument("--shards", type=int, default=1, help="number of generated source files")
    ap.add_argument("--test-out", help="directory of the generated tests")
    ap.add_argument("--test-shards", type=int, default=1, help="number of generated test files")
    args = ap.parse_args()
    if args.shards < 1 or args.test_shards < 1:
        ap.error("shards must be at least 1")
    try:
        table = Table(args.table, args.package)
        header, sources = generate(table, args.package, args.header, args.shards)
        tests = None
        if args.test_out:
            import restgen_tests
            tests = restgen_tests.generate(table, args.package, args.header, args.test_shards)
    except TableError as e:
        print(f"{args.table}: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    base = os.path.splitext(os.path.basename(args.header))[0]
    write_if_changed(os.path.join(args.out, base + ".h"), header)
    for name, text in zip(source_names(base, args.shards), sources):
        write_if_changed(os.path.join(args.out, name), text)
    if tests is not None:
        os.makedirs(args.test_out, exist_ok=True)
        for name, text in tests:
            write_if_changed(os.path.join(args.test_out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
