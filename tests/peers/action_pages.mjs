// The page the browser action tests act on. It keeps what it received:
// window.__log holds "<event>:<target id>" for the pointer, mouse and drag
// events that reach the document, window.__counts its handlers' counters.
//   /actions   buttons that count, toggle aria-pressed, open an alert or a
//              prompt and append a toast; one under a shield; a hover
//              style; a drag source and sink; selects (one in a fieldset, one of
//              several choices, one with a disabled group); a form with a
//              text field and a checkbox; a textarea; a file input; a
//              download link; a scrolling list
//   /submit    (POST) a page that shows the form body it received
//   /file      12345 bytes as an attachment
//   /bench     one button whose text counts its clicks and a textarea (the
//              benchmarks')
// Prints "PORTS <port>" once it listens; exits when stdin closes.
import http from 'node:http';

const actions = `<!doctype html><html><head><title>Actions</title><style>
body{margin:0;font:14px sans-serif}
button,.box{display:block;margin:8px;width:160px;height:32px}
.box{border:1px solid #888}
#wrap{position:relative;width:200px}
#shield{position:absolute;left:48px;top:0;width:80px;height:48px;background:rgba(0,0,0,.2)}
#hoverme:hover{background-color:rgb(255,0,0)}
#list{width:200px;height:80px;overflow:auto;border:1px solid #888}
#list p{height:40px;margin:0}
</style></head><body>
<button id="count">Count</button>
<button id="toggle" aria-pressed="false">Toggle</button>
<div id="wrap"><button id="covered">Covered</button><div id="shield"></div></div>
<button id="alerter">Alert</button>
<button id="prompter">Prompt</button>
<button id="toast">Toast</button>
<button id="hoverme">Hover me</button>
<button id="twice">Twice</button>
<button id="iconic" aria-label="Iconic"><span style="display:inline-block;width:140px;height:24px">icon</span></button>
<div id="host" class="box" role="button" aria-label="Host" tabindex="0"></div>
<div id="source" class="box" role="button" aria-label="Source" tabindex="0">Source</div>
<div id="sink" class="box" role="button" aria-label="Sink" tabindex="0">Sink</div>
<select id="pick" aria-label="Pick"><option value="a">Apple</option><option value="b">Banana</option><option value="c">Banana</option><option value="">Empty</option></select><fieldset id="locked" style="display:inline;border:0;margin:0;padding:0"><select aria-label="Locked"><option>Only</option></select></fieldset><select id="many" aria-label="Many" multiple size="1"><option>Only</option></select><select id="grouped" aria-label="Grouped"><option>Open</option><optgroup label="Closed" disabled><option>Shut</option></optgroup></select>
<form id="form" action="/submit" method="post"><input id="name" name="name" aria-label="Name"><input type="checkbox" aria-label="Agree"></form>
<textarea id="notes" aria-label="Notes"></textarea>
<input type="file" id="upload" aria-label="Upload" multiple>
<a id="fetcher" href="/file" download="data.bin">Fetch file</a>
<div id="list" role="region" aria-label="List" tabindex="0">${'<p>row</p>'.repeat(10)}</div>
<script>
const log = window.__log = [];
const counts = window.__counts = { count: 0, covered: 0, twice: 0, menu: 0 };
for (const type of ['pointerdown', 'mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'dragstart', 'drop', 'mouseover', 'input', 'change'])
  document.addEventListener(type, (e) => log.push(type + ':' + (e.target.id || e.target.tagName)), true);
const byId = (id) => document.getElementById(id);
byId('count').onclick = () => counts.count++;
byId('covered').onclick = () => counts.covered++;
byId('toggle').onclick = (e) => e.target.setAttribute('aria-pressed', e.target.getAttribute('aria-pressed') === 'true' ? 'false' : 'true');
byId('alerter').onclick = () => alert('hello');
byId('prompter').onclick = () => { window.__answer = prompt('name?'); };
byId('toast').onclick = () => { const p = document.createElement('p'); p.textContent = 'saved'; document.body.appendChild(p); };
byId('twice').ondblclick = () => counts.twice++;
byId('twice').oncontextmenu = (e) => { e.preventDefault(); counts.menu++; };
byId('host').attachShadow({ mode: 'open' }).innerHTML = '<span style="display:block;width:160px;height:32px">inside</span>';
byId('iconic').onclick = () => counts.iconic = (counts.iconic || 0) + 1;
byId('host').onclick = () => counts.host = (counts.host || 0) + 1;
byId('sink').addEventListener('dragover', (e) => e.preventDefault());
</script></body></html>`;

const bench = `<!doctype html><html><head><title>Bench</title></head><body>
<button id="count" style="margin:20px;width:160px;height:40px" onclick="this.textContent = 'Count ' + (++window.__clicks)">Count 0</button>
<textarea id="field" aria-label="Field" style="margin:20px;width:300px;height:80px"></textarea>
<script>window.__clicks = 0;</script></body></html>`;

const routes = { '/actions': actions, '/bench': bench };
const server = http.createServer(async (req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (req.method === 'POST' && path === '/submit') {
    let received = '';
    for await (const chunk of req) received += chunk;
    const shown = received.replace(/[<&]/g, (c) => (c === '<' ? '&lt;' : '&amp;'));
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Submitted</title><pre id="body">${shown}</pre>`);
    return;
  }
  if (path === '/file') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="data.bin"' });
    res.end(Buffer.alloc(12345, 7));
    return;
  }
  const body = routes[path];
  res.writeHead(body ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
  res.end(body ?? 'not found');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`PORTS ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
