// The npm DevTools client reading a page the way the snapshot tests compare
// with. Prints one JSON value and exits:
//   ax-count <page ws url>          accessibility nodes of the main frame that a
//                                   semantic outline keeps (not ignored, no inline
//                                   text boxes, no text repeating its parent)
//   capture <page ws url> <clip>    Page.captureScreenshot's base64 PNG
//   visibility <page ws url>        document.visibilityState
import { createRequire } from 'node:module';

const CDP = createRequire(import.meta.url)('chrome-remote-interface');
const [command, url, arg] = process.argv.slice(2);
const client = await CDP({ target: url, local: true });
const norm = (s) => (typeof s === 'string' ? s.replace(/[\u00a0\u2007\u200b-\u200d\u202f\u2060\ufeff\ue000-\uf8ff]/g, ' ').split(/\s+/).filter(Boolean).join(' ') : '');
let out;
switch (command) {
  case 'ax-count': {
    const { nodes } = await client.send('Accessibility.getFullAXTree', {});
    const kept = nodes.filter((n) => n.ignored !== true && typeof n.nodeId === 'string' && n.nodeId !== '' &&
      String(n.role?.value ?? 'unknown').toLowerCase() !== 'inlinetextbox');
    const names = new Map(kept.filter((n) => norm(n.name?.value)).map((n) => [n.nodeId, norm(n.name.value)]));
    out = kept.filter((n) => {
      const role = String(n.role?.value ?? '').toLowerCase();
      if (role !== 'text' && role !== 'statictext') return true;
      const name = norm(n.name?.value);
      return name !== '' && !(typeof n.parentId === 'string' && names.get(n.parentId) === name);
    }).length;
    break;
  }
  case 'capture':
    out = (await client.send('Page.captureScreenshot', { format: 'png', fromSurface: true, captureBeyondViewport: false, clip: JSON.parse(arg) })).data;
    break;
  case 'visibility':
    out = (await client.send('Runtime.evaluate', { expression: 'document.visibilityState', returnByValue: true })).result.value;
    break;
  default:
    throw new Error(`unknown command ${command}`);
}
await client.close();
process.stdout.write(`${JSON.stringify(out)}\n`);
