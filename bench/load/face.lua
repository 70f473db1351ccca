-- POST /mcp with the same tools/call as query.lua, on the session named by
-- the environment's MCP_SESSION (opened beforehand with initialize).
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_health_summary","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
