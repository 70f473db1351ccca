// A scripted MCP server and authorization server in one, for what the SDK
// will not do on demand: the case (JSON in CASE) says what the metadata
// holds, how the callback's iss comes back, and what the MCP server asks.
//   resource          the protected resource metadata's resource (else the MCP URL)
//   resourceScopes    its scopes_supported
//   challengeScope    the 401 challenge's scope
//   metadataIssuer    the authorization server metadata's issuer (else the right one)
//   methods           code_challenge_methods_supported (else ["S256"])
//   asScopes          the authorization server's scopes_supported
//   issAdvertised     authorization_response_iss_parameter_supported
//   iss               "right", "none", "renormalised" (the right one in
//                     another form) or a value sent as it is
//   clientDocuments   client_id_metadata_document_supported: true; an https
//                     client_id is then looked up among the documents posted
//                     to "POST /test/client-document" (standing in for the
//                     fetch of that address) and checked as such a server
//                     must: client_id equal to the address, redirect_uri
//                     among redirect_uris (a loopback one on any port)
//   noResourceMetadata  a server of the 2025-03-26 revision: no protected
//                     resource metadata, and a challenge without resource_metadata
//   noServerMetadata  no authorization server metadata either
//   endpointPrefix    the metadata names its endpoints under this path
//   tokenLife         the tokens' expires_in (else 3600)
// The MCP server takes the last token issued. "POST /test/move" makes its
// metadata name another authorization server; "POST /test/stepup" makes a
// tools/call answer 403 insufficient_scope with scope "admin".
// "POST /test/revoke" makes the MCP server refuse the token it holds.
// "GET /test/seen" gives the authorization requests' and token requests'
// parameters, the registrations' documents, and every request's method and
// path in order. Prints "listening PORT".
import http from 'node:http';

const cases = JSON.parse(process.env.CASE ?? '{}');
const seen = { authorize: [], token: [], register: [], requests: [] };
const clientDocuments = new Map();

// Whether a client metadata document admits redirect: listed as it is, or a
// loopback redirect listed without its port.
function admits(doc, redirect) {
  const asked = new URL(redirect);
  return doc.redirect_uris.some((listed) => {
    if (listed === redirect) return true;
    const l = new URL(listed);
    return asked.hostname === '127.0.0.1' && l.port === '' && l.hostname === asked.hostname
      && l.protocol === asked.protocol && l.pathname === asked.pathname && l.search === asked.search;
  });
}
let issued = '';
let moved = false;
let stepUp = false;
let serial = 0;

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const server = http.createServer(async (req, res) => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const url = new URL(req.url, base);
  let body = '';
  for await (const chunk of req) body += chunk;
  const issuer = moved ? `${base}/moved` : base;
  const prefix = cases.endpointPrefix ?? '';
  if (!url.pathname.startsWith('/test/')) seen.requests.push(`${req.method} ${url.pathname}`);
  if (prefix !== '' && url.pathname.startsWith(`${prefix}/`)) url.pathname = url.pathname.slice(prefix.length);
  else if (['/authorize', '/token', '/register'].includes(url.pathname) && prefix !== '') return send(res, 404, { error: 'not_found' });
  if (cases.noResourceMetadata && url.pathname.startsWith('/.well-known/oauth-protected-resource')) return send(res, 404, { error: 'not_found' });
  if (cases.noServerMetadata && (url.pathname.startsWith('/.well-known/oauth-authorization-server') || url.pathname.startsWith('/.well-known/openid-configuration'))) return send(res, 404, { error: 'not_found' });
  if (req.method === 'GET' && url.pathname === '/.well-known/oauth-protected-resource/mcp') {
    const doc = { resource: cases.resource ?? `${base}/mcp`, authorization_servers: [issuer] };
    if (cases.resourceScopes) doc.scopes_supported = cases.resourceScopes;
    return send(res, 200, doc);
  }
  if (req.method === 'GET' && (url.pathname === '/.well-known/oauth-authorization-server' || url.pathname === '/.well-known/oauth-authorization-server/moved')) {
    const doc = {
      issuer: cases.metadataIssuer ?? issuer,
      authorization_endpoint: `${base}${prefix}/authorize`,
      token_endpoint: `${base}${prefix}/token`,
      registration_endpoint: `${base}${prefix}/register`,
      response_types_supported: ['code'],
      code_challenge_methods_supported: cases.methods ?? ['S256'],
      token_endpoint_auth_methods_supported: ['none'],
    };
    if (cases.asScopes) doc.scopes_supported = cases.asScopes;
    if (cases.issAdvertised) doc.authorization_response_iss_parameter_supported = true;
    if (cases.clientDocuments) doc.client_id_metadata_document_supported = true;
    return send(res, 200, doc);
  }
  if (req.method === 'POST' && url.pathname === '/register') {
    seen.register.push(JSON.parse(body));
    return send(res, 201, { client_id: `scripted-client-${seen.register.length}` });
  }
  if (req.method === 'POST' && url.pathname === '/test/client-document') {
    const doc = JSON.parse(body);
    clientDocuments.set(url.searchParams.get('at'), doc);
    return send(res, 200, {});
  }
  if (req.method === 'GET' && url.pathname === '/authorize') {
    const asked = Object.fromEntries(url.searchParams);
    seen.authorize.push(asked);
    if (asked.client_id.startsWith('https://')) {
      const doc = cases.clientDocuments ? clientDocuments.get(asked.client_id) : undefined;
      if (!doc || doc.client_id !== asked.client_id || !admits(doc, asked.redirect_uri))
        return send(res, 400, { error: 'invalid_client' });
    }
    const back = new URL(asked.redirect_uri);
    back.searchParams.set('code', 'the-code');
    back.searchParams.set('state', asked.state);
    const iss = cases.iss ?? 'none';
    if (iss === 'right') back.searchParams.set('iss', base);
    else if (iss === 'renormalised') back.searchParams.set('iss', `${base.replace('http:', 'HTTP:')}/`);
    else if (iss !== 'none') back.searchParams.set('iss', iss);
    res.writeHead(302, { Location: back.href });
    return res.end();
  }
  if (req.method === 'POST' && url.pathname === '/token') {
    const form = Object.fromEntries(new URLSearchParams(body));
    seen.token.push(form);
    issued = `at-${++serial}`;
    return send(res, 200, { access_token: issued, token_type: 'Bearer', expires_in: cases.tokenLife ?? 3600, refresh_token: `rt-${serial}` });
  }
  if (req.method === 'GET' && url.pathname === '/test/seen') return send(res, 200, seen);
  if (req.method === 'POST' && url.pathname === '/test/move') { moved = true; issued = ''; return send(res, 200, {}); }
  if (req.method === 'POST' && url.pathname === '/test/stepup') { stepUp = true; return send(res, 200, {}); }
  if (req.method === 'POST' && url.pathname === '/test/revoke') { issued = 'revoked'; return send(res, 200, {}); }
  if (url.pathname === '/mcp') {
    if (issued === '' || req.headers.authorization !== `Bearer ${issued}`) {
      let challenge = cases.noResourceMetadata ? 'Bearer error="invalid_token"'
        : `Bearer error="invalid_token", resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"`;
      if (cases.challengeScope) challenge += `, scope="${cases.challengeScope}"`;
      return send(res, 401, { error: 'invalid_token' }, { 'WWW-Authenticate': challenge });
    }
    if (req.method === 'DELETE') return send(res, 200, '');
    const message = JSON.parse(body);
    if (message.id === undefined) { res.writeHead(202); return res.end(); }
    if (message.method === 'tools/call' && stepUp) {
      return send(res, 403, { error: 'insufficient_scope' }, { 'WWW-Authenticate': 'Bearer error="insufficient_scope", scope="admin"' });
    }
    const result = message.method === 'initialize'
      ? { protocolVersion: message.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'scripted', version: '1' } }
      : message.method === 'tools/list' ? { tools: [{ name: 'whoami', inputSchema: { type: 'object' } }] }
      : { content: [{ type: 'text', text: 'hello' }] };
    return send(res, 200, { jsonrpc: '2.0', id: message.id, result }, { 'Mcp-Session-Id': 'scripted-session' });
  }
  send(res, 404, { error: 'not_found' });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
