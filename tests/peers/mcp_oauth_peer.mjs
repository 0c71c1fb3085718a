// An MCP server that demands OAuth, with its own authorization server, both
// built from the SDK's server side: the SDK's auth router (metadata,
// dynamic registration, the authorization endpoint, the token endpoint with
// its PKCE check) over an in-memory provider that also refreshes tokens, and
// the SDK's bearer check in front of a streamable-HTTP MCP server that
// answers 401 with a Bearer challenge naming its resource metadata. It binds
// 127.0.0.1 on a port it picks, prints "LISTEN <port>", and exits when its
// stdin closes.
//
// The authorization endpoint signs the user in at once and sends the browser
// back with the code, the state and the issuer (iss).
//
// Control: POST /_control {expires_in, revoke, token_error, register_status,
// register_bare, client, refuse}: the lifetime of tokens issued from now on
// (seconds); revoke turns every access token issued so far down; token_error
// makes the token endpoint answer that OAuth error once, register_status the
// registration endpoint that status once, register_bare the next
// registration's reply come without redirect_uris and with an empty
// client_secret (the client is kept whole); client {client_id,
// redirect_uris} is a public client made known by hand (no registration);
// refuse {status, challenge} the MCP endpoint that status with that
// WWW-Authenticate value once. GET /_control: {registrations, grants: [grant
// types the token endpoint served, in order], resources: [the resource of
// each]}.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { getOAuthProtectedResourceMetadataUrl, mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { z } from 'zod';

const control = { expires_in: 3600, token_error: undefined, register_status: undefined, register_bare: false,
  refuse: undefined };
const stats = { registrations: 0, grants: [], resources: [] };

class Clients {
  clients = new Map();
  async getClient(id) {
    return this.clients.get(id);
  }
  async registerClient(client) {
    stats.registrations += 1;
    this.clients.set(client.client_id, client);
    return client;
  }
}

class Provider {
  clientsStore = new Clients();
  codes = new Map();
  access = new Map();
  refresh = new Map();

  constructor(issuer) {
    this.issuer = issuer;
  }

  async authorize(client, params, res) {
    if (!client.redirect_uris.includes(params.redirectUri)) {
      res.status(400).json({ error: 'invalid_request', error_description: 'Unregistered redirect_uri' });
      return;
    }
    const code = randomUUID();
    this.codes.set(code, { client, params });
    const back = new URL(params.redirectUri);
    back.searchParams.set('code', code);
    if (params.state !== undefined) back.searchParams.set('state', params.state);
    back.searchParams.set('iss', this.issuer);
    res.redirect(back.toString());
  }

  async challengeForAuthorizationCode(_client, code) {
    const data = this.codes.get(code);
    if (!data) throw new InvalidGrantError('Invalid authorization code');
    return data.params.codeChallenge;
  }

  issue(clientId, scopes, resource, grant) {
    stats.grants.push(grant);
    stats.resources.push(resource?.href ?? null);
    const token = `at-${randomUUID()}`;
    const refreshToken = `rt-${randomUUID()}`;
    const expiresAt = Date.now() + control.expires_in * 1000;
    this.access.set(token, { clientId, scopes, resource, expiresAt });
    this.refresh.set(refreshToken, { clientId, scopes, resource });
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: control.expires_in,
      refresh_token: refreshToken,
      scope: scopes.join(' '),
    };
  }

  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const data = this.codes.get(code);
    if (!data || data.client.client_id !== client.client_id) throw new InvalidGrantError('Invalid authorization code');
    if (redirectUri !== data.params.redirectUri) throw new InvalidGrantError('redirect_uri differs');
    this.codes.delete(code);
    return this.issue(client.client_id, data.params.scopes ?? [], resource ?? data.params.resource, 'authorization_code');
  }

  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    const data = this.refresh.get(refreshToken);
    if (!data || data.clientId !== client.client_id) throw new InvalidGrantError('Invalid refresh token');
    this.refresh.delete(refreshToken);
    return this.issue(client.client_id, data.scopes, resource ?? data.resource, 'refresh_token');
  }

  async verifyAccessToken(token) {
    const data = this.access.get(token);
    if (!data || data.expiresAt < Date.now()) throw new InvalidTokenError('Invalid or expired token');
    return { token, clientId: data.clientId, scopes: data.scopes, expiresAt: Math.floor(data.expiresAt / 1000),
      resource: data.resource };
  }
}

function newServer() {
  const server = new McpServer({ name: 'signed-in', version: '1.0.0' });
  server.registerTool('whoami', { description: 'Says who signed in', inputSchema: { note: z.string().optional() } },
    async (_args, extra) => ({ content: [{ type: 'text', text: `client ${extra.authInfo?.clientId}` }] }));
  return server;
}

const app = express();
const listener = app.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${listener.address().port}`;
  const issuer = new URL(`${base}/`);
  const mcpUrl = new URL(`${base}/mcp`);
  const provider = new Provider(issuer.href);

  app.use('/_control', express.json());
  app.post('/_control', (req, res) => {
    if (req.body.expires_in !== undefined) control.expires_in = req.body.expires_in;
    if (req.body.token_error !== undefined) control.token_error = req.body.token_error;
    if (req.body.register_status !== undefined) control.register_status = req.body.register_status;
    if (req.body.register_bare !== undefined) control.register_bare = req.body.register_bare;
    if (req.body.client !== undefined) {
      provider.clientsStore.clients.set(req.body.client.client_id,
        { token_endpoint_auth_method: 'none', ...req.body.client });
    }
    if (req.body.refuse !== undefined) control.refuse = req.body.refuse;
    if (req.body.revoke) provider.access.clear();
    res.json({});
  });
  app.get('/_control', (_req, res) => res.json(stats));
  app.post('/token', (req, res, next) => {
    if (!control.token_error) return next();
    const error = control.token_error;
    control.token_error = undefined;
    res.status(400).json({ error, error_description: `told to answer ${error}` });
  });
  app.post('/register', (_req, res, next) => {
    if (control.register_bare) {
      control.register_bare = false;
      const json = res.json.bind(res);
      res.json = (body) => json({ ...body, redirect_uris: [], client_secret: '' });
    }
    if (!control.register_status) return next();
    res.status(control.register_status).send('only known clients');
    control.register_status = undefined;
  });
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: issuer,
    resourceServerUrl: mcpUrl,
    scopesSupported: ['mcp:tools'],
    authorizationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
  }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  const refusal = (_req, res, next) => {
    if (!control.refuse) return next();
    const { status, challenge } = control.refuse;
    control.refuse = undefined;
    if (challenge) res.set('WWW-Authenticate', challenge);
    res.status(status).send('refused');
  };
  app.all('/mcp', refusal, bearer, express.json(), async (req, res) => {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => transport.close());
    await newServer().connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  process.stdout.write(`LISTEN ${listener.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
