-- POST /query with a direct tool call. No response() hook: wrk then reads
-- answers without entering Lua, so the client costs the same for both servers.
wrk.method = "POST"
wrk.body = '{"tool":"get_health_summary","args":{}}'
wrk.headers["Content-Type"] = "application/json"
