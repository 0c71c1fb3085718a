// A stand-in forge: the OAuth endpoints a host signs in with (device code,
// the browser's code flow with PKCE, tokens and refresh with a resource,
// user information) and its key set, signing RS256 at+jwt access tokens.
// Binds 127.0.0.1, prints LISTEN <port>, records every request, and exits
// when its stdin closes.
//
// Control, for tests:
//   POST /_control/set     {...}  merges into the settings below; a device
//                                 answer is an OAuth error code or a whole
//                                 reply {status, body}
//   POST /_control/sign    {header?, claims?}  a token signed with a key of
//                                 the set (header and claims over defaults)
//   POST /_control/release         answers the refreshes and key-set fetches
//                                 held so far
//   GET  /_control/requests        the requests so far
import http from 'node:http';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const jose = await import(createRequire(import.meta.url).resolve('jose'));

const { privateKey, publicKey } = await jose.generateKeyPair('RS256', { extractable: true });
const publicJwk = { ...(await jose.exportJWK(publicKey)), kid: 'k1', use: 'sig', alg: 'RS256' };

const settings = {
  client_id: 'velmoran-test-client',
  user: { sub: 'u-1', preferred_username: 'ada', picture: 'https://pictures.example/ada.png' },
  interval: 0,
  device_expires_in: 600,
  // What each device-code poll answers, in turn; then tokens.
  device_answers: [],
  expires_in: 3600,
  refresh_token: 'rt-1',
  // Refresh tokens the forge no longer takes (answered invalid_grant).
  revoked: [],
  give_refresh_token: true,
  // Refreshes wait for /_control/release before they are answered.
  hold_refresh: false,
  // So do fetches of the key set.
  hold_keys: false,
};
const held = [];
const requests = [];
const codes = new Map(); // code -> {challenge, redirect_uri}
let base = '';

const sign = (header = {}, claims = {}) => {
  const now = Math.floor(Date.now() / 1000);
  const body = { iss: base, sub: settings.user.sub, aud: 'wss://nowhere.example/ws', client_id: settings.client_id,
    preferred_username: settings.user.preferred_username, iat: now, exp: now + settings.expires_in, ...claims };
  return new jose.CompactSign(new TextEncoder().encode(JSON.stringify(body)))
    .setProtectedHeader({ alg: 'RS256', typ: 'at+jwt', kid: 'k1', ...header })
    .sign(privateKey);
};

const tokens = async (resource) => ({
  access_token: await sign({}, resource ? { aud: resource } : {}),
  token_type: 'Bearer',
  expires_in: settings.expires_in,
  ...(settings.give_refresh_token ? { refresh_token: settings.refresh_token } : {}),
});

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};
const refuse = (res, error, description) =>
  json(res, 400, description ? { error, error_description: description } : { error });

async function token(form, res) {
  if (form.get('client_id') !== settings.client_id) return refuse(res, 'invalid_client');
  switch (form.get('grant_type')) {
    case 'urn:ietf:params:oauth:grant-type:device_code': {
      if (form.get('device_code') !== 'dc-1') return refuse(res, 'invalid_grant');
      const next = settings.device_answers.shift();
      if (typeof next === 'string') return refuse(res, next);
      if (next) {
        res.writeHead(next.status);
        return res.end(next.body);
      }
      return json(res, 200, await tokens());
    }
    case 'authorization_code': {
      const code = codes.get(form.get('code'));
      codes.delete(form.get('code'));
      const challenge = crypto.createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
      if (!code || code.challenge !== challenge || code.redirect_uri !== form.get('redirect_uri')) {
        return refuse(res, 'invalid_grant', 'the code, its verifier or its redirect address is wrong');
      }
      return json(res, 200, await tokens());
    }
    case 'refresh_token': {
      if (settings.hold_refresh) await new Promise((resolve) => held.push(resolve));
      const rt = form.get('refresh_token');
      if (rt !== settings.refresh_token || settings.revoked.includes(rt)) return refuse(res, 'invalid_grant');
      return json(res, 200, await tokens(form.get('resource')));
    }
    default:
      return refuse(res, 'unsupported_grant_type');
  }
}

async function route(req, res, url, body) {
  const form = new URLSearchParams(body);
  switch (`${req.method} ${url.pathname}`) {
    case 'POST /api/oauth/device':
      if (form.get('client_id') !== settings.client_id) return refuse(res, 'invalid_client');
      return json(res, 200, { device_code: 'dc-1', user_code: 'WXYZ-1234', verification_uri: `${base}/device`,
        interval: settings.interval, expires_in: settings.device_expires_in });
    case 'POST /api/oauth/token':
      return token(form, res);
    case 'GET /api/oauth/userinfo': {
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
      try {
        await jose.jwtVerify(bearer?.[1] ?? '', publicKey, { issuer: base, typ: 'at+jwt' });
      } catch {
        res.writeHead(401, { 'www-authenticate': 'Bearer' });
        return res.end();
      }
      return json(res, 200, settings.user);
    }
    case 'GET /api/oauth/jwks':
      if (settings.hold_keys) await new Promise((resolve) => held.push(resolve));
      return json(res, 200, { keys: [publicJwk] });
    case 'GET /oauth/authorize': {
      // The user approves at once: back to the app with a code.
      const q = url.searchParams;
      if (q.get('client_id') !== settings.client_id || q.get('code_challenge_method') !== 'S256') {
        res.writeHead(400);
        return res.end('bad authorize request');
      }
      const code = crypto.randomBytes(16).toString('base64url');
      codes.set(code, { challenge: q.get('code_challenge'), redirect_uri: q.get('redirect_uri') });
      const back = new URL(q.get('redirect_uri'));
      back.searchParams.set('code', code);
      back.searchParams.set('state', q.get('state'));
      // The address is the body too, for clients that do not follow redirects.
      res.writeHead(302, { location: back.toString() });
      return res.end(back.toString());
    }
    case 'POST /_control/set':
      Object.assign(settings, JSON.parse(body));
      return json(res, 200, settings);
    case 'POST /_control/sign': {
      const { header, claims } = JSON.parse(body || '{}');
      return json(res, 200, { token: await sign(header, claims) });
    }
    case 'POST /_control/release':
      for (const release of held.splice(0)) release();
      return json(res, 200, {});
    case 'GET /_control/requests':
      return json(res, 200, requests.filter((r) => !r.path.startsWith('/_control/')));
    default:
      res.writeHead(404);
      return res.end();
  }
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const url = new URL(req.url, base);
    requests.push({ method: req.method, path: url.pathname, query: url.search, body,
      authorization: req.headers.authorization ?? null, user_agent: req.headers['user-agent'] ?? null });
    route(req, res, url, body).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
  });
});
server.listen(0, '127.0.0.1', () => {
  base = `http://127.0.0.1:${server.address().port}`;
  console.log(`LISTEN ${server.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
