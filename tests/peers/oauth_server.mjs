// An OAuth-protected MCP server for the sign-in tests, on the SDK's own auth router: resource
// and authorization-server metadata, client registration, an authorize endpoint that redirects
// at once (no login page), a PKCE-checked token endpoint with rotating refresh tokens, and a
// bearer-protected /mcp whose tools/list comes in two pages.
//
// Flags: --no-registration, --no-s256, --public-authorize (a plain-http page off loopback), --iss=match|wrong|missing, --deny, --expires-in=N,
// --registration-secret (a registration is answered with a secret for client_secret_basic, which
// the token endpoint then demands, RFC 6749 2.3.1 and 6, and the metadata lists alone).
// A client "configured-client" (secret "configured-secret") is always known.
// POST /test/script (JSON) turns the server hostile while it runs: {"redirect": {"path", "status",
// "location"}} answers every request to that path with a redirect; "metadata" and
// "resource_metadata" objects override members of those documents (null removes one).
// GET /test/requests counts the requests each path received. GET /test/token-requests lists how
// each token request authenticated: {grant_type, basic: the client id of a valid Basic header or
// null, form_secret: whether the body carried a client_secret}.
// POST /test/grant {"client_id"} issues a grant to that client as the token endpoint would, for
// a test that needs one its own process never saw.
// Start with --require listen_loopback.cjs; the port is announced on stderr.
import express from 'express';
import { randomUUID } from 'node:crypto';
import { createOAuthMetadata, mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema, CallToolRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const flag = name => process.argv.includes(`--${name}`);
const option = (name, fallback) => {
  const found = process.argv.find(a => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
};
const expiresIn = Number(option('expires-in', '3600'));
const issMode = option('iss', '');

class Clients {
  constructor() {
    this.clients = new Map([['configured-client', {
      client_id: 'configured-client',
      client_secret: 'configured-secret',
      redirect_uris: ['http://127.0.0.1/callback', 'kavrin-ovra://oauth/callback'],
      token_endpoint_auth_method: 'client_secret_post'
    }]]);
    if (!flag('no-registration')) this.registerClient = async c => {
      // RFC 7591 3.2.1: the server may replace the "none" that was asked for.
      if (flag('registration-secret'))
        c = { ...c, client_secret: randomUUID(), token_endpoint_auth_method: 'client_secret_basic' };
      this.clients.set(c.client_id, c);
      return c;
    };
  }
  async getClient(id) { return this.clients.get(id); }
}

class Provider {
  constructor(issuer) {
    this.issuer = issuer;
    this.clientsStore = new Clients();
    this.codes = new Map();
    this.tokens = new Map();
    this.refresh = new Map();
  }
  async authorize(client, params, res) {
    const target = new URL(params.redirectUri);
    if (flag('deny')) {
      target.searchParams.set('error', 'access_denied');
      target.searchParams.set('error_description', '<script>alert("x")</script> & more');
    } else {
      const code = randomUUID();
      this.codes.set(code, { client, params });
      target.searchParams.set('code', code);
    }
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    if (issMode === 'match') target.searchParams.set('iss', this.issuer);
    if (issMode === 'wrong') target.searchParams.set('iss', 'https://attacker.example/');
    res.redirect(target.toString());
  }
  async challengeForAuthorizationCode(client, code) {
    const entry = this.codes.get(code);
    if (!entry) throw new InvalidGrantError('unknown code');
    return entry.params.codeChallenge;
  }
  issue(clientId, scopes, resource) {
    const token = randomUUID();
    const refresh = randomUUID();
    this.tokens.set(token, { clientId, scopes, resource, expiresAt: Date.now() + expiresIn * 1000 });
    this.refresh.set(refresh, { clientId, scopes, resource });
    return { access_token: token, token_type: 'bearer', expires_in: expiresIn, refresh_token: refresh, scope: scopes.join(' ') };
  }
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const entry = this.codes.get(code);
    if (!entry || entry.client.client_id !== client.client_id) throw new InvalidGrantError('unknown code');
    if (redirectUri !== entry.params.redirectUri) throw new InvalidGrantError('redirect_uri differs');
    if (String(resource) !== String(entry.params.resource)) throw new InvalidGrantError('resource differs');
    this.codes.delete(code);
    return this.issue(client.client_id, entry.params.scopes || [], entry.params.resource);
  }
  async exchangeRefreshToken(client, refreshToken) {
    const entry = this.refresh.get(refreshToken);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('unknown refresh token');
    // Rotation: a refresh token works once.
    this.refresh.delete(refreshToken);
    return this.issue(client.client_id, entry.scopes, entry.resource);
  }
  async verifyAccessToken(token) {
    const entry = this.tokens.get(token);
    if (!entry || entry.expiresAt < Date.now()) throw new InvalidTokenError('invalid or expired token');
    return { token, clientId: entry.clientId, scopes: entry.scopes, expiresAt: Math.floor(entry.expiresAt / 1000) };
  }
}

function mcpServer() {
  const server = new Server({ name: 'oauth-fixture', version: '1.0.0' }, { capabilities: { tools: {} } });
  const pages = [[{ name: 'first', description: 'page one', inputSchema: { type: 'object' } }],
                 [{ name: 'second', description: 'page two', inputSchema: { type: 'object' } }]];
  server.setRequestHandler(ListToolsRequestSchema, async request => {
    const page = request.params?.cursor === 'page-2' ? 1 : 0;
    return page === 0 ? { tools: pages[0], nextCursor: 'page-2' } : { tools: pages[1] };
  });
  server.setRequestHandler(CallToolRequestSchema, async request => ({
    content: [{ type: 'text', text: `called ${request.params.name}` }]
  }));
  return server;
}

const app = express();
let routes = null;
app.use((req, res, next) => (routes ? routes(req, res, next) : res.status(503).end()));
const listener = app.listen(0, () => {
  const origin = `http://127.0.0.1:${listener.address().port}`;
  const issuer = new URL(origin + '/');
  const mcpUrl = new URL(origin + '/mcp');
  const provider = new Provider(issuer.href);
  const router = express.Router();
  const metadata = createOAuthMetadata({ provider, issuerUrl: issuer, scopesSupported: ['mcp:tools'] });
  if (flag('no-s256')) metadata.code_challenge_methods_supported = ['plain'];
  if (flag('public-authorize')) metadata.authorization_endpoint = 'http://ovra-test.example/authorize';
  if (issMode) metadata.authorization_response_iss_parameter_supported = true;
  if (flag('registration-secret')) metadata.token_endpoint_auth_methods_supported = ['client_secret_basic'];
  let script = {};
  const counts = {};
  const overridden = (document, changes) => {
    const out = { ...document };
    for (const [name, value] of Object.entries(changes || {})) {
      if (value === null) delete out[name];
      else out[name] = value;
    }
    return out;
  };
  router.post('/test/script', express.json(), (req, res) => { script = req.body; res.json({}); });
  router.get('/test/requests', (req, res) => res.json(counts));
  router.use((req, res, next) => {
    counts[req.path] = (counts[req.path] || 0) + 1;
    const redirect = script.redirect;
    if (redirect && req.path === redirect.path) return res.redirect(redirect.status, redirect.location);
    if (script.resource_metadata && req.method === 'GET' && req.path.startsWith('/.well-known/oauth-protected-resource')) {
      const document = { resource: mcpUrl.href, authorization_servers: [issuer.href], scopes_supported: ['mcp:tools'] };
      return res.json(overridden(document, script.resource_metadata));
    }
    next();
  });
  const tokenRequests = [];
  router.get('/test/token-requests', (req, res) => res.json(tokenRequests));
  router.post('/test/grant', express.json(), (req, res) =>
    res.json(provider.issue(req.body.client_id, ['mcp:tools'], mcpUrl)));
  // Client authentication by HTTP Basic, which the SDK's token handler does not read: a valid
  // header becomes the form members it does read. A client registered for Basic is refused any
  // other way.
  router.post('/token', express.urlencoded({ extended: false }), async (req, res, next) => {
    const header = req.get('authorization') || '';
    let basic = null;
    if (header.startsWith('Basic ')) {
      const pair = Buffer.from(header.slice(6), 'base64').toString();
      const colon = pair.indexOf(':');
      const id = decodeURIComponent(pair.slice(0, colon).replace(/\+/g, ' '));
      const secret = decodeURIComponent(pair.slice(colon + 1).replace(/\+/g, ' '));
      const client = await provider.clientsStore.getClient(id);
      if (client && client.client_secret === secret) basic = id;
    }
    tokenRequests.push({ grant_type: req.body.grant_type, basic, form_secret: 'client_secret' in req.body });
    const client = await provider.clientsStore.getClient(basic || req.body.client_id);
    if (client?.token_endpoint_auth_method === 'client_secret_basic' && !basic)
      return res.status(401).json({ error: 'invalid_client', error_description: 'HTTP Basic authentication required' });
    if (basic) Object.assign(req.body, { client_id: basic, client_secret: client.client_secret });
    next();
  });
  router.get('/.well-known/oauth-authorization-server', (req, res) => res.json(overridden(metadata, script.metadata)));
  // The last registration request as it came, members in their order, for the tests to read.
  let registration = null;
  router.post('/register', express.json(), (req, res, next) => { registration = req.body; next(); });
  router.get('/test/registration', (req, res) => res.type('json').send(JSON.stringify(registration)));
  router.use(mcpAuthRouter({ provider, issuerUrl: issuer, resourceServerUrl: mcpUrl, scopesSupported: ['mcp:tools'] }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  router.all('/mcp', express.json(), bearer, async (req, res) => {
    // Stateless: every request gets its own transport.
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = mcpServer();
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  routes = router;
});
