#!/usr/bin/env python3
"""The JSON reader judged by Python's json module, which shares no code with it.

    python_oracle.py PROBE [FILE_OR_DIR...]

Runs PROBE (json_probe) once over inputs of three sources: every file named
(a folder: each file in it, e.g. the fuzzing corpus), a few thousand
documents generated from a fixed seed (ORACLE_SEED picks another, ORACLE_COUNT
another number), and those documents mutated, cut and followed by other bytes.
For each input it works out from Python's json what each way into the reader
must give, and prints every input where the reader differs, with both
answers. Exits 1 when any does.

What Python's json does not decide is written here once, from the reader's
rules: invalid UTF-8 reads as U+FFFD byte by byte, a lone surrogate escape as
U+FFFD; NaN and Infinity are no JSON; a number without fraction or exponent
that fits 64 bits is an integer (but -0), every other a double, and one that
a double cannot hold is an error (syntax-only scans accept it); nesting
deeper than 1000 is an error; a stream's first value ends where the reader
stops, so a number cut off before its fraction or exponent ("1." or "1e")
fails. The rewrite is checked against the writer's rules, written out below.
"""

import decimal
import json
import math
import os
import random
import struct
import subprocess
import sys

MAX_DEPTH = 1000
WHITE = ' \t\r\n'

# Deeper than the reader allows, yet within the C stack of Python's scanner.
sys.setrecursionlimit(5000)
sys.set_int_max_str_digits(0)


class failed(Exception):
    """The reader must fail here."""


class number:
    def __init__(self, text, value):
        self.text = text
        self.value = value


def decoder(check_range):
    def parse_int(text):
        if text == '-0':
            return number(text, -0.0)
        n = int(text)
        if -2**63 <= n < 2**64:
            return number(text, n)
        return parse_float(text)

    def parse_float(text):
        f = float(text)
        if check_range and math.isinf(f):
            raise failed('out of range')
        return number(text, f)

    def parse_constant(text):
        raise failed('no JSON: ' + text)

    def pairs(items):
        # The last of a repeated key wins, keys compared once decoded.
        out = {}
        for key, value in items:
            out[fixed(key)] = value
        return out

    return json.JSONDecoder(parse_int=parse_int, parse_float=parse_float,
                            parse_constant=parse_constant, object_pairs_hook=pairs)


DECODING = decoder(True)
SYNTAX = decoder(False)


def fixed(s):
    """A decoded string as the reader holds it: lone surrogates (from escapes,
    or standing for invalid bytes) become U+FFFD."""
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)


def depth(v):
    if isinstance(v, list):
        return 1 + max((depth(e) for e in v), default=0)
    if isinstance(v, dict):
        return 1 + max((depth(e) for e in v.values()), default=0)
    return 0


def skip_white(s, i):
    while i < len(s) and s[i] in WHITE:
        i += 1
    return i


def read_at(dec, s, i, stream):
    """The value starting at i and where it ends; raises failed."""
    try:
        v, end = dec.raw_decode(s, i)
    except (ValueError, RecursionError) as e:
        raise failed(str(e))
    if depth(v) > MAX_DEPTH:
        raise failed('too deep')
    if stream and isinstance(v, number) and end < len(s):
        token, next_char = s[i:end], s[end]
        if next_char == '.' and not any(c in token for c in '.eE'):
            raise failed('fraction cut off')
        if next_char in 'eE' and not any(c in token for c in 'eE'):
            raise failed('exponent cut off')
    return v, end


def read(dec, s, stream):
    """The value of s, its start and end: the whole text, or a stream's first value."""
    start = skip_white(s, 0)
    if start == len(s):
        raise failed('no value')
    v, end = read_at(dec, s, start, stream)
    if not stream and skip_white(s, end) != len(s):
        raise failed('more after the value')
    return v, start, end


def tagged(v):
    if v is None:
        return 'n'
    if v is True:
        return 't'
    if v is False:
        return 'f'
    if isinstance(v, number):
        if isinstance(v.value, int):
            return ('i' if v.value < 2**63 else 'u') + str(v.value)
        return 'd' + struct.pack('>d', v.value).hex()
    if isinstance(v, str):
        return 's' + fixed(v).encode().hex()
    if isinstance(v, list):
        return '[' + ','.join(tagged(e) for e in v) + ']'
    keys = sorted(v, key=lambda k: k.encode())
    return '{' + ','.join(k.encode().hex() + ':' + tagged(v[k]) for k in keys) + '}'


def written_number(f):
    """A double as the writer writes it: the shortest digits that read back
    (Python's repr finds them), plain when zero or 1e-6 <= |f| < 1e21,
    otherwise d[.ddd]e+x or d[.ddd]e-x."""
    if f == 0:
        return '-0' if math.copysign(1, f) < 0 else '0'
    sign = '-' if f < 0 else ''
    _, digit_tuple, exp = decimal.Decimal(repr(abs(f))).normalize().as_tuple()
    digits = ''.join(map(str, digit_tuple))
    point = len(digits) + exp  # the value is 0.digits times 10 to the point
    if 1e-6 <= abs(f) < 1e21:
        if point <= 0:
            return sign + '0.' + '0' * -point + digits
        if point >= len(digits):
            return sign + digits + '0' * (point - len(digits))
        return sign + digits[:point] + '.' + digits[point:]
    e = point - 1
    body = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
    return sign + body + 'e' + ('+' if e > 0 else '-') + str(abs(e))


ESCAPES = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r',
           '\t': '\\t', '<': '\\u003c', '>': '\\u003e', '&': '\\u0026',
           '\u2028': '\\u2028', '\u2029': '\\u2029'}


def written_string(s):
    out = []
    for c in fixed(s):
        if c in ESCAPES:
            out.append(ESCAPES[c])
        elif ord(c) < 0x20:
            out.append('\\u%04x' % ord(c))
        else:
            out.append(c)
    return '"' + ''.join(out) + '"'


def written(v):
    """v as the writer writes it: compact, members in byte-wise key order."""
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, number):
        return str(v.value) if isinstance(v.value, int) else written_number(v.value)
    if isinstance(v, str):
        return written_string(v)
    if isinstance(v, list):
        return '[' + ','.join(written(e) for e in v) + ']'
    keys = sorted(v, key=lambda k: k.encode())
    return '{' + ','.join(written_string(k) + ':' + written(v[k]) for k in keys) + '}'


def byte_offsets(s):
    """offsets[i]: the byte offset in the input of character i of s (decoded
    with surrogateescape, so that each invalid byte is one character)."""
    out = [0]
    for c in s:
        out.append(out[-1] + (1 if 0xDC80 <= ord(c) <= 0xDCFF else len(c.encode())))
    return out


KINDS = {dict: 'object', list: 'array', str: 'string', number: 'number', bool: 'bool',
         type(None): 'null'}


def scanned(s, stream):
    """kind;start-end then each member key@start-end or element start-end."""
    v, start, end = read(SYNTAX, s, stream)
    at = byte_offsets(s)
    out = [KINDS[type(v)] + ';%d-%d' % (at[start], at[end])]
    if isinstance(v, (dict, list)):
        closing = '}' if isinstance(v, dict) else ']'
        i = skip_white(s, start + 1)
        while s[i] != closing:
            if isinstance(v, dict):
                key, i = json.decoder.scanstring(s, i + 1)
                i = skip_white(s, i) + 1  # the colon
                i = skip_white(s, i)
            _, piece_end = read_at(SYNTAX, s, i, False)
            extent = '%d-%d' % (at[i], at[piece_end])
            out.append(fixed(key).encode().hex() + '@' + extent if isinstance(v, dict) else extent)
            i = skip_white(s, piece_end)
            if s[i] == ',':
                i = skip_white(s, i + 1)
    return ','.join(out)


def expected(data):
    s = data.decode('utf-8', 'surrogateescape')

    def attempt(f):
        try:
            return f()
        except failed:
            return '!'

    return [
        attempt(lambda: tagged(read(DECODING, s, False)[0])),
        attempt(lambda: tagged(read(DECODING, s, True)[0])),
        attempt(lambda: scanned(s, False)),
        attempt(lambda: scanned(s, True)),
        attempt(lambda: written(read(DECODING, s, False)[0]).encode().hex()),
    ]


# Generated documents: the pieces the reader has rules for, put together.
NUMBERS = ['0', '-0', '7', '-1', '0.5', '-0.0', '1e2', '1E+2', '1e-2', '100.0', '2.50',
           '9007199254740993', '9223372036854775807', '9223372036854775808',
           '-9223372036854775808', '-9223372036854775809', '18446744073709551615',
           '18446744073709551616', '123456789012345678901234', '1.7976931348623157e308',
           '1.7976931348623159e308', '5e-324', '2e-324', '1e-400', '1e400', '-1e400', '1e21',
           '1e20', '999999999999999999999', '0.000001', '0.0000001', '1e-7', '1.5e300',
           '0.1', '3.0e0', '12345678901234567890e-10', '1' + '0' * 320, '-' + '9' * 400]
STRINGS = ['', 'a', 'caf\u00e9', '\U0001F600', '<b>&amp;</b>', '\u2028\u2029', 'K\u212a',
           '\u00c9TAT', 'tab\there', '\x7f']
ESCAPED = ['\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t', '\\u0041', '\\u00e9',
           '\\u20AC', '\\u0000', '\\u001f', '\\ud83d\\ude00', '\\uD800', '\\uDC00',
           '\\ud800x', '\\uD800\\uD800\\uDC00', '\\uDC00\\uD800', '\\u003c', '\\u2028']
RAW_BYTES = [b'\xff', b'\xc3', b'\xe2\x82', b'\xc0\xaf', b'\xed\xa0\x80', b'\xf4\x90\x80\x80',
             b'\xef\xbb\xbf', b'\xf0\x9f\x98', b'\x80']
SPACE = ['', '', '', ' ', '\t', '\r\n', '\n ']


def gen_string(rng):
    parts = []
    for _ in range(rng.randrange(4)):
        pick = rng.random()
        if pick < 0.4:
            parts.append(rng.choice(STRINGS).encode())
        elif pick < 0.8:
            parts.append(rng.choice(ESCAPED).encode())
        else:
            parts.append(rng.choice(RAW_BYTES))
        if rng.random() < 0.3:
            parts.append(b'x' * rng.randrange(20))  # long runs are scanned in blocks
    return b'"' + b''.join(parts) + b'"'


def gen_value(rng, level):
    pick = rng.random()
    if level < 6 and pick < 0.2:
        items = [gen_value(rng, level + 1) for _ in range(rng.randrange(5))]
        return b'[' + b','.join(rng.choice(SPACE).encode() + i + rng.choice(SPACE).encode()
                                 for i in items) + b']'
    if level < 6 and pick < 0.45:
        keys = [gen_string(rng) for _ in range(rng.randrange(5))]
        if keys and rng.random() < 0.3:
            keys.append(rng.choice(keys))  # a repeated key
        return b'{' + b','.join(rng.choice(SPACE).encode() + k + rng.choice(SPACE).encode() + b':'
                                 + rng.choice(SPACE).encode() + gen_value(rng, level + 1)
                                 for k in keys) + b'}'
    if pick < 0.7:
        return rng.choice(NUMBERS).encode()
    if pick < 0.9:
        return gen_string(rng)
    return rng.choice([b'true', b'false', b'null'])


STRAY = [b'', b' ', b'x', b',', b'}', b']', b'.', b'e', b'E', b'+', b'-', b'5', b'"', b'\\',
         b'\x00', b'\x01', b'\x0b', b'\xc2\xa0', b'{}', b'[1]', b'NaN', b'-Infinity', b'tru',
         b'nul', b'\xff', b'/', b'0', b'01']


def mutated(rng, doc):
    doc = bytearray(doc)
    for _ in range(1 + rng.randrange(3)):
        pick = rng.random()
        at = rng.randrange(len(doc) + 1)
        if pick < 0.35 and doc:
            del doc[min(at, len(doc) - 1)]
        elif pick < 0.7:
            doc[at:at] = rng.choice(STRAY)
        elif doc:
            doc = doc[:at]  # cut off
    return bytes(doc)


def inputs(paths, rng, count):
    for path in paths:
        files = [os.path.join(path, f) for f in sorted(os.listdir(path))] if os.path.isdir(path) \
            else [path]
        for name in files:
            with open(name, 'rb') as f:
                yield f.read()
    yield b'[' * MAX_DEPTH + b']' * MAX_DEPTH
    yield b'[' * (MAX_DEPTH + 1) + b']' * (MAX_DEPTH + 1)
    yield b'{"a":' * MAX_DEPTH + b'1' + b'}' * MAX_DEPTH
    yield b'{"a":' * (MAX_DEPTH + 1) + b'1' + b'}' * (MAX_DEPTH + 1)
    for _ in range(count):
        doc = rng.choice(SPACE).encode() + gen_value(rng, 0) + rng.choice(SPACE).encode()
        yield doc
        yield mutated(rng, doc)
        yield doc.strip() + rng.choice(STRAY) + rng.choice(STRAY)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seed = int(os.environ.get('ORACLE_SEED', '20270104'))
    count = int(os.environ.get('ORACLE_COUNT', '4000'))
    cases = list(inputs(sys.argv[2:], random.Random(seed), count))
    probe = subprocess.run([sys.argv[1]], input=''.join(c.hex() + '\n' for c in cases).encode(),
                           capture_output=True, check=True)
    answers = probe.stdout.decode().split('\n')[:-1]
    if len(answers) != len(cases):
        sys.exit('json_probe answered %d inputs of %d' % (len(answers), len(cases)))
    ways = ['parse', 'decodeFirst', 'scanRaw', 'scanFirstRaw', 'rewrite']
    differences = 0
    for data, answer in zip(cases, answers):
        got, want = answer.split('\t'), expected(data)
        for way, g, w in zip(ways, got, want):
            if g != w:
                differences += 1
                if differences <= 20:
                    print('%s(%r):\n  reader: %s\n  python: %s' % (way, data[:200], g[:300], w[:300]))
    print('%d inputs (seed %d), %d differences' % (len(cases), seed, differences))
    sys.exit(1 if differences else 0)


if __name__ == '__main__':
    main()
