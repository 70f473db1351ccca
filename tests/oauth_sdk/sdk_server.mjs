// The official MCP SDK's authorization pieces in front of a Streamable HTTP
// MCP server: the auth router with the SDK's demo in-memory provider (which
// signs the person in without a page), its bearer middleware on /mcp, and one
// tool, "whoami". The demo provider issues no refresh token, so the one here
// adds the refresh grant, rotating the refresh token each time, and refuses
// an unknown token with 401 invalid_token rather than the demo's 500.
//
// Environment: TOKEN_LIFE (seconds, default 3600) for every access token;
// CLIENT_ID and CLIENT_SECRET pre-register a confidential client.
// Prints "listening PORT" once it serves; "GET /test/grants" gives the
// grants seen so far, in order, as JSON; "POST /test/forget" makes every
// token issued so far invalid.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';

const life = Number(process.env.TOKEN_LIFE ?? 3600);
const grants = [];

class refreshingProvider extends DemoInMemoryAuthProvider {
    constructor() {
        super();
        this.refreshTokens = new Map();
    }
    issue(clientId, scopes, resource) {
        const token = randomUUID();
        this.tokens.set(token, { token, clientId, scopes, resource, expiresAt: Date.now() + life * 1000, type: 'access' });
        const refresh = randomUUID();
        this.refreshTokens.set(refresh, { clientId, scopes, resource });
        return { access_token: token, token_type: 'bearer', expires_in: life, refresh_token: refresh, scope: scopes.join(' ') };
    }
    async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
        const answer = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
        const held = this.tokens.get(answer.access_token);
        this.tokens.delete(answer.access_token);
        grants.push({ grant: 'authorization_code', client: client.client_id === process.env.CLIENT_ID ? 'preregistered' : 'registered', resource: String(held.resource) });
        return this.issue(client.client_id, held.scopes, held.resource);
    }
    // The demo's own throws a plain Error, which the middleware answers 500.
    async verifyAccessToken(token) {
        try {
            return await super.verifyAccessToken(token);
        } catch {
            throw new InvalidTokenError('token unknown or expired');
        }
    }
    async exchangeRefreshToken(client, refreshToken, scopes, resource) {
        const held = this.refreshTokens.get(refreshToken);
        if (!held || held.clientId !== client.client_id) throw new InvalidGrantError('refresh token refused');
        this.refreshTokens.delete(refreshToken);  // rotated: each works once
        grants.push({ grant: 'refresh_token', resource: String(resource) });
        return this.issue(client.client_id, held.scopes, held.resource);
    }
}

const provider = new refreshingProvider();
if (process.env.CLIENT_ID) {
    provider.clientsStore.clients.set(process.env.CLIENT_ID, {
        client_id: process.env.CLIENT_ID,
        client_secret: process.env.CLIENT_SECRET,
        token_endpoint_auth_method: 'client_secret_post',
        redirect_uris: [process.env.REDIRECT_URI],
    });
}

const app = express();
const listener = app.listen(0, '127.0.0.1', () => {
    const port = listener.address().port;
    const base = `http://127.0.0.1:${port}`;
    app.use(mcpAuthRouter({
        provider,
        issuerUrl: new URL(base),
        resourceServerUrl: new URL(`${base}/mcp`),
        scopesSupported: ['mcp:tools'],
    }));
    app.get('/test/grants', (req, res) => res.json(grants));
    // Every token issued so far stops working: as a server that lost them.
    app.post('/test/forget', (req, res) => {
        provider.tokens.clear();
        provider.refreshTokens.clear();
        res.json({});
    });
    const bearer = requireBearerAuth({
        verifier: provider,
        resourceMetadataUrl: `${base}/.well-known/oauth-protected-resource/mcp`,
    });
    const sessions = new Map();
    const mcp = async (req, res) => {
        const id = req.headers['mcp-session-id'];
        let transport = id ? sessions.get(id) : undefined;
        if (!transport) {
            if (id) return res.status(404).json({ jsonrpc: '2.0', id: null, error: { code: -32001, message: 'Session not found' } });
            const server = new McpServer({ name: 'sdk-auth', version: '1.0.0' });
            server.registerTool('whoami', { description: 'the scope the token was issued for' }, async (extra) => ({
                content: [{ type: 'text', text: `signed in with scope ${extra.authInfo.scopes.join(' ')}` }],
            }));
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: randomUUID,
                enableJsonResponse: true,
                onsessioninitialized: (sid) => sessions.set(sid, transport),
            });
            await server.connect(transport);
        }
        await transport.handleRequest(req, res, req.body);
    };
    app.post('/mcp', bearer, express.json(), mcp);
    app.delete('/mcp', bearer, mcp);
    process.stdout.write(`listening ${port}\n`);
});
