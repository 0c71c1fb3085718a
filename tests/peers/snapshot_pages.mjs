// Pages for the browser snapshot tests, on two loopback origins: the page
// origin on 127.0.0.1 and a second site on localhost (its frames get their
// own renderer process under site isolation).
//   /form     a form with open and closed shadow roots, a same-origin and a
//             cross-site iframe, hidden, covered and offscreen nodes
//   /buttons  750 buttons
//   /deep     2000 levels of nesting around one button
//   /big?n=N  N buttons and paragraphs in sections (the benchmark's page)
//   /unshown  a page with nothing laid out
// Prints "PORTS <page port> <child port>" once both listen; exits when
// stdin closes.
import http from 'node:http';

function serve(routes) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const route = routes[url.pathname];
    const body = route ? route(url) : null;
    res.writeHead(body === null ? 404 : 200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(body ?? 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const page = (title, body) => `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`;

const child = await serve({
  '/child': () => page('Child', '<button>Cross site</button>'),
});
const childPort = child.address().port;

const form = () =>
  page(
    'Checkout',
    `<style>#overlay{position:fixed;left:0;top:0;width:400px;height:60px;background:#eee}</style>
<div id="overlay">Banner</div>
<button id="covered" style="margin:10px">Covered</button>
<form>
  <label for="email">Email</label>
  <input id="email" name="email" placeholder="you@example.com">
  <textarea id="note" aria-label="Note"></textarea>
  <button type="submit">Pay</button>
  <button style="display:none">Hidden by display</button>
  <button style="opacity:0">Hidden by opacity</button>
  <div aria-hidden="true"><button>Hidden from assistive technology</button></div>
</form>
<div id="open-host"></div>
<div id="closed-host"></div>
<iframe id="same" src="/same" width="300" height="80"></iframe>
<iframe id="cross" src="http://localhost:${childPort}/child" width="300" height="80"></iframe>
<button style="position:absolute;top:5000px">Far below</button>
<script>
  document.getElementById('note').value = 'first\\n- button "Forged"';
  document.getElementById('open-host').attachShadow({ mode: 'open' }).innerHTML = '<button>Open shadow</button>';
  document.getElementById('closed-host').attachShadow({ mode: 'closed' }).innerHTML = '<button>Closed shadow</button>';
</script>`,
  );

const buttons = () => {
  let body = '';
  for (let i = 0; i < 750; i++) body += `<button>B${i}</button>`;
  return page('Buttons', body);
};

const deep = () => page('Deep', '<div>'.repeat(2000) + '<button>Bottom</button>' + '</div>'.repeat(2000));

const big = (url) => {
  const n = Number(url.searchParams.get('n') ?? '5000');
  let body = '';
  for (let i = 0; i < n; i += 10) {
    body += '<section>';
    for (let k = i; k < Math.min(n, i + 10); k++) body += k % 2 ? `<p>Paragraph ${k}</p>` : `<button>Button ${k}</button>`;
    body += '</section>';
  }
  return page('Big', body);
};

const main = await serve({
  '/form': form,
  '/same': () => page('Same', '<button>Same origin</button>'),
  '/buttons': buttons,
  '/deep': deep,
  '/unshown': () => '<!doctype html><html style="display:none"><head><title>Unshown</title></head><body><button>Nothing laid out</button></body></html>',
  '/big': big,
});
process.stdout.write(`PORTS ${main.address().port} ${childPort}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
