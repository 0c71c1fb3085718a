#!/usr/bin/env python3
"""Builds a perception extension for the tests: its tree, its archive (GNU
tar + gzip) and, with a key, the signed catalog beside it.

extension_fixture.py OUT --version V [--catalog-version N --key PEM
  --key-id ID --expires UNIX] [--worker-binary PATH --self-test --health
  --worker-exit N] [--files N --file-size BYTES]
"""

import argparse
import hashlib
import json
import os
import subprocess


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--version", default="1.0.0")
    p.add_argument("--catalog-version", type=int, default=1)
    p.add_argument("--key")
    p.add_argument("--key-id", default="quv-test")
    p.add_argument("--expires", type=int, default=4000000000)
    # The hooks run the worker as "<worker> exit <code>".
    p.add_argument("--worker-binary", help="the worker program's bytes (else a shell script)")
    p.add_argument("--self-test", action="store_true")
    p.add_argument("--health", action="store_true")
    p.add_argument("--worker-exit", type=int, default=0)
    p.add_argument("--files", type=int, default=0, help="extra data files")
    p.add_argument("--file-size", type=int, default=0)
    p.add_argument("--name", default="quv-perception.tar.gz")
    a = p.parse_args()

    tree = os.path.join(a.out, "tree-" + a.version)
    files = {
        "bin/quv-perception-worker": open(a.worker_binary, "rb").read() if a.worker_binary else b"#!/bin/sh\nexit 0\n",
        "runtime/libonnxruntime.so": b"runtime library " + a.version.encode(),
        "models/model-manifest.json": b'{"models":["detector.onnx"]}\n',
        "models/detector.onnx": b"detector weights " + a.version.encode(),
        "models/dictionary.txt": b"a\nb\n",
        "licenses/NOTICE.txt": b"notice\n",
        "licenses/MODEL-LICENSE.txt": b"model license\n",
        "source/corresponding-source.tar": b"source\n",
    }
    block = os.urandom(min(a.file_size, 1 << 20)) if a.file_size else b""
    for i in range(a.files):
        data = (block * (a.file_size // max(len(block), 1) + 1))[: a.file_size] if a.file_size else b""
        files["data/%04d.bin" % i] = data[:-8] + i.to_bytes(8, "big") if len(data) >= 8 else data
    digests = {path: sha(data) for path, data in files.items()}
    binding = lambda name, path: {"name": name, "role": None, "sha256": digests[path]}
    contract = {
        "schemaVersion": 1,
        "target": "x86_64-unknown-linux-gnu",
        "protocolVersion": 1,
        "worker": binding("quv-perception-worker", "bin/quv-perception-worker"),
        "runtime": binding("libonnxruntime.so", "runtime/libonnxruntime.so"),
        "modelManifest": binding("model-manifest.json", "models/model-manifest.json"),
        "models": [binding("detector.onnx", "models/detector.onnx")],
        "dictionary": binding("dictionary.txt", "models/dictionary.txt"),
        "rejectMismatch": True,
    }
    files["metadata/runtime-contract.json"] = json.dumps(contract, indent=2).encode()
    digests["metadata/runtime-contract.json"] = sha(files["metadata/runtime-contract.json"])
    manifest = {
        "schema_version": 1,
        "id": "quv-perception",
        "version": a.version,
        "driver_version": "*",
        "protocol_version": 1,
        "target": "x86_64-unknown-linux-gnu",
        "entrypoint": "bin/quv-perception-worker",
        "files": [{"path": path, "sha256": digests[path], "executable": path.startswith("bin/")}
                  for path in sorted(files)],
        "models": [{"path": "models/detector.onnx", "revision": "r1", "original_sha256": "9" * 64,
                    "conversion_sha256": digests["models/detector.onnx"],
                    "license_file": {"path": "licenses/MODEL-LICENSE.txt",
                                     "sha256": digests["licenses/MODEL-LICENSE.txt"]}}],
        "components": [{"name": "onnxruntime", "version": "1.20.0", "license": "MIT", "notice": "bundled",
                        "source_uri": "https://example.org/ort", "source_revision": "v1.20.0",
                        "notice_file": {"path": "licenses/NOTICE.txt", "sha256": digests["licenses/NOTICE.txt"]}}],
        "corresponding_source_file": {"path": "source/corresponding-source.tar",
                                      "sha256": digests["source/corresponding-source.tar"]},
        "license": "MIT AND Apache-2.0",
        "source": "built by the test",
        "corresponding_source_uri": "https://example.org/src",
        "corresponding_source_revision": "rev-" + a.version,
        "provenance": "test fixture",
        "health_args": ["exit", "0"] if a.health else [],
        "self_test_args": ["exit", str(a.worker_exit)] if a.self_test else [],
    }
    manifest_bytes = json.dumps(manifest, indent=2).encode()
    for path, data in list(files.items()) + [("extension.json", manifest_bytes)]:
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o755 if path.startswith("bin/") else 0o644)
    archive = os.path.join(a.out, a.name)
    tops = sorted({path.split("/")[0] for path in files} | {"extension.json"})
    subprocess.run(["tar", "--format=gnu", "-czf", archive, "-C", tree] + tops, check=True)
    with open(archive, "rb") as f:
        archive_bytes = f.read()
    if not a.key:
        return
    payload = {
        "schema_version": 1,
        "catalog_version": a.catalog_version,
        "expires_unix": a.expires,
        "publisher_id": "quv",
        "publisher_name": "Quv",
        "key_id": a.key_id,
        "extension_id": "quv-perception",
        "version": a.version,
        "target": "x86_64-unknown-linux-gnu",
        "archive": a.name,
        "archive_size": len(archive_bytes),
        "archive_sha256": sha(archive_bytes),
        "manifest_sha256": sha(manifest_bytes),
        "license": manifest["license"],
        "source": manifest["source"],
        "corresponding_source_uri": manifest["corresponding_source_uri"],
        "corresponding_source_revision": manifest["corresponding_source_revision"],
        "provenance": manifest["provenance"],
        "next_key": None,
    }
    signed = os.path.join(a.out, "payload-%d.bin" % a.catalog_version)
    with open(signed, "wb") as f:
        f.write(json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode())
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", a.key, "-in", signed],
                               check=True, capture_output=True).stdout
    import base64
    catalog = {"payload": payload, "signature_algorithm": "ed25519",
               "signature": base64.b64encode(signature).decode()}
    with open(os.path.join(a.out, "catalog-%d.json" % a.catalog_version), "w") as f:
        json.dump(catalog, f, indent=2)


if __name__ == "__main__":
    main()
