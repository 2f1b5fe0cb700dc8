"""restgen_tests: the generated tests of a REST client package.

Wire tests: every call form of every operation is called once against the recording server of
tests/fakes/rest_wire.h, with arguments taken in turn from the samples below (escapes, dot
segments, empty texts, absent and present optional parameters, bodies of every kind), and what
the server receives is compared with the request that this module works out on its own from the
table: method, raw target, the "Content-Type" and header parameters, and the body bytes. The
wire rules are written here a second time, in Python, so that the C++ runtime is not checked
against itself.

Answer cases (a table with typed answers): each operation's parser with its typed answers, for
the answer matrix that the package's own test runs.
"""

import json
import re

import restgen

PATH_SAMPLES = ["a b/c", ".", "..", "", "x;y,z?#%", "\u00fc\u20ac", "$&+:=@-._~", "...", "42",
                "a/../b"]
STR_SAMPLES = ["x y&z", "", "a=b+c%/?", "\u00fc", "-._~", '{"k": [1]}']
INT_SAMPLES = [50, 0, -3, 9007199254740993]
BOOL_SAMPLES = [True, False]
HEADER_SAMPLES = ["Token s3 x", ""]
CTYPE_SAMPLES = ["text/plain; charset=utf-8", "", "application/x-raw"]
VALUE_SAMPLES = [[1, "<a&b>", {"z": None, "a": 1.5}], "text\u2028x", None, 30,
                 {"k": [True, False]}, {}]
OBJECT_SAMPLES = [{"b": 1, "a": "<&>", "A": [True, None]}, {}, None,
                  {"n": {"y": 2, "x": "\u2029\u00e9"}}]

PATH_SAFE = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~$&+:=@")
QUERY_SAFE = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~")


# The wire rules ---------------------------------------------------------------------------


def text(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    return str(v)


def path_segment(s):
    if s in (".", ".."):
        return "%2E" * len(s)
    return "".join(chr(b) if b in PATH_SAFE else "%%%02X" % b for b in s.encode())


def query_component(s):
    return "".join(chr(b) if b in QUERY_SAFE else "+" if b == 0x20 else "%%%02X" % b
                   for b in s.encode())


class Rec:
    """A record value: its members in declaration order."""

    def __init__(self, items):
        self.items = items


def json_str(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def json_enc(v):
    """Compact JSON as the APIs receive it: free-form object members in ascending byte order."""
    if isinstance(v, Rec):
        return "{" + ",".join(json_str(k) + ":" + json_enc(x) for k, x in v.items) + "}"
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return json_str(v)
    if isinstance(v, list):
        return "[" + ",".join(json_enc(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode())
        return "{" + ",".join(json_str(k) + ":" + json_enc(v[k]) for k in keys) + "}"
    raise TypeError(v)


# C++ expressions --------------------------------------------------------------------------


def cpp_bytes(data):
    """A std::string of these exact bytes."""
    if isinstance(data, str):
        data = data.encode()
    if b"\0" not in data:
        return f"std::string({restgen.cpp_str(data)})"
    return f"std::string({restgen.cpp_str(data)}, {len(data)})"


def cpp_json(v):
    if v is None:
        return "nlohmann::json()"
    return f'nlohmann::json::parse(R"j({json.dumps(v)})j")'


def cpp_scalar(typ, v):
    if typ == "bool":
        return "true" if v else "false"
    if typ in ("int", "int32"):
        return f"int64_t{{{v}}}" if typ == "int" else f"int32_t{{{v}}}"
    return cpp_bytes(v)


OMIT = object()


def record_value(table, rec, full, seed):
    """(C++ designated initializer list, Rec of the expected members) of a record."""
    inits, items = [], []
    for i, fl in enumerate(rec.fields):
        cpp, py = field_value(table, fl, full, seed + i)
        if cpp is not None:
            inits.append(f".{fl.name} = {cpp}")
        if py is not OMIT:
            items.append((fl.key, py))
    return "{" + ", ".join(inits) + "}", Rec(items)


def field_value(table, fl, full, seed):
    """(C++ value or None for the default, expected JSON value or OMIT) of one field."""
    if fl.sub is not None:
        cpp, py = record_value(table, fl.sub, full, seed)
        return cpp, py
    if not full:
        if fl.optional:
            return None, OMIT
        return None, empty_json(table, fl.type)
    return typed_value(table, fl.type, seed)


def empty_json(table, typ):
    if typ.startswith("[]") or typ in ("any", "object"):
        return None
    if typ in ("str",) or typ in table.texts:
        return ""
    if typ in ("int", "int32", "f32", "f64"):
        return 0
    if typ == "bool":
        return False
    if typ in table.records:
        return record_value(table, table.records[typ], False, 0)[1]
    raise restgen.TableError(f"no sample for {typ}")


def typed_value(table, typ, seed):
    """(C++ value, expected JSON) of a present value of a field type."""
    if typ.startswith("[]"):
        inner_cpp, inner_py = typed_value(table, typ[2:], seed)
        return f"{table.cpp_type(typ, typ)}{{{inner_cpp}}}", [inner_py]
    if typ == "str" or typ in table.texts:
        s = STR_SAMPLES[seed % len(STR_SAMPLES)] + "<&>"
        return cpp_bytes(s), s
    if typ in ("int", "int32"):
        return cpp_scalar(typ, -7), -7
    if typ == "bool":
        return "true", True
    if typ in ("f32", "f64"):
        return ("1.5f" if typ == "f32" else "1.5"), 1.5
    if typ == "any":
        v = VALUE_SAMPLES[seed % len(VALUE_SAMPLES)]
        return cpp_json(v), v
    if typ == "object":
        v = {"k": "v<", "seed": seed}
        return cpp_json(v), v
    if typ in table.records:
        inits, py = record_value(table, table.records[typ], True, seed)
        return f"{table.cpp_type(typ, typ)}{inits}", py
    raise restgen.TableError(f"no sample for {typ}")


# Cases ------------------------------------------------------------------------------------


class Form:
    def __init__(self, label, kind, body):
        self.label, self.kind, self.body = label, kind, body  # kind: call, builder, typed, pass


def op_forms(table, op):
    out = []
    for method, builder, body in restgen.forms(op):
        raw = body == "raw"
        out.append((Form("raw call" if raw else "call", "call", body), method))
        out.append((Form("raw builder" if raw else "builder", "builder", body), builder))
        if table.responses:
            out.append((Form("typed raw" if raw else "typed", "typed", body), method + "WithResponse"))
            out.append((Form("passed raw" if raw else "passed", "pass", body), method))
    return out


def case_lines(table, pkg, op, op_index):
    lines = []
    for k, (form, fn) in enumerate(op_forms(table, op)):
        seed = op_index * 7 + k
        args, path = [], op.path
        for i, p in enumerate(op.path_params):
            v = PATH_SAMPLES[(seed + i) % len(PATH_SAMPLES)]
            args.append(cpp_bytes(v))
            path = path.replace("{" + p + "}", path_segment(v), 1)
        pairs, headers = [], [("Content-Type", None)]
        if not any(p.wire.lower() == "authorization" for p in op.headers):
            headers.append(("Authorization", None))
        if op.params:
            full = k % 2 == 0
            inits = []
            for i, p in enumerate(op.params):
                if p.optional and not full:
                    continue
                if p.loc == "h":
                    v = HEADER_SAMPLES[(seed + i) % len(HEADER_SAMPLES)]
                    headers.append((p.wire, v))
                    inits.append(f".{p.field} = {cpp_bytes(v)}")
                    continue
                if p.type == "int":
                    v = INT_SAMPLES[(seed + i) % len(INT_SAMPLES)]
                elif p.type == "bool":
                    v = BOOL_SAMPLES[(seed + i) % len(BOOL_SAMPLES)]
                else:
                    v = STR_SAMPLES[(seed + i) % len(STR_SAMPLES)]
                pairs.append((p.wire, text(v)))
                inits.append(f".{p.field} = {cpp_scalar(p.type, v)}")
            args.append(f"{pkg}::{op.base}Params{{{', '.join(inits)}}}")
        body = b""
        if form.body == "typed":
            if op.body == "record":
                rec = table.records[op.base + "JSONRequestBody"]
                inits, py = record_value(table, rec, k % 4 == 0, seed)
                args.append(f"{pkg}::{op.base}JSONRequestBody{inits}")
            else:
                samples = OBJECT_SAMPLES if op.body == "object" else VALUE_SAMPLES
                py = samples[seed % len(samples)]
                args.append(cpp_json(py))
            body = json_enc(py).encode()
            headers[0] = ("Content-Type", "application/json")
        elif form.body == "raw":
            ctype = CTYPE_SAMPLES[seed % len(CTYPE_SAMPLES)]
            body = b"raw \x00\xff<&> " + op.name.encode()
            args.append(cpp_bytes(ctype))
            args.append(f"std::make_shared<base::StringReader>({cpp_bytes(body)})")
            headers[0] = ("Content-Type", ctype)
        pairs.sort(key=lambda pv: pv[0].encode())
        target = table.base_path + path[1:]
        if pairs:
            target += "?" + "&".join(query_component(n) + "=" + query_component(v) for n, v in pairs)
        if form.kind == "call":
            send = f"fakes::Drain(c->{fn}({', '.join(['kCtx'] + args + ['e'])}))"
        elif form.kind == "builder":
            send = f"fakes::SendBuilt(rec, {pkg}::{fn}({', '.join(['server'] + args)}), e)"
        elif form.kind == "typed":
            send = f"fakes::Typed(w->{fn}({', '.join(['kCtx'] + args + ['e'])}))"
        else:
            send = f"fakes::Drain(w->{fn}({', '.join(['kCtx'] + args + ['e'])}))"
        hdrs = ", ".join("{%s, %s}" % (restgen.cpp_str(n), "std::nullopt" if v is None else cpp_bytes(v))
                         for n, v in headers)
        lines.append(f"  cases.push_back({{{restgen.cpp_str(op.name)}, {restgen.cpp_str(form.label)},")
        lines.append(f"                   [&](const restclient::Editors& e) {{ return {send}; }},")
        lines.append(f"                   {restgen.cpp_str(op.method)}, {cpp_bytes(target)},")
        lines.append(f"                   {{{hdrs}}},")
        lines.append(f"                   {cpp_bytes(body)}}});")
    return lines


def suite_name(pkg):
    return pkg[:1].upper() + pkg[1:] + "Wire"


def wire_test(table, pkg, header, ops, shard):
    first, last = ops[0][1].name, ops[-1][1].name
    out = ["// Generated by tools/restgen from the operation table; do not edit.",
           "// Every call form of the operations from " + first,
           f"// to {last}, against the recording server.",
           "#include <gtest/gtest.h>", "",
           f'#include "{header}"',
           '#include "fakes/rest_wire.h"', "",
           "namespace {", "const base::Context kCtx = base::Background();", "}  // namespace", "",
           f"TEST({suite_name(pkg)}, Operations{shard}) {{",
           "  auto started = fakes::RestRecorder::Start();",
           "  ASSERT_TRUE(started) << started.error().Text();",
           "  fakes::RestRecorder& rec = **started;",
           # The server text without its final "/", which the client adds.
           f"  auto made = {pkg}::NewClient(rec.URL() + {restgen.cpp_str(table.base_path[:-1])}, "
           f"{{{pkg}::WithDoer(rec.Doer())}});",
           "  ASSERT_TRUE(made) << made.error().Text();",
           "  std::shared_ptr<" + pkg + "::Client> c = *made;",
           "  const std::string server = c->Server();",
           ]
    if table.responses:
        out.append(f"  auto w = std::make_shared<{pkg}::ClientWithResponses>();")
        out.append("  w->ClientInterface = c;")
    out.append("  std::vector<fakes::WireCase> cases;")
    for i, op in ops:
        out += case_lines(table, pkg, op, i)
    out.append("  fakes::CheckWire(rec, cases);")
    out.append("}")
    out.append("")
    return "\n".join(out)


def answers_test(table, pkg, header):
    out = ["// Generated by tools/restgen from the operation table; do not edit.",
           "// Each operation's parser with its typed answers, for the answer matrix.",
           f'#include "{header}"',
           '#include "fakes/rest_wire.h"', "",
           f"namespace {pkg}_test {{", "",
           "std::vector<fakes::AnswerCase> AnswerCases() {",
           "  std::vector<fakes::AnswerCase> cases;"]
    for op in table.ops:
        answers = ", ".join(f"{{{code}, restclient::AnswerKind::k{kind.title()}}}"
                            for code, kind in op.answers)
        fields = ", ".join(f"{{{code}, &r->JSON{code}}}" for code, _ in op.answers)
        out.append(f"  cases.push_back({{{restgen.cpp_str(op.base)}, {{{answers}}}, "
                   f"[](httputil::Response rsp) -> base::Result<fakes::Parsed> {{")
        out.append(f"    auto r = {pkg}::Parse{op.base}Response(std::move(rsp));")
        out.append("    if (!r) return base::Err(r.error());")
        out.append(f"    return fakes::Summary(*r, {{{fields}}});")
        out.append("  }});")
    out += ["  return cases;", "}", "", f"}}  // namespace {pkg}_test", ""]
    return "\n".join(out)


def generate(table, pkg, header, shards):
    """[(file name, text)] of the package's generated tests."""
    if table.base_path is None:
        raise restgen.TableError("the tests need the table's base line")
    ops = list(enumerate(table.ops))
    files = []
    per = -(-len(ops) // shards)
    for s in range(shards):
        part = ops[s * per:(s + 1) * per]
        if not part:
            raise restgen.TableError(f"{shards} test shards for {len(ops)} operations")
        files.append((f"{pkg}_wire{s}.gen.cc", wire_test(table, pkg, header, part, s)))
    if table.responses:
        files.append((f"{pkg}_answers.gen.cc", answers_test(table, pkg, header)))
    return files
