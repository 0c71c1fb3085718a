// oidc-provider as a forge that this project did not write: its key set and
// the RS256 at+jwt access tokens it grants for a resource, to check that
// what the service reads and verifies is the standard form. Binds
// 127.0.0.1, prints LISTEN <port>, exits when its stdin closes.
//   POST /_control/token {resource}   an access token for that resource,
//                                     granted to the client by itself
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const jose = await import(require.resolve('jose'));
const { default: Provider } = await import(require.resolve('oidc-provider'));

const { privateKey } = await jose.generateKeyPair('RS256', { extractable: true });
const signing = { ...(await jose.exportJWK(privateKey)), kid: 'oidc-k1', use: 'sig', alg: 'RS256' };
const clientId = 'velmoran-test-client';
const secret = 'a-secret-of-the-test-only';

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  jwks: { keys: [signing] },
  clients: [{ client_id: clientId, client_secret: secret, grant_types: ['client_credentials'], redirect_uris: [],
    response_types: [] }],
  routes: { jwks: '/api/oauth/jwks', token: '/api/oauth/token' },
  features: {
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      getResourceServerInfo: (ctx, resource) => ({ scope: 'profile', audience: resource, accessTokenFormat: 'jwt',
        jwt: { sign: { alg: 'RS256' } } }),
    },
  },
  scopes: ['profile'],
});
provider.on('server_error', (ctx, e) => console.error(e));
const callback = provider.callback();

server.on('request', (req, res) => {
  if (req.method === 'POST' && req.url === '/_control/token') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      const { resource } = JSON.parse(body);
      const reply = await fetch(`${issuer}/api/oauth/token`, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded',
          authorization: `Basic ${Buffer.from(`${clientId}:${secret}`).toString('base64')}` },
        body: new URLSearchParams({ grant_type: 'client_credentials', resource, scope: 'profile' }),
      });
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(await reply.text());
    });
    return;
  }
  callback(req, res);
});
console.log(`LISTEN ${server.address().port}`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
