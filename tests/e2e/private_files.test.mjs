// The model proxy's settings file is made private only when it is the
// user's own regular file: through the built service over /ws, a link or a
// folder under its name is refused with what to do, and left as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { connect, startService } from './service_run.mjs';

const cases = [
  {
    name: 'a link to a file others may read',
    make(file, root) {
      const target = path.join(root, 'elsewhere.json');
      fs.renameSync(file, target);
      fs.chmodSync(target, 0o644);
      fs.symlinkSync(target, file);
      return target;
    },
    answer: ' is a symbolic link; replace it with the file itself',
    mode: 0o644,
  },
  {
    name: 'a folder',
    make(file) {
      fs.rmSync(file);
      fs.mkdirSync(file, { mode: 0o755 });
      fs.chmodSync(file, 0o755);
      return file;
    },
    answer: ' is not a regular file; remove it or put the file there',
    mode: 0o755,
  },
];

for (const { name, make, answer, mode } of cases) {
  test(`proxy.json as ${name} is refused and left unchanged`, async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_private_'));
    let left;
    const service = await startService(root, {
      before: ({ dataDir }) => { left = make(path.join(dataDir, 'proxy.json'), root); },
    });
    try {
      const client = await connect(service.port);
      const reply = await client.send({ type: 'list_models' });
      client.ws.close();
      const file = path.join(service.dataDir, 'proxy.json');
      assert.deepEqual({ type: reply.type, message: reply.message }, { type: 'error', message: file + answer });
      assert.equal(fs.statSync(left).mode & 0o777, mode);
    } finally {
      service.stop();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}
