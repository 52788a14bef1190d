#!/usr/bin/env python3
"""Writes the first seeds of each fuzz target's corpus: the JSON bodies and event streams of the
unit tests (their raw string literals), typical SDK requests, and hand-made HTTP/1.1 and HTTP/2
inputs, each in the layout its target reads. Run once, then minimise with `fuzz/run.sh merge`;
the corpus lives on in fuzz/corpus/ and grows with what the fuzzer finds."""

import hashlib
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def raw_literals(*files):
    """Raw string literals R"(...)" of the given test files, adjacent ones joined."""
    out = []
    for f in files:
        text = (ROOT / f).read_text()
        for m in re.finditer(r'R"\((.*?)\)"(?:\s*R"\((.*?)\)")*', text, re.S):
            parts = re.findall(r'R"\((.*?)\)"', m.group(0), re.S)
            out.append("".join(parts))
    return [s for s in out if s.strip()]


def fdp_string(s: bytes) -> bytes:
    """A string as FuzzedDataProvider::ConsumeRandomLengthString reads it back."""
    return s.replace(b"\\", b"\\\\") + b"\\\n"


def put(target, data: bytes):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / ("seed-" + hashlib.sha1(data).hexdigest()[:16])).write_bytes(data)


def b(s):
    return s.encode() if isinstance(s, str) else s


SDK_REQUESTS = [
    '{"messages":[{"role":"user","content":"Say hi"}],"model":"gpt-4o-mini"}',
    '{"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],'
    '"model":"openai.gpt-4o","stream":true,"stream_options":{"include_usage":true}}',
    '{"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"What is this?"},'
    '{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],'
    '"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",'
    '"properties":{"city":{"type":"string"}}}}}],"tool_choice":"auto"}',
    '{"model":"m","input":"Tell me a joke","instructions":"Be funny","stream":true}',
    '{"model":"m","input":[{"role":"user","content":"hi"}],"max_output_tokens":50}',
    '{"model":"claude-3-5-haiku","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]}',
    '{"input":"hello","model":"text-embedding-3-small","encoding_format":"float"}',
]

GEMINI_STREAM = (
    'data: {"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"},"index":0}]}\r\n\r\n'
    'data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},'
    '"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":5}}\n\n'
    'data: [DONE]\n\n'
)

CHAT_STREAM = (
    'data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":'
    '{"role":"assistant","content":"Hel"}}]}\n\n'
    'data: {"id":"c1","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]}\n\n'
    'data: {"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,'
    '"total_tokens":5,"prompt_tokens_details":{"cached_tokens":1}}}\n\n'
    'data: [DONE]\n\n'
)

HTTP1 = [
    "GET /v1/models HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer sk-x\r\n\r\n",
    "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
    "Content-Length: 16\r\n\r\n{\"model\":\"gpt\"}",
    "POST /v1/embeddings HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n6;a=\"q\";b\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
    "POST /admin/api/providers HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
    "Content-Length: 2\r\n\r\n{}GET /v1/models?x=%20y HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "GET /%7Euser/a%2Fb?key=1&x=2 HTTP/1.0\r\n\r\n",
    "GET http://h/abs?q HTTP/1.1\r\nHost: h\r\n\r\n",
]


def http1_limits() -> bytes:
    """Trailing bytes FuzzedDataProvider reads (from the end) as generous limits."""
    # header limit, body limit, /admin/ limit: two bytes each, last first.
    return struct.pack(">H", 1000) + struct.pack(">H", 3000) + struct.pack(">H", 4000)


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """Literal header field without indexing, new name, no Huffman (lengths below 127)."""
    return bytes([0x00, len(name)]) + name + bytes([len(value)]) + value


def h2_request(stream, method, path, body=b"", end=True, extra=()):
    block = b"".join(hpack_literal(n, v) for n, v in
                     [(b":method", method), (b":scheme", b"https"), (b":path", path),
                      (b":authority", b"gw")] + list(extra))
    flags = 0x4 | (0x1 if end and not body else 0)
    out = h2_frame(0x1, flags, stream, block)
    if body:
        out += h2_frame(0x0, 0x1 if end else 0, stream, body)
    return out


def main():
    dialect = raw_literals("tests/unit/api/gemini_test.cpp", "tests/unit/api/responses_test.cpp",
                           "tests/unit/api/handlers_test.cpp", "tests/unit/proxy/usage_test.cpp",
                           "tests/unit/proxy/sse_inspector_test.cpp",
                           "tests/unit/proxy/forwarder_test.cpp",
                           "tests/unit/api/model_route_test.cpp")
    bodies = [b(s) for s in dialect + SDK_REQUESTS]
    for body in bodies + [b(GEMINI_STREAM), b(CHAT_STREAM)]:
        put("gemini_request", body)
        put("gemini_answer", fdp_string(b"gemini-2.0-flash") + fdp_string(body))
        put("responses", fdp_string(body))
        put("sse_usage", fdp_string(body))
        put("request_fields", fdp_string(b"upstream-model") + fdp_string(b"temperature") +
            fdp_string(b"0.5") + body)

    admin = raw_literals("tests/unit/api/admin_providers_test.cpp",
                         "tests/unit/api/admin_keys_test.cpp",
                         "tests/unit/api/admin_api_keys_test.cpp",
                         "tests/unit/models/records_json_test.cpp")
    for s in admin:
        put("admin_bodies", b(s))

    for s in raw_literals("tests/unit/config/config_test.cpp"):
        put("config_yaml", b(s))
    put("config_yaml", (ROOT / "config.example.yaml").read_bytes())

    for s in raw_literals("tests/unit/http/url_test.cpp", "tests/unit/http/request_test.cpp",
                          "tests/unit/http/message_util_test.cpp"):
        put("url", fdp_string(b(s)) + b"https://user:pw@api.example.com:8443/v1beta?key=k&x=1")
    put("url", fdp_string(b"/v1/models%2F..?key=a&b=%zz") + b"http://[::1]:8080/p?q#f")

    for req in HTTP1:
        put("http1_request", fdp_string(b(req)) + http1_limits())

    settings = h2_frame(0x4, 0, 0)
    window = h2_frame(0x8, 0, 0, struct.pack(">I", 1 << 20))
    h2 = [
        settings + h2_request(1, b"GET", b"/v1/models"),
        settings + h2_request(1, b"POST", b"/v1/chat/completions", b'{"model":"m"}') +
        h2_request(3, b"GET", b"/stream") + window + h2_frame(0x8, 0, 3, struct.pack(">I", 1 << 20)),
        settings + h2_request(1, b"POST", b"/small/x", b"x" * 40) +
        h2_request(3, b"POST", b"/p", b"", end=False, extra=[(b"content-length", b"99999999")]),
        settings + h2_request(1, b"GET", b"/stream") + h2_frame(0x3, 0, 1, struct.pack(">I", 8)) +
        h2_frame(0x6, 0, 0, b"12345678") + h2_frame(0x7, 0, 0, struct.pack(">II", 0, 0)),
        settings + h2_request(1, b"GET", b"/bad%zz") + h2_request(3, b"HEAD", b"/stream"),
    ]
    for frames in h2:
        put("h2_session", fdp_string(frames))


if __name__ == "__main__":
    main()
