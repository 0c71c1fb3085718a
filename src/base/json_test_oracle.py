# Reads hex-encoded JSON texts, one a line, with Python's json module, and
# prints for each one line in the canonical form that json_test.cpp renders
# our own documents in:
#   refuse                     Python refuses the text
#   undefined                  Python accepts what our reader defines apart
#                              (lone surrogates, non-finite numbers, depth)
#   ok <canon> [<dumps hex>]   accepted; the compact dump when no number in
#                              it reads as a float
# Canonical form: n t f, i<integer>; d<IEEE bits in hex>; s<UTF-8 hex>;
# [items] and {k<key hex>;value ...} with every member in text order.
import json
import struct
import sys

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


class Undefined(Exception):
    pass


def refuse_constant(name):
    raise ValueError(name)


def utf8(s):
    try:
        return s.encode("utf-8").hex()
    except UnicodeEncodeError:
        raise Undefined()


def float_bits(token):
    v = float(token)
    if v != v or v in (float("inf"), float("-inf")):
        raise Undefined()
    return "d" + struct.pack(">d", v).hex() + ";"


def canon(x, depth, floats):
    if x is None:
        return "n"
    if x is True:
        return "t"
    if x is False:
        return "f"
    if isinstance(x, tuple):
        kind, token = x
        # Our reader keeps integers only within 64 bits; -0 and wider ones
        # are floating numbers.
        if kind == "i" and token != "-0" and len(token) < 22 and I64_MIN <= int(token) <= U64_MAX:
            return "i" + str(int(token)) + ";"
        floats.append(token)
        return float_bits(token)
    if isinstance(x, str):
        return "s" + utf8(x) + ";"
    if depth >= 127:
        raise Undefined()  # we refuse the 128th level, Python reads on
    if isinstance(x, PairList):
        return "{" + "".join("k" + utf8(k) + ";" + canon(v, depth + 1, floats) for k, v in x) + "}"
    return "[" + "".join(canon(e, depth + 1, floats) for e in x) + "]"


class PairList(list):
    pass


def main():
    for line in open(sys.argv[1]):
        data = bytes.fromhex(line.strip())
        try:
            text = data.decode("utf-8")
            value = json.loads(
                text,
                parse_int=lambda s: ("i", s),
                parse_float=lambda s: ("f", s),
                parse_constant=refuse_constant,
                object_pairs_hook=PairList,
            )
        except ValueError:
            print("refuse")
            continue
        except RecursionError:
            print("undefined")
            continue
        try:
            floats = []
            out = "ok " + canon(value, 0, floats)
            if not floats:
                dumped = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
                out += " " + dumped.encode("utf-8").hex()
        except Undefined:
            out = "undefined"
        print(out)


main()
